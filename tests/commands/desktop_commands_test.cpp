// The desktop commands through the headless bridge, on a data folder the real setup made:
// the session-restore marker, the installation facts, the clipboard, the legal acceptances
// and texts, the release notes and the support record.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <regex>

#include "database/database.hpp"
#include "legal/legal.hpp"
#include "lib/setup.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

// GoogleTest builds a new fixture for each test, so a test starts with an empty temporary folder,
// its own app and a database that `setup` has just made. Nothing a test writes, neither the marker
// nor acceptance rows, is seen by the next one.
class DesktopCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path()),
                                                    tavvel_test::program_dispatch());
        auto st = setup(app_->app());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // app whose setup failed.
        ASSERT_TRUE(st) << st.error().message();
    }
    // A refused command does not throw here: the reply has `ok` false and `value` holds the error
    // text as a JSON string. That is why the tests compare `value` with `Json("...")` in the
    // failing cases and print it in the passing ones.
    shell::Response call(const std::string& name, const Json& args = Json::object()) {
        return app_->invoke(name, args);
    }
    std::filesystem::path app_data() const { return app_->app().folders().app_data; }
    // The name is spelled out here instead of being taken from the command's code, so a renamed
    // marker file fails these tests.
    std::filesystem::path marker() const { return app_data() / "restore-pending"; }
    // Runs a query on the database the app itself manages and turns each cell into text: integers
    // in decimal, SQL null as "NULL", everything else read as a string. A text cell that really
    // holds "NULL" would look the same as a null one.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        auto db = app_->app().try_state<database::Database>();
        auto r = db->with_conn([&](const database::Connection& c) {
            return c.query_map(sql,
                               [](const database::Row& row) -> Result<std::vector<std::string>> {
                                   std::vector<std::string> out;
                                   for (int i = 0; i < row.column_count(); ++i) {
                                       // Null is tested first, so neither getter below is asked to
                                       // convert a null cell.
                                       if (row.is_null(i)) {
                                           out.push_back("NULL");
                                       } else if (row.type(i) == database::ColumnType::Integer) {
                                           out.push_back(std::to_string(TRY(row.get<int64_t>(i))));
                                       } else {
                                           out.push_back(TRY(row.get<std::string>(i)));
                                       }
                                   }
                                   return out;
                               });
        });
        // This has to be an EXPECT, since GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. After a failed query the caller gets an
        // empty list and the test is already marked as failed.
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<std::vector<std::string>>{};
    }
    // Builds one document entry with all four keys present. A case that needs a missing key has to
    // write its object by hand, as the last case of the refusal test does.
    static Json input(const std::string& id, const std::string& version,
                      const std::string& locale = "en",
                      const std::string& method = "modal_initial") {
        return Json{
            {"id", id}, {"version", version}, {"locale", locale}, {"acceptance_method", method}};
    }
    shell::Response record(const Json& documents) {
        return call("legal_record_acceptances", Json{{"documents", documents}});
    }
    // Keeps the order of the reply, so a comparison with a list of ids checks the order as well.
    std::vector<std::string> pending_ids() {
        auto r = call("legal_get_required_acceptances");
        EXPECT_TRUE(r.ok) << r.value;
        std::vector<std::string> out;
        for (const auto& p : r.value) out.push_back(p["id"].get<std::string>());
        return out;
    }

    // Declared before `app_` so that it is destroyed after it: the app and its open database go
    // first, then the folder they live in.
    tavvel_test::TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(DesktopCommands, AreRegisteredWithTheirModes) {
    const struct {
        const char* name;
        CommandMode mode;
    } cases[] = {
        {"session_restore_begin", CommandMode::Sync},
        {"session_restore_was_interrupted", CommandMode::Sync},
        {"session_restore_end", CommandMode::Sync},
        {"get_install_location_issue", CommandMode::Async},
        {"get_distribution_channel", CommandMode::Sync},
        {"clipboard_has_text", CommandMode::Sync},
        {"legal_get_required_acceptances", CommandMode::Async},
        {"legal_record_acceptances", CommandMode::Async},
        {"legal_get_document_content", CommandMode::Async},
        {"get_current_changelog", CommandMode::Sync},
        {"support_diagnostics", CommandMode::Async},
    };
    for (const auto& c : cases) {
        // The command is looked up in the table and not run. The null check must be fatal because
        // the next lines read through the pointer.
        const auto* entry = tavvel_test::program_table().find(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->subsystem, Subsystem::Shell) << c.name;
        EXPECT_EQ(entry->mode, c.mode) << c.name;
    }
}

TEST_F(DesktopCommands, TheSessionMarkerIsSetTakenOnceAndCleared) {
    {
        // The inner block limits the capture to this first query. With no marker on disk the
        // answer is false, and a missing file must not be logged as a failed removal.
        log::Capture capture;
        auto fresh = call("session_restore_was_interrupted");
        ASSERT_TRUE(fresh.ok) << fresh.value;
        EXPECT_EQ(fresh.value, Json(false));
        EXPECT_TRUE(capture.lines().empty());
    }
    // Twice in a row leaves one marker holding exactly "1".
    ASSERT_EQ(call("session_restore_begin").value, Json(nullptr));
    ASSERT_EQ(call("session_restore_begin").value, Json(nullptr));
    // The second begin has to overwrite the file. If it appended, the content would be "11".
    EXPECT_EQ(tavvel_test::read_file(marker()), "1");
    // Asking consumes the marker: the first question answers true and deletes the file, so the
    // same question right after it answers false.
    EXPECT_EQ(call("session_restore_was_interrupted").value, Json(true));
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(call("session_restore_was_interrupted").value, Json(false));

    ASSERT_TRUE(call("session_restore_begin").ok);
    ASSERT_EQ(call("session_restore_end").value, Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(marker()));
    // Ending without a marker is fine and silent.
    log::Capture capture;
    EXPECT_EQ(call("session_restore_end").value, Json(nullptr));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DesktopCommands, AFolderUnderTheMarkerNameCountsAndIsNotRemoved) {
    // The answer depends on whether something exists under the name, not on what it contains. The
    // folder is empty, and std::filesystem::remove would delete an empty folder, so this also pins
    // a removal that works on files alone.
    std::filesystem::create_directory(marker());
    // The capture lives to the end of the test, so it collects the failed removal here and the
    // failed write further down.
    log::Capture capture;
    auto r = call("session_restore_was_interrupted");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json(true));
    EXPECT_TRUE(capture.contains("Could not remove the restore marker: "));
    EXPECT_TRUE(std::filesystem::is_directory(marker()));
    // Beginning cannot replace it either; the reply stays null and both failures are logged.
    auto begin = call("session_restore_begin");
    EXPECT_TRUE(begin.ok);
    EXPECT_EQ(begin.value, Json(nullptr));
    EXPECT_TRUE(capture.contains("Could not write the restore marker: "));
}

TEST_F(DesktopCommands, InstallationFactsAndTheClipboardWithoutAWindow) {
    const struct {
        const char* name;
        Json expected;
    } cases[] = {
        {"get_install_location_issue", Json(nullptr)},
        {"get_distribution_channel", Json("direct")},
        {"clipboard_has_text", Json(false)},
    };
    // None of the three fails for want of a window: the location issue is null, the channel is a
    // plain string and the clipboard reports a real false, not null.
    for (const auto& c : cases) {
        auto r = call(c.name);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.value;
        EXPECT_EQ(r.value, c.expected) << c.name;
    }
}

TEST_F(DesktopCommands, RequiredAcceptancesFollowWhatWasRecorded) {
    auto first = call("legal_get_required_acceptances");
    ASSERT_TRUE(first.ok) << first.value;
    // The reply is compared as text, so the order of the keys counts as well as their values. A
    // document not accepted before carries `previously_accepted_version` as an explicit null; the
    // key is not left out.
    EXPECT_EQ(first.value.dump(),
              R"([{"id":"tos","version":"2.9.3","title":"Terms of Service","language":"en",)"
              R"("order":1,"previously_accepted_version":null},{"id":"privacy","version":"2.9.0",)"
              R"("title":"Privacy Policy","language":"en","order":2,)"
              R"("previously_accepted_version":null}])");

    // Privacy is accepted in "pl" although it was offered in "en". The language is stored as it
    // was sent and does not keep the document pending.
    ASSERT_EQ(record(Json::array({input("tos", "2.9.3"), input("privacy", "2.9.0", "pl")})).value,
              Json(nullptr));
    EXPECT_TRUE(pending_ids().empty());

    // The checks below go by column position: 0 to 5 are compared as one list, 6 is the time, 7
    // the device hash and 8 the withdrawal. A column added in the middle shifts them all. Ordering
    // by id puts the rows in the order they were sent.
    auto stored = rows(
        "SELECT document_id, document_version, locale, app_version, os_platform, "
        "acceptance_method, accepted_at, device_id_hash, withdrawn_at FROM acceptances ORDER BY "
        "id");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ((std::vector<std::string>(stored[0].begin(), stored[0].begin() + 6)),
              (std::vector<std::string>{"tos", "2.9.3", "en", "1.6.1", "linux", "modal_initial"}));
    EXPECT_EQ(stored[1][2], "pl");
    // One time for the whole call, UTC written as +00:00; one device hash; nothing withdrawn.
    EXPECT_EQ(stored[0][6], stored[1][6]);
    // The fraction may be absent or have 3, 6 or 9 digits. A time ending in "Z" would not match,
    // even though it names the same moment.
    EXPECT_TRUE(std::regex_match(
        stored[0][6],
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << stored[0][6];
    EXPECT_TRUE(std::regex_match(stored[0][7], std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(stored[0][7], stored[1][7]);
    EXPECT_EQ(stored[0][8], "NULL");
}

TEST_F(DesktopCommands, TheNewestAcceptanceThatIsNotWithdrawnCounts) {
    auto db = app_->app().try_state<database::Database>();
    // Writes rows straight into the table, because the command offers no way to choose the time or
    // a withdrawal. A null `withdrawn` becomes SQL null through the empty optional. The ASSERT
    // inside leaves the lambda alone, not the test.
    auto seed = [&](const char* version, const char* at, const char* withdrawn) {
        auto st = db->with_conn([&](const database::Connection& c) -> Status {
            TRY(
                c.execute("INSERT INTO acceptances (document_id, document_version, accepted_at, "
                          "withdrawn_at, locale, app_version, os_platform, device_id_hash, "
                          "acceptance_method) VALUES ('tos', ?1, ?2, ?3, 'en', '1', 'linux', "
                          "'h', 'modal_initial')",
                          std::string(version), std::string(at),
                          withdrawn ? std::optional<std::string>(withdrawn) : std::nullopt));
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message();
    };
    // The rows are inserted out of time order on purpose for the check: the last one inserted is
    // the oldest. Picking by id would take "1.0" and picking by time alone would take the
    // withdrawn "2.9.3"; the right choice is "0.0.0".
    seed("0.0.0", "2026-01-02T00:00:00+00:00", nullptr);
    seed("2.9.3", "2026-01-03T00:00:00+00:00", "2026-01-04T00:00:00+00:00");  // withdrawn
    seed("1.0", "2026-01-01T00:00:00+00:00", nullptr);                        // older, bad
    auto r = call("legal_get_required_acceptances");
    ASSERT_TRUE(r.ok) << r.value;
    // Both documents are still pending, with tos first, so index 0 below is the seeded one.
    ASSERT_EQ(r.value.size(), 2u);
    EXPECT_EQ(r.value[0]["previously_accepted_version"], Json("0.0.0"));  // at the threshold

    // A revocation row is an ordinary row: as the newest it is the accepted version.
    ASSERT_TRUE(record(Json::array({input("tos", "2.9.3", "en", "settings_revocation")})).ok);
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"privacy"});

    // The newest row decides even when its version does not parse.
    seed("abc", "9999-01-01T00:00:00+00:00", nullptr);
    auto bad = call("legal_get_required_acceptances");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, Json("invalid previously-accepted version 'abc'"));
}

TEST_F(DesktopCommands, RecordingRefusesWhatTheManifestDoesNotName) {
    // The cases share one database and run in order, so they cannot be shuffled freely. Ids and
    // versions are compared exactly, without trimming or folding case.
    const struct {
        const char* name;
        Json documents;
        std::string error;  // "" for success
        // A running total over all the cases so far, not the rows of this case. The second case
        // leaves 1 because its valid tos entry stays stored although privacy after it is refused.
        // The marketing case brings the total to 2 and the optional document to 3; a new
        // successful case raises each count after it.
        std::size_t rows_after;
    } cases[] = {
        {"empty list", Json::array(), "documents list is empty", 0},
        {"valid then empty locale",
         Json::array({input("tos", "2.9.3"), input("privacy", "2.9.0", "")}),
         "document 'privacy' locale is empty", 1},
        {"empty id", Json::array({input("", "2.9.3")}), "document id is empty", 1},
        {"empty version", Json::array({input("tos", "")}), "document 'tos' version is empty", 1},
        {"stale version", Json::array({input("tos", "2.9.0")}),
         "stale version for 'tos': manifest=2.9.3, frontend sent 2.9.0", 1},
        {"trailing space is stale", Json::array({input("tos", "2.9.3 ")}),
         "stale version for 'tos': manifest=2.9.3, frontend sent 2.9.3 ", 1},
        {"ids are case-sensitive", Json::array({input("TOS", "2.9.3")}),
         "unknown document id 'TOS'", 1},
        {"marketing at its version", Json::array({input("marketing", "1.0.0")}), "", 2},
        {"marketing at another", Json::array({input("marketing", "1.1.0")}),
         "marketing version must be 1.0.0, got 1.1.0", 2},
        {"optional document",
         Json::array({input("subprocessors", "1.4.0", "en", "in_app_setting")}), "", 3},
        {"unknown method", Json::array({input("tos", "2.9.3", "en", "clicked")}),
         "invalid args `documents` for command `legal_record_acceptances`: unknown variant "
         "`clicked`, expected one of `modal_initial`, `modal_reaccept`, `settings_activation`, "
         "`settings_revocation`, `in_app_setting`",
         3},
        {"missing key", Json::array({Json{{"id", "tos"}, {"version", "2.9.3"}, {"locale", "en"}}}),
         "invalid args `documents` for command `legal_record_acceptances`: missing field "
         "`acceptance_method`",
         3},
    };
    for (const auto& c : cases) {
        auto r = record(c.documents);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok) << c.name << ": " << r.value;
        } else {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.value, Json(c.error)) << c.name;
        }
        // Counted after refusals too, which shows that a refused single document leaves no row
        // behind.
        EXPECT_EQ(rows("SELECT id FROM acceptances").size(), c.rows_after) << c.name;
    }
}

TEST_F(DesktopCommands, DocumentContentIsTheBodyAfterItsFrontMatter) {
    auto r = call("legal_get_document_content", Json{{"id", "tos"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["id"], "tos");
    EXPECT_EQ(r.value["version"], "2.9.3");
    EXPECT_EQ(r.value["title"], "Terms of Service");
    EXPECT_EQ(r.value["language"], "en");
    const auto body = r.value["body_markdown"].get<std::string>();
    // With a start position of 0, rfind can match only at index 0, so this is a prefix test. The
    // leading newline is the blank line after the front matter, which stays in the body.
    EXPECT_EQ(body.rfind("\n# Terms of Service\n", 0), 0u);
    // Both sides use the same stripping code, so this line shows that nothing else was changed or
    // cut. The literal prefix above is what checks the stripping itself.
    EXPECT_EQ(body, std::string(legal::strip_frontmatter(*legal::document_body("tos"))));
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "version", "title", "language", "body_markdown"}));

    // "marketing" is refused here as an unknown document, although legal_record_acceptances takes
    // it at version 1.0.0: it can be accepted but has no text to fetch.
    const struct {
        Json args;
        std::string error;
    } refusals[] = {
        {Json{{"id", "TOS"}}, "unknown legal document id: TOS"},
        {Json{{"id", "marketing"}}, "unknown legal document id: marketing"},
        {Json::object(),
         "invalid args `id` for command `legal_get_document_content`: command "
         "legal_get_document_content missing required key id"},
    };
    for (const auto& c : refusals) {
        auto bad = call("legal_get_document_content", c.args);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.value, Json(c.error));
    }
}

TEST_F(DesktopCommands, TheChangelogOfTheRunningVersion) {
    auto r = call("get_current_changelog");
    ASSERT_TRUE(r.ok) << r.value;
    // The version, the date and the entry below describe the release being built, so they change
    // together with it. The same "1.6.1" is also expected in the acceptance and diagnostics tests.
    EXPECT_EQ(r.value["version"], "1.6.1");
    const auto& entry = r.value["entry"];
    EXPECT_EQ(entry["version"], "1.6.1");
    EXPECT_EQ(entry["date"], "2026-10-06");
    EXPECT_EQ(entry["maintenance"], false);
    EXPECT_EQ(entry["changes"].size(), 3u);
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "date", "summary", "maintenance", "changes"}));
    // Compared as text, so the entry's key order and its first change are both pinned.
    EXPECT_EQ(entry["changes"][0].dump(),
              R"({"type":"changed","text":"The model hub search waits until you stop typing."})");
}

// What the system itself says, through programs of its own.
std::string shell_out(const std::string& script) {
    // Like the shell's own command substitution, this drops trailing newlines from the output. The
    // exit code of a pipeline is that of its last command, so a failure earlier in the pipe shows
    // up only as missing output.
    auto r = tavvel_test::run_process("/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit_code, 0) << script << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

TEST_F(DesktopCommands, SupportDiagnosticsAgreeWithTheMachine) {
    auto r = call("support_diagnostics");
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    // The key list is checked in order and holds for each machine: an unknown CPU model is a null
    // value under its key, not a missing key.
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "platform", "os_name", "os_version",
                                              "arch", "cpu_model", "ram_gb"}));
    const std::string arch = shell_out("uname -m");
    EXPECT_EQ(r.value["app_version"], "1.6.1");
    EXPECT_EQ(r.value["arch"], arch);
    EXPECT_EQ(r.value["platform"], "linux-" + arch);
    // Python's own os-release parser gives the expected values, quotes removed. VERSION_ID steps
    // in when VERSION is missing or empty. The two prints give two lines, which is why the name
    // and version are joined with a newline below.
    const std::string py =
        "/usr/bin/python3 -c \"import platform; r = platform.freedesktop_os_release(); "
        "print(r.get('NAME', '')); print(r.get('VERSION') or r.get('VERSION_ID', ''))\"";
    const std::string os = shell_out(py);
    EXPECT_EQ(
        r.value["os_name"].get<std::string>() + "\n" + r.value["os_version"].get<std::string>(),
        os);
    // Takes the first "model name" line and trims it. Some architectures have no such line in
    // /proc/cpuinfo; the output is then empty and the command must answer null.
    const std::string cpu = shell_out(
        "sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n 1 | "
        "sed 's/[[:space:]]*$//'");
    if (cpu.empty())
        EXPECT_TRUE(r.value["cpu_model"].is_null());
    else
        EXPECT_EQ(r.value["cpu_model"], cpu);
    // MemTotal in kB to GiB, rounded half away from zero, by awk.
    const std::string gib = shell_out(
        "awk '/^MemTotal:/ { printf \"%d\", int($2 * 1024 / 1073741824 + 0.5) }' /proc/meminfo");
    EXPECT_EQ(r.value["ram_gb"], std::stoll(gib));
}

}  // namespace
