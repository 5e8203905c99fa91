// Saving exported files from the page as the series does: the bytes go as the bridge's raw
// payload, the folder and the name as percent-encoded headers, and they meet the same checks
// as the JSON array of numbers. A PDF exported in the page is saved without ever becoming
// numbers.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using namespace tavvel_window_test;

// Runs a sequence of saves inside the page of the real program, then compares each answer and the
// files on disk with what is expected. The session's setup callback makes the target folder, each
// step sends one script that calls the bridge, and the answers gather by step name in one JSON
// object. The steps share that folder, so their order matters: a later save meets the files of
// earlier ones.
const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel";

TEST(FilledOutputFromThePage, RawBytesMeetTheChecksOfTheJsonForm) {
    fs::path out;
    DesktopSession desktop(kBinary, [&](const fs::path& root) {
        out = root / "series";
        fs::create_directories(out);
        write_root_settings(root, out);
    });
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const Page page(desktop);
    ASSERT_TRUE(page.ready()) << "the page never became ready; url " << desktop.current_url();

    // One step a script, each within the script bound: a 64 MiB payload crossing the bridge
    // takes many seconds on a busy machine. The bound stays within the driver's.
    const Json timeouts = {{"script", 110000}};
    ASSERT_EQ(desktop.command("POST", "/timeouts", &timeouts).status, 200);
    // A refusal by the bridge comes back as a value with ok false, so its message can be compared.
    // Anything else that throws, such as a failed export, arrives as an object with an error key,
    // which the loop below treats as fatal.
    const auto step = [&](const std::string& expression) {
        return desktop.execute_async(
            "const [dir, done] = arguments;"
            "const bridge = window.__TAVVEL__;"
            "const settle = (p) => p.then((v) => ({ ok: true, value: v }),"
            "                             (e) => ({ ok: false, value: e }));"
            "const save = (name, bytes, folder = dir) => settle(bridge.invoke("
            "  'write_filled_output', bytes, { headers: { directory: encodeURIComponent(folder),"
            "                      filename: encodeURIComponent(name) } }));"
            "(async () => done(await (" +
                expression + ")))().catch((e) => done({ error: String(e) }));",
            Json::array({out.string()}));
    };
    Json got = Json::object();
    // The name taken must follow htm, which creates page.htm. The max payload is exactly 64 MiB
    // (67108864 bytes) with its first and last bytes marked, and over is one byte more. It also
    // names a relative folder, so its expected message shows that the size is what gets reported
    // when both are wrong.
    const std::pair<const char*, const char*> steps[] = {
        {"pdf", "save(' Report.PDF ', new Uint8Array([37, 80, 68, 70, 0, 255]))"},
        {"htm", "save('page.htm', new Uint8Array([60, 104, 62]))"},
        {"md", "save('report.pdf.md', new Uint8Array([1]))"},
        {"taken", "save('page.htm', new Uint8Array([2]))"},
        {"max",
         "(() => { const max = new Uint8Array(67108864); max[0] = 7;"
         "  max[max.length - 1] = 255; return save('max.pdf', max); })()"},
        {"over", "save('over.pdf', new Uint8Array(67108865), 'relative')"},
        {"numbers",
         "settle(bridge.invoke('write_filled_output',"
         "  { directory: dir, filename: 'numbers.pdf', contents: [1, 256] }))"},
        {"export",
         "(async () => { const pdf = await bridge.invoke('export_to_pdf',"
         "  { content: '# Invoice for M\\u00fcller', title: 'M\\u00fcller',"
         "    includeMetadata: false });"
         "  return { exported: { bytes: pdf instanceof Uint8Array, size: pdf.length },"
         "           saved: await save('M\\u00fcller & Co.pdf', pdf) }; })()"},
    };
    for (const auto& [name, expression] : steps) {
        const Json answer = step(expression);
        ASSERT_TRUE(answer.is_object() && !answer.contains("error"))
            << name << ": " << answer.dump();
        got[name] = answer;
    }
    // The export step answers with two parts; they are lifted out to be checked like the other
    // steps.
    got["exported"] = got["export"]["exported"];
    got["saved"] = got["export"]["saved"];
    auto created = [&](const std::string& name) {
        return Json{{"ok", true},
                    {"value", {{"createdPath", (out / name).string()}, {"filename", name}}}};
    };
    auto refused = [](const std::string& message) {
        return Json{{"ok", false}, {"value", message}};
    };
    // The spaces around the name are dropped and the capital extension is accepted.
    EXPECT_EQ(got["pdf"], created("Report.PDF"));
    EXPECT_EQ(got["htm"], created("page.htm"));
    // The last extension decides, so report.pdf.md counts as Markdown.
    EXPECT_EQ(got["md"], refused("Only a PDF or HTML file can be saved here."));
    EXPECT_EQ(got["taken"], refused("A file with that name already exists: page.htm"));
    EXPECT_EQ(got["max"], created("max.pdf"));
    EXPECT_EQ(got["over"], refused("The file is too large to save."));
    EXPECT_EQ(got["numbers"],
              refused("invalid args `contents` for command `write_filled_output`: invalid value: "
                      "integer `256`, expected u8"));
    EXPECT_EQ(got["exported"]["bytes"], true);
    EXPECT_EQ(got["saved"], created("M\xc3\xbcller & Co.pdf"));

    // The explicit length 6 keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(tavvel_test::read_file(out / "Report.PDF"), std::string("%PDF\0\xff", 6));
    // Still the bytes 60, 104, 62 of the first save: the refused second one did not overwrite
    // them.
    EXPECT_EQ(tavvel_test::read_file(out / "page.htm"), "<h>");
    const std::string max = tavvel_test::read_file(out / "max.pdf");
    // Fatal on a mismatch, because front and back need a string that is not empty.
    ASSERT_EQ(max.size(), 67'108'864u);
    EXPECT_EQ(max.front(), '\x07');
    EXPECT_EQ(max.back(), '\xff');
    const std::string saved = tavvel_test::read_file(out / "M\xc3\xbcller & Co.pdf");
    // The length the page saw must equal the size on disk.
    EXPECT_EQ(saved.size(), got["exported"]["size"].get<std::size_t>());
    EXPECT_EQ(saved.substr(0, 5), "%PDF-");
    // Four saves succeed (pdf, htm, max and export), so a fifth entry would mean that a refused
    // save left something behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, 4u);
}

}  // namespace
