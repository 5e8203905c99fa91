// Exported pages in WebKitGTK: each embedded family's faces load and set the body, task boxes
// are disabled, struck text and aligned cells render, and neither a script nor an error
// handler in the content runs. The viewer writes what the page reports as errors; none may
// come.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/export/html_page.hpp"
#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_window_test;
using tavvel_lib::Json;

const fs::path kViewer = fs::path(TAVVEL_BIN_DIR) / "page-viewer";

const char* kContent =
    "# Report\n\nBody text in the family.\n\n- [ ] open\n- [x] done\n\n~~struck~~ kept\n\n"
    "| left | right |\n|:--|--:|\n| a | 1 |\n\n"
    "<script>window.__ran = 'script';</script>\n\n"
    "<img src=\"missing.png\" onerror=\"window.__ran = 'handler'\">\n\n"
    "[link](javascript:window.__ran='link')\n";

TEST(HtmlExportPage, EmbeddedFamiliesLoadAndContentScriptsDoNotRun) {
    DesktopSession desktop(kViewer);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    struct Row {
        const char* key;
        const char* family;
    };
    const Row rows[] = {{"lexend", "Lexend"},
                        {"atkinson", "Atkinson Hyperlegible"},
                        {"opendyslexic", "OpenDyslexic"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        auto page = tavvel_lib::services::html_export::export_page(kContent, "Report", true,
                                                                   row.key, "2026-01-02");
        ASSERT_TRUE(page) << page.error().message();
        const fs::path file = desktop.root() / (std::string(row.key) + ".html");
        std::ofstream(file, std::ios::binary) << *page;
        Json url{{"url", "file://" + file.string()}};
        ASSERT_EQ(desktop.command("POST", "/url", &url).status, 200);
        // A javascript: target is written as its words; were it a link, clicking it as a
        // reader would must still run nothing.
        const Json seen = desktop.execute_async(
            "const [family, done] = arguments;"
            "document.fonts.ready.then(() => {"
            "  document.querySelectorAll('a').forEach((a) => a.click());"
            "  const cells = [...document.querySelectorAll('tbody td')];"
            "  done({"
            "    check: document.fonts.check(`16px '${family}'`),"
            "    bold: document.fonts.check(`bold 16px '${family}'`),"
            "    loaded: [...document.fonts].filter((f) => f.family.replace(/[\"']/g, '') === "
            "family"
            "      && f.status === 'loaded').map((f) => f.weight),"
            "    body: getComputedStyle(document.body).fontFamily,"
            "    boxes: [...document.querySelectorAll('input[type=checkbox]')].map("
            "      (b) => [b.disabled, b.checked]),"
            "    del: getComputedStyle(document.querySelector('del')).color,"
            "    align: cells.map((c) => getComputedStyle(c).textAlign),"
            "    ran: window.__ran === undefined ? '' : String(window.__ran),"
            "    errors: [...(window.__pageErrors || [])],"
            "    links: [...document.querySelectorAll('a[href]')].map((a) => a.href),"
            "  });"
            "});",
            Json::array({row.family}));
        ASSERT_TRUE(seen.is_object()) << seen.dump();
        const fs::path log = fs::path(TAVVEL_BIN_DIR) / ".." /
                             ("html-export-console-" + std::string(row.key) + ".txt");
        std::ofstream(log) << seen["errors"].dump(2) << "\n";
        EXPECT_TRUE(seen["check"].get<bool>());
        EXPECT_TRUE(seen["bold"].get<bool>());
        // check() also holds for a family the page never declared; its faces must be there.
        EXPECT_EQ(seen["loaded"], Json::parse(R"(["400","700"])"));
        const std::string body = seen["body"].get<std::string>();
        EXPECT_EQ(body.find(row.family), body.find_first_not_of("'\"")) << body;
        EXPECT_EQ(seen["boxes"], Json::parse("[[true,false],[true,true]]"));
        EXPECT_EQ(seen["del"], "rgb(99, 108, 118)");
        EXPECT_EQ(seen["align"], Json::parse(R"(["left","right"])"));
        EXPECT_EQ(seen["ran"], "");
        EXPECT_EQ(seen["errors"], Json::array());
        EXPECT_EQ(seen["links"], Json::array()) << "only the javascript: target was a link";
    }
}

}  // namespace
