// convert_to_html_preview: through the one-command runner for the pages and the refusals a
// user sees, and in process for the time-out, whose worker is held on a latch until the
// command has answered.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <string>

#include "commands/convert.hpp"
#include "convert/odt_preview.hpp"
#include "convert/rtf.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_package.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;

// The rtf and odt pages end alike; their heads differ.
const std::string kTail = "</body>\n</html>";

class PreviewInvoke : public ::testing::Test {
  protected:
    tavvel_test::ProcessResult run(const fs::path& path) {
        return tavvel_test::run_process(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", (tmp_.path() / "home").string(), "convert_to_html_preview",
             Json{{"path", path.string()}}.dump()});
    }
    // A file of `size` bytes that takes no room on the disk.
    fs::path sparse(const std::string& name, uint64_t size) {
        // resize_file needs an existing file, so an empty one is written first. The added bytes
        // read as zeros.
        const fs::path p = tmp_.path() / name;
        tavvel_test::write_file(p, "");
        fs::resize_file(p, size);
        return p;
    }
    tavvel_test::TempDir tmp_{"preview-invoke"};
};

TEST_F(PreviewInvoke, PagesHaveTheirExactHeads) {
    // The upper-case extension is deliberate: the format has to be recognised whatever the letter
    // case.
    const fs::path rtf = tmp_.path() / "Letter.RTF";
    // The space after \b ends the control word and is not text, while the one after the closing
    // brace is. The final \par closes the paragraph and opens another, hence the empty `<p></p>`
    // in the expected page.
    tavvel_test::write_file(rtf, "{\\rtf1 {\\b Dear} reader\\par}");
    const fs::path odt = tmp_.path() / "notes.odt";
    // The prefixes are bound to `o` and `t` instead of ODF's own namespace names, so the page
    // comes out only if the reader does not insist on those. The `&amp;` checks that text is
    // escaped again on its way into the page.
    tavvel_test::write_package(
        odt, {{"content.xml",
               "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body>"
               "<office:text><text:h text:outline-level=\"2\">Title</text:h><text:p>x &amp; "
               "y</text:p></office:text></office:body></office:document-content>"}});
    const struct {
        fs::path path;
        std::string page;
    } cases[] = {
        {rtf, std::string(tavvel_lib::convert::rtf::kPreviewHead) +
                  "<p><strong>Dear</strong> reader</p><p></p>" + kTail},
        {odt, std::string(tavvel_lib::convert::odt::kPreviewHead) +
                  "<h2>Title</h2><p>x &amp; y</p>" + kTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = run(c.path);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The reply is a JSON string, so parsing starts at the first quote mark and skips log text
        // before it.
        EXPECT_EQ(Json::parse(r.out.substr(r.out.find('"'))).get<std::string>(), c.page);
    }
    // The heads as the front end receives them, line by line.
    const std::string rtf_head =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">\n<style>\n"
        "  body { font-family: -apple-system, system-ui, sans-serif; padding: 2em; line-height: "
        "1.6;\n         color: #d4d4d4; background: #1e1e1e; max-width: 800px; margin: 0 auto; "
        "}\n  p { margin: 0.5em 0; }\n</style>\n</head>\n<body>";
    const std::string odt_head =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">\n<style>\n"
        "  body { font-family: -apple-system, system-ui, sans-serif; padding: 2em; line-height: "
        "1.6;\n         color: #d4d4d4; background: #1e1e1e; max-width: 800px; margin: 0 auto; "
        "}\n  h1, h2, h3, h4, h5, h6 { margin: 1em 0 0.5em; }\n  p { margin: 0.5em 0; }\n"
        "  table { border-collapse: collapse; margin: 1em 0; }\n"
        "  td, th { border: 1px solid #555; padding: 0.4em 0.8em; }\n"
        "  ul, ol { margin: 0.5em 0; padding-left: 2em; }\n</style>\n</head>\n<body>";
    // The pages above are built from these same constants, so a changed head would still pass
    // there. Comparing with the literal text is what catches it.
    EXPECT_EQ(tavvel_lib::convert::rtf::kPreviewHead, rtf_head);
    EXPECT_EQ(tavvel_lib::convert::odt::kPreviewHead, odt_head);
}

TEST_F(PreviewInvoke, RefusalsHaveTheirWords) {
    tavvel_test::write_file(tmp_.path() / "report.docx", "x");
    // A pipe nobody writes and an endless device: refused at once, nothing read.
    ASSERT_EQ(::mkfifo((tmp_.path() / "pipe.rtf").c_str(), 0600), 0);
    // The link gives the device a supported extension, so the refusal has to come from the type of
    // the file behind the name.
    fs::create_symlink("/dev/zero", tmp_.path() / "zero.odt");
    // Each row is a path and the words expected for it. 66270413 bytes divided by 1048576 is just
    // over 63.2, the figure in the message. The missing file is reported by its bare name, without
    // the folder.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {tmp_.path() / "report.docx",
         "HTML conversion failed: HTML preview not supported for docx files"},
        {tmp_.path() / "gone.rtf", "File not found: gone.rtf"},
        {sparse("big.rtf", 66270413), "File too large (63.2 MB). Maximum supported size is 50 MB."},
        {sparse("noext", 10), "HTML conversion failed: File has no extension"},
        {tmp_.path() / "pipe.rtf", "HTML conversion failed: Not a regular file."},
        {tmp_.path() / "zero.odt", "HTML conversion failed: Not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = run(c.path);
        EXPECT_NE(r.exit_code, 0);
        // Looks for the words anywhere in the error output, which may hold other lines too.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // Exactly 50 MiB passes the size check and reaches the ODT reader.
    const auto r = run(sparse("edge.odt", 52428800));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("HTML conversion failed: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("File too large"), std::string::npos) << r.err;
}

// Runs in process because the hooks are objects in memory, which a separate program could not be
// given.
TEST(PreviewCommand, APageLongerThanTheLimitTimesOut) {
    tavvel_test::TempDir dir("preview-timeout");
    tavvel_lib::shell::HeadlessApp app(tavvel_lib::shell::Folders::under(dir.path() / "app"),
                                       tavvel_test::program_dispatch());
    // Shared because the worker can still be waiting on the latch after invoke() has returned; the
    // lambda's copy of the pointer keeps it alive for as long as the hook exists.
    auto release = std::make_shared<std::latch>(1);
    auto hooks = std::make_shared<tavvel_lib::commands::convert::PreviewHooks>();
    hooks->timeout = std::chrono::milliseconds(1);
    // Holds the worker before it converts anything, so the 1 ms limit runs out however fast the
    // machine is.
    hooks->before_convert = [release] { release->wait(); };
    app.app().manage<tavvel_lib::commands::convert::PreviewHooks>(hooks);
    app.app().manage<tavvel_lib::filesystem::TavvelConfig>(
        std::make_shared<tavvel_lib::filesystem::TavvelConfig>(dir.path() / "data"));
    app.app().manage<tavvel_lib::filesystem::write_guard::WriteGuard>(
        std::make_shared<tavvel_lib::filesystem::write_guard::WriteGuard>());
    tavvel_test::write_file(dir.path() / "a.rtf", "{\\rtf1 x}");
    const auto r =
        app.invoke("convert_to_html_preview", Json{{"path", (dir.path() / "a.rtf").string()}});
    // Must come before the ASSERT: a failing ASSERT leaves the test at once, and the worker would
    // then wait for good.
    release->count_down();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>(),
              "Preview timed out: the file may be too large or complex");

    // With the worker free the same file gives its page.
    hooks->timeout = std::chrono::seconds(60);
    const auto done =
        app.invoke("convert_to_html_preview", Json{{"path", (dir.path() / "a.rtf").string()}});
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_NE(done.value.get<std::string>().find("<body><p>x</p>"), std::string::npos);
}

}  // namespace
