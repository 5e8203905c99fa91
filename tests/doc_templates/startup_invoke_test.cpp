// The built-in templates restored by the program's start, each run a fresh start of the
// one-command runner on one data folder, with the start's log lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doc_templates/builtins.hpp"
#include "shell/app.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Each test runs the tavvel-invoke program as a separate process against one temporary home folder
// and judges a start by its exit code, its output and the files it leaves behind. run() starts the
// program, listed() and log_of() read what it printed, and text_of() gives the text a restored
// file must have. The home folder lives as long as the test, so every run sees what the runs and
// file edits before it left there.
class TemplateStartup : public ::testing::Test {
  protected:
    // Built from the same home folder that run() passes as --data-dir, so the files a test edits
    // here are the ones the next start looks at.
    fs::path folder() const {
        return tavvel_lib::shell::Folders::under(tmp_.path() / "home").app_data / "templates";
    }
    tavvel_test::ProcessResult run(const std::string& command, const Json& args = Json::object()) {
        auto p = tavvel_test::BackgroundProcess::start(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", (tmp_.path() / "home").string(), command, args.dump()},
            {{{"TAVVEL_INVOKE_LOG", "1"}}, -1});
        return p.finish(std::chrono::seconds(120));
    }
    // The runner's log lines, wherever it sent them.
    static std::string log_of(const tavvel_test::ProcessResult& r) { return r.out + r.err; }
    // The reply is the runner's last line.
    std::vector<std::string> listed(const tavvel_test::ProcessResult& r) {
        // Takes the last bracket that opens a line, so an earlier log line starting with one is
        // passed over. For "log\n[{...}]" the match is at 3 and the reply starts at 4. A reply
        // with no line before it falls back to the first bracket.
        const auto start =
            r.out.rfind("\n[") == std::string::npos ? r.out.find('[') : r.out.rfind("\n[") + 1;
        std::vector<std::string> ids;
        // No bracket gives an empty list, so the test fails on its comparison and not on an
        // exception from substr.
        if (start == std::string::npos) return ids;
        for (const auto& s : Json::parse(r.out.substr(start))) ids.push_back(s["id"]);
        return ids;
    }
    static std::string text_of(std::string_view name) {
        for (const auto& b : tavvel_lib::doc_templates::builtins()) {
            if (b.file_name == name) return std::string(b.text);
        }
        return {};
    }

    tavvel_test::TempDir tmp_{"tavvel-tplstart"};
};

TEST_F(TemplateStartup, RestoresMissingAndOutdatedBuiltinsOnly) {
    auto first = run("doc_templates_list");
    ASSERT_EQ(first.exit_code, 0) << first.out << log_of(first);
    // Order counts in this comparison, and the expected order is not alphabetical.
    EXPECT_EQ(listed(first),
              (std::vector<std::string>{"services-msa-customer.playbook.md",
                                        "nda-mutual.playbook.md", "nda-wzajemna.playbook.md",
                                        "uslugi-b2b-zamawiajacy.playbook.md"}));
    EXPECT_NE(log_of(first).find("Restored 4 built-in document templates"), std::string::npos)
        << log_of(first);

    // Nothing changed since the first start, so the log must not mention the templates. The search
    // text has no number in it and would match a line with any count.
    auto second = run("doc_templates_list");
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_EQ(log_of(second).find("built-in document templates"), std::string::npos)
        << log_of(second);

    // The third start meets one missing file, one marked file with an old version, and two files
    // the user owns. The first two are restored, which makes the logged 2.
    fs::remove(folder() / "nda-mutual.playbook.md");
    write_file(folder() / "nda-wzajemna.playbook.md",
               "---\ntemplate:\n  builtin: true\n  version: 0.9\n---\nold\n");
    // Same old version as the outdated file above, but marked false: the marker decides, not the
    // version alone.
    const std::string unmarked = "---\ntemplate:\n  builtin: false\n  version: 0.9\n---\nmine\n";
    const std::string bare = "# mine\n";
    const std::string broken = "---\ntemplate: [\n---\nmine\n";
    write_file(folder() / "services-msa-customer.playbook.md", unmarked);
    write_file(folder() / "uslugi-b2b-zamawiajacy.playbook.md", bare);
    // A different command from the earlier runs, so the restore is shown to belong to the start
    // and not to listing.
    auto third = run("doc_templates_blank_playbook");
    ASSERT_EQ(third.exit_code, 0);
    EXPECT_NE(log_of(third).find("Restored 2 built-in document templates"), std::string::npos)
        << log_of(third);
    EXPECT_EQ(read_file(folder() / "nda-mutual.playbook.md"), text_of("nda-mutual.playbook.md"));
    EXPECT_EQ(read_file(folder() / "nda-wzajemna.playbook.md"),
              text_of("nda-wzajemna.playbook.md"));
    EXPECT_EQ(read_file(folder() / "services-msa-customer.playbook.md"), unmarked);
    EXPECT_EQ(read_file(folder() / "uslugi-b2b-zamawiajacy.playbook.md"), bare);

    // Removing one built-in again gives this start exactly one file to restore, while the file
    // with the unclosed list must stay as it is.
    fs::remove(folder() / "nda-mutual.playbook.md");
    write_file(folder() / "uslugi-b2b-zamawiajacy.playbook.md", broken);
    auto fourth = run("doc_templates_list");
    ASSERT_EQ(fourth.exit_code, 0);
    EXPECT_NE(log_of(fourth).find("Restored 1 built-in document templates"), std::string::npos);
    EXPECT_EQ(read_file(folder() / "uslugi-b2b-zamawiajacy.playbook.md"), broken);
}

TEST_F(TemplateStartup, APipeUnderABuiltinsNameDoesNotHoldTheStart) {
    // No start has run yet in this test, and mkfifo needs an existing parent folder.
    fs::create_directories(folder());
    ASSERT_EQ(::mkfifo((folder() / "nda-mutual.playbook.md").c_str(), 0600), 0);
    // Nobody ever writes the pipe: a blocking read would never return.
    auto r = run("doc_templates_list");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Four built-ins less the one whose name the pipe occupies.
    EXPECT_NE(log_of(r).find("Restored 3 built-in document templates"), std::string::npos);
    EXPECT_NE(log_of(r).find("doc_templates: cannot read built-in nda-mutual.playbook.md"),
              std::string::npos);
    // The pipe is neither replaced nor removed.
    EXPECT_EQ(fs::status(folder() / "nda-mutual.playbook.md").type(), fs::file_type::fifo);
}

}  // namespace
