// The setup sequence and the tool that drives one command through it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "database/database.hpp"
#include "filesystem/app_data.hpp"
#include "filesystem/watcher.hpp"
#include "legal/legal.hpp"
#include "lib/setup.hpp"
#include "menu/native.hpp"
#include "prompts/registry.hpp"
#include "prompts/watcher.hpp"
#include "shell/folders.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/headless_menu_bar.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

// Drives the application's setup sequence in two ways. Some tests build a HeadlessApp on folders
// under a temporary directory and pass it to setup(), then look at the returned status, the state
// the app manages and the captured log lines. Others start the built command tool or the headless
// program as real processes and judge them by exit status, output and the files they leave. Each
// test works in temporary directories of its own, so the data folder, its lock and its database
// are not shared between tests. A log::Capture is created before setup() runs, because the lines
// it is asked about are written during that call.
TEST(StartupTest, SetupCreatesTheDataFolderAndLogsWhereItIs) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    log::Capture capture;
    ASSERT_TRUE(setup(h.app()));
    EXPECT_TRUE(std::filesystem::is_directory(h.app().folders().app_data));
    EXPECT_TRUE(capture.contains("App data at \"" + h.app().folders().app_data.string() + "\""));
    EXPECT_TRUE(capture.contains("Distribution channel: Direct"));
}

// The failure comes back as the returned status, so a caller has to test that result before
// relying on the data folder.
TEST(StartupTest, AnUncreatableDataFolderStopsStartUp) {
    tavvel_test::TempDir dir;
    // A file where the data folder's parent should be.
    tavvel_test::write_file(dir / "data", "not a folder");
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // test. The rest of the message, the reason for the failure, is left open.
    EXPECT_EQ(st.error().message().rfind("Failed to create app_data directory: ", 0), 0u)
        << st.error().message();
}

// Separates a command that fails from a call that is malformed: an unknown command name with valid
// JSON arguments ends with status 1, while the usage errors in the next test end with status 2.
TEST(InvokeToolTest, PrintsErrorsOnStandardErrorWithStatusOne) {
    tavvel_test::TempDir dir;
    auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                      {"--data-dir", dir.path().string(), "Chat", "{}"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Command Chat not found\n");
    EXPECT_EQ(r.out, "");
    // The data folder exists although the command does not, so setup runs even for a name that
    // leads nowhere.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/com.tavvel.app"));
}

TEST(InvokeToolTest, RefusesBadUsageAndBadJson) {
    tavvel_test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // In order: no arguments, no data folder option, no command after the option, JSON cut off in
    // the middle, and JSON that repeats a key. The last is well formed by its brackets, yet the
    // repeated "a" is refused like a syntax error and not settled by taking one of the values.
    const Case cases[] = {
        {{}, 2},
        {{"get_setting"}, 2},
        {{"--data-dir", dir.path().string()}, 2},
        {{"--data-dir", dir.path().string(), "get_setting", "{\"key\":"}, 2},
        {{"--data-dir", dir.path().string(), "get_setting", "{\"a\":1,\"a\":2}"}, 2},
    };
    for (const auto& c : cases) {
        auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"), c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        // Just the presence of an explanation is checked, since the five refusals do not share one
        // wording.
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(InvokeToolTest, RefusesArgumentsNestedTooDeeplyWithoutCrashing) {
    tavvel_test::TempDir dir;
    // `key` is read; `extra` is ignored by the command but still has to be read as JSON.
    auto with_extra = [](int depth) {
        // The outer object is itself one level, hence depth - 1 arrays. A depth of 3 gives
        // {"key":"k","extra":[[]]}, which is one object and two arrays. The depth must be at least
        // 1, or the unsigned count for the string wraps round.
        return R"({"key":"k","extra":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // The limit lies between 128 and 129 levels. The text before the first bracket is 19
    // characters long, so the bracket that opens level 129 is the 128th one and stands in column
    // 19 + 128 = 147. The input with 60,000 levels reports the same column because reading stops
    // at that bracket. Brackets inside a string open no level, so 60,000 of them are accepted as a
    // key, and a key without a value answers null.
    const struct {
        const char* name;
        std::string args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"128 levels", with_extra(128), 0, "null\n", ""},
        {"129 levels", with_extra(129), 2, "",
         "The arguments are not valid JSON: recursion limit exceeded at line 1 column 147\n"},
        {"60,000 levels", with_extra(60000), 2, "",
         "The arguments are not valid JSON: recursion limit exceeded at line 1 column 147\n"},
        {"brackets inside a string", R"({"key":")" + std::string(60000, '[') + R"("})", 0, "null\n",
         ""},
    };
    for (const auto& c : cases) {
        auto r =
            tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                     {"--data-dir", dir.path().string(), "get_setting", c.args});
        EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace

namespace {

// Every call below is a process of its own that has ended before the next begins, so the value can
// come back only from what was stored under the data folder.
TEST(InvokeToolTest, SettingsSurviveFromOneStartToTheNext) {
    tavvel_test::TempDir dir;
    auto invoke = [&](const std::string& cmd, const std::string& args) {
        return tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                        {"--data-dir", dir.path().string(), cmd, args});
    };
    // Shows that the setting has no value at first; otherwise the last read would not prove that
    // the write took effect.
    auto before = invoke("get_setting", R"({"key":"user_instructions"})");
    ASSERT_EQ(before.exit_code, 0) << before.err;
    EXPECT_EQ(before.out, "null\n");
    auto set =
        invoke("set_setting", R"({"key":"user_instructions","value":"Be brief; cite 'sources'."})");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    auto after = invoke("get_setting", R"({"key":"user_instructions"})");
    ASSERT_EQ(after.exit_code, 0) << after.err;
    // Results are printed as JSON, so the string comes back in double quotes with a line feed
    // after it. The semicolon and the single quotes, which have a meaning in SQL, must return
    // unchanged.
    EXPECT_EQ(after.out, "\"Be brief; cite 'sources'.\"\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "data/com.tavvel.app/tavvel.db"));
}

}  // namespace

namespace {

// The program itself, started without a display and with its folders under `root`.
tavvel_test::BackgroundProcess start_headless(const std::filesystem::path& root) {
    return tavvel_test::start_headless_program(root.string());
}

// The limit handed to the waits on background processes below, for start-up and shutdown alike.
constexpr std::chrono::seconds kBound{60};

// Follows the lock on the data folder through its life: the first program holds it, a second
// program and the command tool are both refused, the first one quits, and then both kinds of start
// succeed on the same folder.
TEST(SingleInstance, ASecondHeadlessStartStopsWhileOneRuns) {
    tavvel_test::TempDir dir;
    const std::string folder = (dir / "data/com.tavvel.app").string();
    // The message names the data folder, so the expected text is built from the same path the
    // program derives from its root.
    const std::string refusal =
        "Another instance of Tavvel is already running on the data folder \"" + folder + "\".";
    auto invoke = [&] {
        return tavvel_test::run_process(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", dir.path().string(), "get_setting", R"({"key":"user_instructions"})"});
    };

    auto first = start_headless(dir.path());
    ASSERT_TRUE(first.started()) << first.output();
    // The second start has to wait for this line. Before it, the first program may not hold the
    // lock yet, and the two would race for it.
    ASSERT_TRUE(first.wait_for_output("Start-up complete", kBound)) << first.output();

    // No signal is sent here: the second program has to end by itself, with a failure status.
    auto second = start_headless(dir.path()).finish(kBound);
    EXPECT_NE(second.exit_code, 0);
    EXPECT_NE(second.out.find(refusal), std::string::npos) << second.out;
    // It stopped before its own database step.
    EXPECT_EQ(second.out.find("Database initialized"), std::string::npos) << second.out;

    // The command tool starts the same setup, so it waits its turn too.
    auto busy = invoke();
    // Status 1 and not 2, because the arguments are valid and it is the setup that fails.
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find(refusal), std::string::npos) << busy.err;

    // SIGTERM asks for a normal quit. The status 0 expected below shows that the program handles
    // the signal and shuts down; a process killed by it would not report success.
    first.signal(SIGTERM);
    auto ended = first.finish(kBound);
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    // The refused starts must not show up in the output of the instance that was running.
    EXPECT_EQ(ended.out.find(refusal), std::string::npos);

    // Once it has ended, both start again.
    auto free = invoke();
    EXPECT_EQ(free.exit_code, 0) << free.err;
    EXPECT_EQ(free.out, "null\n");
    // The tool's process is gone once invoke() has returned, so it no longer stands in the way of
    // this start.
    auto next = start_headless(dir.path());
    EXPECT_TRUE(next.wait_for_output("Start-up complete", kBound)) << next.output();
    next.signal(SIGTERM);
    auto next_end = next.finish(kBound);
    EXPECT_EQ(next_end.exit_code, 0) << next_end.out;
}

// A start refused by the lock changes nothing the running instance uses; the imports that
// instance downloaded stay where it left them. A start that gets the lock clears them.
TEST(SingleInstance, ARefusedStartLeavesTheImportsOfTheRunningOneInPlace) {
    tavvel_test::TempDir dir;
    const auto folders = shell::Folders::under(dir.path());
    // The lock is taken inside the data folder, which setup would otherwise create, so the test
    // has to make the folder first.
    std::filesystem::create_directories(folders.app_data);
    auto held = filesystem::InstanceLock::acquire(folders.app_data);
    // The result has two layers. An empty `held` carries an error, while a filled one may still
    // contain no lock. Either way the test has to stop here, because without a lock the setup
    // below would not be refused.
    ASSERT_TRUE(held && *held) << (held ? "no lock on this file system" : held.error().message());
    const auto imports = shell::deeplink_import_dir(folders);
    tavvel_test::write_file(imports / "import-1.md", "downloaded");

    {
        // The lock is held by this same process, so the refusal also shows that two holders within
        // one process exclude each other, not just two programs.
        shell::HeadlessApp refused(folders, tavvel_test::program_dispatch());
        auto st = setup(refused.app());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().rfind("Another instance of Tavvel is already running", 0),
                  0u)
            << st.error().message();
    }
    // Read after `refused` has been destroyed, so neither its setup nor its teardown may have
    // touched the file.
    EXPECT_EQ(tavvel_test::read_file(imports / "import-1.md"), "downloaded");

    // Gives the lock up. Without this step the next setup would be refused as well.
    held->reset();
    shell::HeadlessApp next(folders, tavvel_test::program_dispatch());
    ASSERT_TRUE(setup(next.app()));
    // The folder itself is gone, not just the file in it.
    EXPECT_FALSE(std::filesystem::exists(imports));
}

}  // namespace

namespace {

// The first step of start-up: legal documents that do not match their manifest stop it
// before the data folder, the log or the database exist.
TEST(StartupLegalCheck, ATamperedBundleStopsStartUpFirst) {
    const std::string body = "---\nid: tos\n---\n\n# Terms\n";
    // The manifest's digest covers the body without its front matter. For this text that is "\n#
    // Terms\n", with the blank line after the closing dashes still included.
    const std::string digest = util::sha256_hex(legal::strip_frontmatter(body));
    // Builds a manifest with one required document in which nothing but the digest varies, so the
    // cases below differ in the digest or the body alone.
    auto manifest = [](const std::string& sha) {
        return R"({"manifest_version":"1","generated_at":"2026-01-01T00:00:00.000Z","documents":[)"
               R"({"id":"tos","file":"t.md","version":"1.0.0","sha256":")" +
               sha +
               R"(","title":"T","language":"en","required":true,"order":1,)"
               R"("requires_reaccept_above_version":"0.0.0"}]})";
    };
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values. The digits of the digest pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Front matter with CRLF line ends is not stripped, so the digest reported for this body in
    // the cases covers the whole text, dashes included.
    const std::string crlf = "---\r\nid: tos\r\n---\r\n\r\n# Terms\r\n";
    // The digests are compared letter by letter, so the right value in upper case is still a
    // mismatch. An empty `body` stands for a document that the manifest lists but the bundle
    // cannot supply.
    const struct {
        const char* name;
        std::string manifest;
        std::optional<std::string> body;
        std::string message;
    } cases[] = {
        {"changed body", manifest(digest), "---\nid: tos\n---\n\n# Terms!\n",
         "legal manifest verification failed: legal document 'tos' sha mismatch (manifest=" +
             digest + ", actual=" + util::sha256_hex("\n# Terms!\n") + ")."},
        {"upper-case digest", manifest(upper), body,
         "legal manifest verification failed: legal document 'tos' sha mismatch (manifest=" +
             upper + ", actual=" + digest + ")."},
        {"CRLF body", manifest(digest), crlf,
         "legal manifest verification failed: legal document 'tos' sha mismatch (manifest=" +
             digest + ", actual=" + util::sha256_hex(crlf) + ")."},
        {"missing body", manifest(digest), std::nullopt,
         "legal manifest verification failed: legal manifest references document id 'tos' but "
         "no bundled body is registered in legal::document_body"},
    };
    for (const auto& c : cases) {
        // A new directory for every case, so that a missing data folder at the end says something
        // about this case and not an earlier one.
        tavvel_test::TempDir dir;
        shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
        // The second argument takes the place of the check setup would run on the built-in
        // documents, which lets each case bring its own bundle.
        auto st = setup(h.app(), [&] {
            return legal::verify_bundle(
                {c.manifest, [&](std::string_view) -> std::optional<std::string_view> {
                     if (!c.body) return std::nullopt;
                     // The view points into the case's own string, which outlives the call to
                     // setup. A view of a temporary would dangle.
                     return std::string_view(*c.body);
                 }});
        });
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u)
            << c.name << ": " << st.error().message();
        EXPECT_FALSE(std::filesystem::exists(h.app().folders().app_data)) << c.name;
        // try_state gives a null pointer for a type that was not registered, so this shows that
        // the database step was not reached.
        EXPECT_EQ(h.app().try_state<database::Database>(), nullptr) << c.name;
    }
}

// Replaces the first occurrence of `from` in the file by `to` (same length); false when the
// bytes are not there.
bool patch_file(const std::filesystem::path& file, const std::string& from, const std::string& to) {
    std::string bytes = tavvel_test::read_file(file);
    auto at = bytes.find(from);
    // Equal lengths matter because the file is a compiled program: inserting or dropping a byte
    // would shift what follows and break the offsets inside it. The file is left untouched when
    // this returns false.
    if (at == std::string::npos || from.size() != to.size()) return false;
    bytes.replace(at, from.size(), to);
    tavvel_test::write_file(file, bytes);
    // The rewritten copy has to be executable by its owner, or it could not be started.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return true;
}

// The built program itself with bytes of its embedded texts changed: the check runs on what
// is really compiled in.
TEST(StartupLegalCheck, ThePatchedProgramRefusesToStart) {
    auto m = legal::manifest();
    ASSERT_TRUE(m) << m.error().message();
    // Taken from the manifest compiled into the test program. The search in the tool's bytes
    // relies on the tool having the same manifest built in.
    const std::string digest = (*m)->find("tos")->sha256;
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The tool puts its own words before the legal error, so this prefix is longer than the
    // messages the in-process test compares.
    const std::string prefix =
        "Failed to setup app: error encountered during setup hook: legal manifest verification "
        "failed: ";
    // Every replacement has the length of the text it replaces, as patch_file requires. The first
    // message stops at "actual=" because the digest of the changed text is not worked out here.
    // The last case renames the id in the manifest from 'tos' to 'toz', and no body answers to
    // that name.
    const struct {
        const char* name;
        std::string from, to;
        std::string message;
    } cases[] = {
        {"changed body", "These terms govern your use", "These terms govErn your use",
         prefix + "legal document 'tos' sha mismatch (manifest=" + digest + ", actual="},
        {"upper-case digest", digest, upper,
         prefix + "legal document 'tos' sha mismatch (manifest=" + upper + ", actual=" + digest +
             ")."},
        {"missing body", R"("id": "tos")", R"("id": "toz")",
         prefix + "legal manifest references document id 'toz' but no bundled body is registered"},
    };
    for (const auto& c : cases) {
        tavvel_test::TempDir dir;
        const auto program = dir / "tavvel-invoke";
        // The patch goes into a copy, since the other tests run the built tool itself.
        std::filesystem::copy_file(tavvel_test::bin_path("tavvel-invoke"), program);
        // If the text were not found, the tool would run unchanged and the checks below would fail
        // for a misleading reason.
        ASSERT_TRUE(patch_file(program, c.from, c.to)) << c.name;
        auto r = tavvel_test::run_process(program.string(), {"--data-dir", (dir / "root").string(),
                                                             "get_setting", R"({"key":"k"})"});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "root/data/com.tavvel.app")) << c.name;
    }
}

// The marker with real processes: a kill -9 leaves it for the next launch to see once; a
// normal quit removes it.
TEST(SessionMarker, SurvivesAKillAndIsClearedByANormalQuit) {
    tavvel_test::TempDir dir;
    const auto marker = dir / "data/com.tavvel.app/restore-pending";
    // Runs a command without arguments and returns what it printed. The status is checked with
    // EXPECT because ASSERT returns without a value and does not compile in a lambda that returns
    // a string.
    auto invoke = [&](const std::string& cmd) {
        auto r = tavvel_test::run_process(tavvel_test::bin_path("tavvel-invoke"),
                                          {"--data-dir", dir.path().string(), cmd, "{}"});
        EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.err;
        return r.out;
    };
    // The program runs while a restore is under way, and is killed.
    auto killed = start_headless(dir.path());
    ASSERT_TRUE(killed.wait_for_output("Start-up complete", kBound)) << killed.output();
    killed.signal(SIGKILL);
    // Death by a signal is reported as 128 plus the signal's number, so SIGKILL, number 9, gives
    // 137.
    EXPECT_EQ(killed.finish(kBound).exit_code, 128 + SIGKILL);
    // Being killed does not create the marker; it takes a restore that has begun.
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The tool writes the marker and ends, and the file stays: the end of a one-shot command does
    // not count as the normal quit that clears it.
    EXPECT_EQ(invoke("session_restore_begin"), "null\n");
    auto killed_during = start_headless(dir.path());
    ASSERT_TRUE(killed_during.wait_for_output("Start-up complete", kBound))
        << killed_during.output();
    killed_during.signal(SIGKILL);
    EXPECT_EQ(killed_during.finish(kBound).exit_code, 128 + SIGKILL);
    // The program started with the marker in place and was killed, so neither its start-up nor its
    // death removed the file.
    EXPECT_EQ(tavvel_test::read_file(marker), "1");
    // Asking uses the answer up: the first call reports the interruption, and the second already
    // says false.
    EXPECT_EQ(invoke("session_restore_was_interrupted"), "true\n");
    EXPECT_EQ(invoke("session_restore_was_interrupted"), "false\n");

    // A normal quit during a restore leaves nothing behind.
    EXPECT_EQ(invoke("session_restore_begin"), "null\n");
    ASSERT_TRUE(std::filesystem::exists(marker));
    auto quit = start_headless(dir.path());
    ASSERT_TRUE(quit.wait_for_output("Start-up complete", kBound)) << quit.output();
    quit.signal(SIGTERM);
    EXPECT_EQ(quit.finish(kBound).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(invoke("session_restore_was_interrupted"), "false\n");
}

// Start-up clears the deep-link import folder of an earlier run, but only a folder of this
// user's own: a link in its place is left alone, and so is what it points to.
TEST(StartupDeepLinkImports, AnEarlierRunsImportsAreRemoved) {
    tavvel_test::TempDir dir;
    const auto folders = shell::Folders::under(dir.path());
    const auto imports = shell::deeplink_import_dir(folders);
    EXPECT_EQ(imports, dir / "run/tavvel-deeplink-imports");
    // A file in a subfolder, so the removal has to work through nested folders.
    tavvel_test::write_file(imports / "old/contract.docx", "x");
    {
        // The block ends this app before the next one is set up on the same folders; the instance
        // lock would refuse a second holder even within one process.
        shell::HeadlessApp h(folders, tavvel_test::program_dispatch());
        ASSERT_TRUE(setup(h.app()));
    }
    EXPECT_FALSE(std::filesystem::exists(imports));

    tavvel_test::write_file(dir / "elsewhere/keep.txt", "keep");
    // The first argument is the target and the second the new link. The name is free because the
    // setup above removed the folder.
    std::filesystem::create_directory_symlink(dir / "elsewhere", imports);
    {
        shell::HeadlessApp h(folders, tavvel_test::program_dispatch());
        log::Capture capture;
        // A link in the folder's place is logged and start-up goes on; it is not an error.
        ASSERT_TRUE(setup(h.app()));
        EXPECT_TRUE(capture.contains("is not a folder of this user; left alone."));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(imports));
    EXPECT_EQ(tavvel_test::read_file(dir / "elsewhere/keep.txt"), "keep");

    // Without a runtime folder the name carries the user's id.
    auto no_runtime = folders;
    // With no runtime folder the path moves to tmp. For user id 1000 it ends in
    // tmp/tavvel-deeplink-imports-1000.
    no_runtime.runtime.clear();
    EXPECT_EQ(shell::deeplink_import_dir(no_runtime),
              dir / ("tmp/tavvel-deeplink-imports-" + std::to_string(::getuid())));
}

}  // namespace

namespace {

// A desktop that refuses every menu.
class RefusingMenuBar : public shell::HeadlessMenuBar {
  public:
    Status set_menu(const shell::MenuDescription&) override {
        return fail("the desktop has no room for a menu bar.");
    }
};

TEST(StartupMenu, TheMenuIsSetBeforeTheDataFolderAndItsFailureStopsStartUp) {
    {
        tavvel_test::TempDir dir;
        shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
        // The test keeps its own pointer to the bar so that it can read the menu after setup.
        auto bar = std::make_shared<shell::HeadlessMenuBar>();
        // Registered under the interface type and before setup() runs, which is how the refusing
        // bar further down can take its place.
        h.app().manage<shell::MenuBar>(bar);
        ASSERT_TRUE(setup(h.app()));
        EXPECT_TRUE(h.app().try_state<menu::MenuModel>());
        ASSERT_TRUE(bar->current());
        EXPECT_EQ(bar->current()->size(), 6u);
    }
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    h.app().manage<shell::MenuBar>(std::make_shared<RefusingMenuBar>());
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    // The message is compared whole: the menu's error reaches the caller without words added in
    // front, unlike the data folder's error.
    EXPECT_EQ(st.error().message(), "the desktop has no room for a menu bar.");
    // The menu model must not stay registered when its menu could not be shown.
    EXPECT_FALSE(h.app().try_state<menu::MenuModel>());
    EXPECT_FALSE(std::filesystem::exists(h.app().folders().app_data));
}

}  // namespace

namespace {

// A one-shot start builds every service a command reads but none of the long-run work; a
// session start has it all.
TEST(StartupKinds, AOneShotStartLeavesOutTheLongRunWork) {
    // `watchers` tells whether a start of this kind should have the two file watchers, in its log
    // and in its state.
    struct Case {
        StartKind kind;
        bool watchers;
    };
    for (const Case c : {Case{StartKind::Session, true}, Case{StartKind::OneShot, false},
                         Case{StartKind::OneShotWithEngines, false}}) {
        tavvel_test::TempDir dir;
        shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
        log::Capture capture;
        ASSERT_TRUE(setup(h.app(), c.kind));
        const int kind = static_cast<int>(c.kind);
        // Comparing two truth values checks both directions: the line must be there for a session
        // and absent for the one-shot kinds.
        EXPECT_EQ(capture.contains("File watcher initialized"), c.watchers) << kind;
        EXPECT_EQ(capture.contains("Prompts watcher initialized"), c.watchers) << kind;
        EXPECT_EQ(h.app().try_state<filesystem::watcher::FileWatcher>() != nullptr, c.watchers)
            << kind;
        EXPECT_EQ(h.app().try_state<prompts::PromptsWatcher>() != nullptr, c.watchers) << kind;
        // What commands read is there in every kind.
        EXPECT_NE(h.app().try_state<filesystem::watcher::WatcherHandle>(), nullptr) << kind;
        EXPECT_NE(h.app().try_state<prompts::PromptRegistry>(), nullptr) << kind;
        EXPECT_NE(h.app().try_state<database::Database>(), nullptr) << kind;
        // The key has no value, yet the command counts as answered; a missing setting is not an
        // error.
        auto answer = h.invoke("get_setting", Json{{"key", "x"}});
        EXPECT_TRUE(answer.ok) << kind << " " << answer.value.dump();
    }
}

}  // namespace
