// The playbook commands through the headless bridge on real files: every message each can
// give, the trust states with the diff, the reply's key order, the prompt cost, the private
// fields of a position, approval through another form of the path, the blocking pool's
// failure, and eight threads approving and inspecting at once.

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/playbook.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "trust/registry.hpp"
#include "util/log.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using tavvel_test::read_file;
using tavvel_test::write_file;
using trust::registry::TrustRegistry;

// Two positions, for which the tests expect the ids term and law. Some tests append to this text,
// so an added "## Fees" follows Law and becomes the third position.
const std::string kPlaybook =
    "# Playbook: NDA\n\n- Our side: Buyer\n\n## Term\n- Preferred: Two years.\n- Note: firm\n\n"
    "## Law\n- Preferred: Polish law.\n";

class PlaybookCommands : public ::testing::Test {
  protected:
    // The root is made canonical because the commands answer with canonical paths, and the tests
    // compare those with paths built from root_.
    void SetUp() override {
        log::set_quiet(true);
        root_ = fs::canonical(root_dir_.path());
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        use_registry();
        // The folders whose private files no playbook read hands out.
        app_->app().manage<filesystem::TavvelConfig>(
            std::make_shared<filesystem::TavvelConfig>(data()));
        app_->app().manage<filesystem::write_guard::WriteGuard>(guard_);
    }
    // Called again by a test that changes trust.yaml from outside, so that both the app and
    // registry_ hold an object loaded from the new state.
    void use_registry() {
        registry_ = TrustRegistry::load(data());
        app_->app().manage<TrustRegistry>(registry_);
    }
    fs::path data() const { return home_.path() / "data"; }
    // The test keeps its own pointer to the guard the app manages, so a folder allowed later
    // through guard_ holds for the commands too.
    std::shared_ptr<filesystem::write_guard::WriteGuard> guard_ =
        std::make_shared<filesystem::write_guard::WriteGuard>();
    std::string put(const std::string& name, const std::string& text) const {
        write_file(root_ / name, text);
        return (root_ / name).string();
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args, {}, std::chrono::seconds(120));
    }
    // Uses EXPECT because a GoogleTest ASSERT cannot stand in a function that returns a value.
    // After a failure the caller's later checks run on the error value.
    Json inspect(const std::string& path) {
        auto r = call("playbook_inspect", {{"path", path}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value;
    }
    std::string error_of(const shell::Response& r) {
        EXPECT_FALSE(r.ok) << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    shell::Response approve(const std::string& path, const std::string& hash) {
        return call("playbook_approve", {{"path", path}, {"expectedHash", hash}});
    }

    // Members are destroyed in reverse order: app_ is declared last and goes first, while the
    // registry, the guard and both folders still exist.
    tavvel_test::TempDir root_dir_{"tavvel-pbc"}, home_{"tavvel-pbc-home"};
    fs::path root_;
    std::shared_ptr<TrustRegistry> registry_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(PlaybookCommands, AreAsynchronousPlaybookCommands) {
    for (const char* name : {"playbook_inspect", "playbook_position", "playbook_approve"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Playbooks) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

TEST_F(PlaybookCommands, EveryReadingMessageComesBackFromEachCommand) {
    // A folder and a pipe with proper playbook names get past the name check and must be refused
    // for their kind. A plain blocking open of a pipe that has no writer would wait, so the kind
    // has to be known before the read.
    fs::create_directories(root_ / "folder.playbook.md");
    tavvel_test::NamedPipe pipe(root_ / "pipe.playbook.md");
    ASSERT_TRUE(pipe.made());
    // The content is a valid playbook, so the name alone causes the refusal. The link has an
    // allowed name but leads to notes.md, which shows that the name checked is the one after links
    // are followed.
    const std::string notes = put("notes.md", kPlaybook);
    fs::create_symlink(notes, root_ / "link.playbook.md");
    std::string exact = kPlaybook;
    // 1'048'576 is 1024 times 1024, the largest size accepted. The padding adds no content, and
    // one more newline is one byte too many.
    exact.resize(1'048'576, '\n');
    std::string over = exact + "\n";
    const std::string exact_path = put("exact.playbook.md", exact);
    put("over.playbook.md", over);
    // The length is given because the text holds zero bytes: without the 8 the string would end
    // after the '#', three bytes in.
    put("utf16.playbook.md", std::string("\xFF\xFE#\0 \0T\0", 8));

    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"  ", "No playbook selected."},
        {notes, "A playbook file name must end in .playbook.md."},
        {(root_ / "link.playbook.md").string(), "A playbook file name must end in .playbook.md."},
        {(root_ / "gone.playbook.md").string(), "The playbook file could not be found."},
        {(root_ / "folder.playbook.md").string(), "The playbook path is not a file."},
        {(root_ / "pipe.playbook.md").string(), "The playbook path is not a file."},
        {(root_ / "over.playbook.md").string(), "The playbook file is larger than 1 MB."},
        {(root_ / "utf16.playbook.md").string(), "The playbook is not a UTF-8 text file."},
    };
    // Position and approval also take a hash. They must answer with the reading message and not
    // with one about a changed playbook, so reading comes before the hash comparison.
    const std::string some_hash = "sha256:" + std::string(64, '0');
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(call("playbook_inspect", {{"path", c.path}})), c.message) << c.path;
        EXPECT_EQ(
            error_of(call("playbook_position",
                          {{"path", c.path}, {"positionId", "term"}, {"expectedHash", some_hash}})),
            c.message)
            << c.path;
        EXPECT_EQ(error_of(approve(c.path, some_hash)), c.message) << c.path;
    }
    const Json big = inspect(exact_path);
    EXPECT_EQ(big["playbook"]["name"], "NDA");
}

TEST_F(PlaybookCommands, InspectionStatesAndTheDiff) {
    const std::string path = put("nda.playbook.md", kPlaybook);
    Json first = inspect(path);
    // The keys are gathered in iteration order and compared as a list, so a reply with the same
    // keys in another order fails.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "file_name", "hash", "trust", "playbook",
                                              "diff", "head_tokens"}));
    EXPECT_EQ(first["trust"], Json({{"state", "unapproved"}}));
    EXPECT_TRUE(first["diff"].is_null());

    ASSERT_TRUE(approve(path, first["hash"]).ok);
    const Json approved = inspect(path);
    EXPECT_EQ(approved["trust"], Json({{"state", "approved"}}));
    EXPECT_TRUE(approved["diff"].is_null());

    write_file(path, kPlaybook + "\n## Fees\n- Preferred: None.\n");
    const Json changed = inspect(path);
    EXPECT_EQ(changed["trust"], Json({{"state", "changed"}, {"previous_hash", first["hash"]}}));
    // Positions count from 1: Term is 1, Law is 2 and the appended Fees is 3.
    EXPECT_EQ(changed["diff"]["added"], Json::parse(R"([{"id":"fees","title":"Fees","index":3}])"));

    // Without the approved snapshot the change cannot be shown: unapproved.
    fs::remove_all(data() / "trust" / "playbooks");
    // Only the snapshots were deleted, not the registry's file, so a recorded hash alone is not
    // enough for the changed state.
    const Json lost = inspect(path);
    EXPECT_EQ(lost["trust"], Json({{"state", "unapproved"}}));
    EXPECT_TRUE(lost["diff"].is_null());

    // A playbook with errors is inspected, its errors in the reply.
    const std::string faulty = put("faulty.playbook.md", "## A\n- Note: n\n");
    const Json f = inspect(faulty);
    EXPECT_EQ(f["playbook"]["errors"].size(), 2u);
}

TEST_F(PlaybookCommands, HeadTokensAreAQuarterOfTheModelFieldsRoundedUp) {
    // The model-facing fields of "# T / ## A / Preferred: <p>" are this JSON.
    const std::string bare =
        R"({"name":"T","header":{"agreement_type":null,"our_side":null,"governing_law":null},)"
        R"("positions":[{"id":"a","title":"A","preferred":"","acceptable":[],"unacceptable":null}]})";
    // 400 divides evenly by 4 and gives 100, while 401, 403 and 404 give 101. A cost that rounds
    // down fails at 401, and one that adds 1 in every case fails at 400.
    for (const auto& [bytes, tokens] : std::vector<std::pair<std::size_t, uint32_t>>{
             {400, 100}, {401, 101}, {403, 101}, {404, 101}}) {
        // The JSON in bare is 170 bytes long and each p adds one byte, so 230 of them make exactly
        // 400.
        const std::string path =
            put("t" + std::to_string(bytes) + ".playbook.md",
                "# T\n## A\n- Preferred: " + std::string(bytes - bare.size(), 'p') + "\n");
        EXPECT_EQ(inspect(path)["head_tokens"], tokens) << bytes;
    }
}

TEST_F(PlaybookCommands, PositionDetailsOnlyForTheVersionOfTheCheck) {
    const std::string path = put("nda.playbook.md", kPlaybook);
    const std::string hash = inspect(path)["hash"];
    auto term =
        call("playbook_position", {{"path", path}, {"positionId", "term"}, {"expectedHash", hash}});
    ASSERT_TRUE(term.ok) << term.value.dump();
    // Comparing the dumped text fixes the key order and requires an absent wording to appear as
    // null instead of being left out.
    EXPECT_EQ(term.value.dump(),
              R"({"id":"term","title":"Term","note":"firm","model_wording":null})");
    auto law =
        call("playbook_position", {{"path", path}, {"positionId", "law"}, {"expectedHash", hash}});
    EXPECT_EQ(law.value.dump(), R"({"id":"law","title":"Law","note":null,"model_wording":null})");

    EXPECT_EQ(error_of(call("playbook_position",
                            {{"path", path}, {"positionId", "fees"}, {"expectedHash", hash}})),
              "This position is no longer in the playbook.");
    // The snake_case keys are not the arguments.
    EXPECT_FALSE(call("playbook_position",
                      {{"path", path}, {"position_id", "term"}, {"expected_hash", hash}})
                     .ok);

    // The hash covers what the parser keeps and not the bytes of the file, so such a save leaves
    // an earlier check usable.
    write_file(path, kPlaybook + "\nA stray paragraph only.\n");
    const std::string later = inspect(path)["hash"];
    ASSERT_EQ(later, hash) << "an ignored line keeps the hash";
    // Term itself is untouched, but the hash stands for the whole playbook, so a new position
    // elsewhere is enough for the refusal.
    write_file(path, kPlaybook + "\n## Fees\n- Preferred: None.\n");
    EXPECT_EQ(error_of(call("playbook_position",
                            {{"path", path}, {"positionId", "term"}, {"expectedHash", hash}})),
              "The playbook changed since this check. Run the check again.");
}

TEST_F(PlaybookCommands, ApprovalRefusals) {
    const std::string path = put("nda.playbook.md", kPlaybook);
    const std::string hash = inspect(path)["hash"];
    write_file(path, kPlaybook + "\n## Fees\n- Preferred: None.\n");
    EXPECT_EQ(error_of(approve(path, hash)),
              "The playbook changed since the preview. Review it again.");
    EXPECT_FALSE(fs::exists(data() / "trust.yaml"));

    // Format errors come before the hash.
    write_file(path, "## Fees\n- Note: none\n");
    EXPECT_EQ(error_of(approve(path, hash)),
              "This playbook has format errors. Fix them before approving.");

    // Only warnings: approved. Saved again with the same text: still approved.
    write_file(path, kPlaybook + "\n### aside\n");
    const std::string warned = inspect(path)["hash"];
    ASSERT_TRUE(approve(path, warned).ok);
    write_file(path, kPlaybook + "\n### aside\n");
    EXPECT_TRUE(approve(path, warned).ok);
}

TEST_F(PlaybookCommands, AnApprovalThatCannotBeSavedSaysSo) {
    // A directory in the place of trust.yaml makes the save fail without relying on file
    // permissions, which would not stop a test run as root.
    fs::create_directories(data() / "trust.yaml");
    use_registry();
    const std::string path = put("nda.playbook.md", kPlaybook);
    const std::string hash = inspect(path)["hash"];
    // The capture has to exist before the approval. The log level is shared by the whole program,
    // so it is set to Info right after; the check between is an EXPECT, which does not return
    // early and skip that.
    log::Capture capture;
    log::set_level(log::Level::Debug);
    EXPECT_EQ(error_of(approve(path, hash)), "The approval could not be saved.");
    log::set_level(log::Level::Info);
    EXPECT_TRUE(capture.contains("WARN playbook approval not saved"));
    EXPECT_TRUE(capture.contains("playbook approval not saved: write trust registry: "));
    EXPECT_TRUE(fs::is_directory(data() / "trust.yaml"));
}

TEST_F(PlaybookCommands, ApprovalThroughALinkRecordsTheCanonicalPath) {
    const std::string path = put("real/nda.playbook.md", kPlaybook);
    fs::create_symlink(root_ / "real", root_ / "alias");
    const std::string through = (root_ / "alias" / "nda.playbook.md").string();
    // The file is reached through a linked folder. Reply and registry must both name the real
    // path, otherwise one file could be approved under one name and unapproved under another.
    const Json shown = inspect(through);
    EXPECT_EQ(shown["path"], path);
    ASSERT_TRUE(approve(through, shown["hash"]).ok);
    EXPECT_EQ(registry_->contents().playbooks.at(0).path, path);
    EXPECT_EQ(inspect(path)["trust"]["state"], "approved");
}

TEST_F(PlaybookCommands, AJobThatCannotFinishGivesTheReadingFailure) {
    const std::string path = put("nda.playbook.md", kPlaybook);
    const std::string hash = inspect(path)["hash"];
    auto hooks = std::make_shared<commands::playbook::PlaybookPoolHooks>();
    // The hash has to be fetched before this hook is managed: from then on an inspection fails
    // like the other two commands.
    hooks->before_work = [] { throw std::runtime_error("injected failure"); };
    app_->app().manage<commands::playbook::PlaybookPoolHooks>(hooks);
    const std::string message = "The playbook could not be read.";
    EXPECT_EQ(error_of(call("playbook_inspect", {{"path", path}})), message);
    EXPECT_EQ(error_of(call("playbook_position",
                            {{"path", path}, {"positionId", "term"}, {"expectedHash", hash}})),
              message);
    EXPECT_EQ(error_of(approve(path, hash)), message);
    EXPECT_FALSE(fs::exists(data() / "trust.yaml"));
}

TEST_F(PlaybookCommands, AnExceptionJobThatCannotFinishGivesTheDocumentFailure) {
    // Without this the document lies outside what the guard allows, and a writing command could
    // answer with the guard's refusal instead.
    guard_->allow_dir(root_);
    const std::string text = "---\nid: doc_1\n---\nBody.\n";
    const std::string path = put("lease.md", text);
    auto hooks = std::make_shared<commands::playbook::PlaybookPoolHooks>();
    hooks->before_work = [] { throw std::runtime_error("injected failure"); };
    app_->app().manage<commands::playbook::PlaybookPoolHooks>(hooks);
    const Json decision = {{"playbook", "a.playbook.md"}, {"position", "p"}};
    const Json key = {{"document", "doc_1"}, {"playbook", "a.playbook.md"}, {"position", "p"}};
    const std::pair<const char*, Json> calls[] = {
        {"playbook_exceptions_read", {{"path", path}}},
        {"playbook_exception_add", {{"path", path}, {"exception", decision}}},
        {"playbook_exception_remove", {{"path", path}, {"exception", key}}},
        {"playbook_exceptions_clear", {{"path", path}}},
        {"playbook_exceptions_confirm", {{"path", path}, {"expectedHash", "sha256:x"}}},
    };
    for (const auto& [name, args] : calls)
        EXPECT_EQ(error_of(call(name, args)), "The document could not be read.") << name;
    EXPECT_EQ(read_file(root_ / "lease.md"), text);
}

// Calls the pool helpers directly. A value or a failure returned by the job comes back as it is,
// while an exception becomes a fixed message and its own text does not reach the caller.
TEST_F(PlaybookCommands, TheBlockingPoolGivesTheJobsOutcomeOrTheFailureMessage) {
    auto& rt = app_->app().runtime();
    auto value = commands::playbook::blocking(rt, []() -> Result<int> { return 7; });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    auto own = commands::playbook::blocking(rt, []() -> Result<int> { return fail("own"); });
    EXPECT_EQ(own.error().message(), "own");
    auto thrown = commands::playbook::blocking(
        rt, []() -> Result<int> { throw std::runtime_error("inside the job"); });
    EXPECT_EQ(thrown.error().message(), "The playbook could not be read.");
    auto document = commands::playbook::blocking_document(
        rt, []() -> Status { throw std::runtime_error("inside the job"); });
    EXPECT_EQ(document.error().message(), "The document could not be read.");
}

TEST_F(PlaybookCommands, EightThreadsApprovingAndInspectingAtOnce) {
    constexpr int kThreads = 8;
    std::vector<std::string> paths, hashes;
    for (int i = 0; i < kThreads; ++i) {
        paths.push_back(
            put("p" + std::to_string(i) + ".playbook.md",
                "# P" + std::to_string(i) + "\n## A\n- Preferred: " + std::to_string(i) + "\n"));
        hashes.push_back(inspect(paths.back())["hash"]);
    }
    std::latch start(kThreads);
    // A vector of bool would pack neighbouring flags together, and threads writing them at once
    // would be a data race.
    std::vector<int> approved(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            approved[i] = approve(paths[i], hashes[i]).ok ? 1 : 0;
            // Each thread reads the next one's playbook, with thread 7 wrapping round to 0, so an
            // inspection can fall into another thread's approval. The trust state is not checked,
            // since either order may happen.
            const auto r = call("playbook_inspect", {{"path", paths[(i + 1) % kThreads]}});
            if (!r.ok) approved[i] = 0;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(approved[i], 1) << i;

    // The file on disk is checked and not the registry in memory: saves that overwrote each other
    // would leave fewer entries here.
    auto parsed = util::yaml::parse(read_file(data() / "trust.yaml"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::set<std::string> recorded;
    for (const auto& e : parsed->find("playbooks")->items())
        recorded.insert(e.find("path")->as_string() + " " + e.find("hash")->as_string());
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(recorded.contains(paths[i] + " " + hashes[i]));
}

}  // namespace
