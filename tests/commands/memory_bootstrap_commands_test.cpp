// `bootstrap_document_memory` through the headless bridge against the fake inference server
// and the cloud proxy mock: the classification request, the memory block merged into the
// front matter of real files (compared byte for byte with expected files), and the refusals
// and failures that leave the file as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "commands/document_details.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "lib/command_table.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/records.hpp"
#include "support/model_commands.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using commands::document_details::BootstrapMemoryHooks;
using tavvel_test::local_reply;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Built from the source folder given at compile time, so the fixtures are found whatever the
// working directory is.
const fs::path kFixtures = fs::path(TAVVEL_SOURCE_DIR) / "tests/commands/fixtures/memory_bootstrap";

// The value of the `modified` line of a front matter, or "".
std::string modified_of(const std::string& text) {
    // The leading newline ties the match to the start of a line, so a key that merely ends in the
    // same word is not taken.
    const std::size_t at = text.find("\nmodified: ");
    if (at == std::string::npos) return "";
    // 11 is the length of the text searched for: the newline, the nine characters of `modified:`
    // and the space.
    const std::size_t start = at + 11;
    // If no newline follows, the length becomes very large and substr cuts it at the end of the
    // text.
    return text.substr(start, text.find('\n', start) - start);
}

class MemoryBootstrap : public ::testing::Test {
  protected:
    // `hooks_` has its initializer, so it exists before this body runs, and the app gets the very
    // object that tests adjust later. The checks are EXPECT because ASSERT cannot return from a
    // constructor.
    MemoryBootstrap() {
        root_ = app_.base() / "ws";
        fs::create_directories(root_);
        filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        EXPECT_TRUE(app_.config().save_user_config(user));
        app_.app().manage<BootstrapMemoryHooks>(hooks_);
    }

    shell::Response bootstrap(const fs::path& path, const std::string& provider = "Local",
                              const std::optional<std::string>& token = std::nullopt) {
        Json args = {{"path", path.string()}, {"provider", provider}};
        // Without a token the key is left out of the arguments, not sent as null.
        if (token) args["authToken"] = *token;
        return app_.call("bootstrap_document_memory", args);
    }
    // The fixture `name` copied into the workspace.
    fs::path place(const std::string& name) {
        // The command rewrites the file it is given, so it works on a copy and the fixture stays
        // as it is.
        const fs::path path = root_ / name;
        write_file(path, read_file(kFixtures / name));
        return path;
    }

    tavvel_test::ModelCommandApp app_;
    fs::path root_;
    std::shared_ptr<BootstrapMemoryHooks> hooks_ = std::make_shared<BootstrapMemoryHooks>();
};

TEST_F(MemoryBootstrap, IsAnAsynchronousWorkspaceCommand) {
    const auto* entry = tavvel_test::program_table().find("bootstrap_document_memory");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Workspace);
    EXPECT_EQ(entry->mode, CommandMode::Async);
}

// Each reply is merged into a fixture and checked twice, in the answer and in the file. The first
// shows the clean-up: `Contract` and `EN` become lower case and the blank constraint is dropped,
// while `focus`, which the reply does not mention, still has a value. The second wraps the JSON in
// a code fence.
TEST_F(MemoryBootstrap, MergesTheAnswerIntoTheFrontMatter) {
    // Makes a JSON array of twelve strings, "rule 1" to "rule 12"; the expected memory ends at
    // "rule 10", which shows the limit of ten.
    std::string twelve = "[";
    for (int i = 1; i <= 12; ++i)
        twelve += (i > 1 ? ",\"rule " : "\"rule ") + std::to_string(i) + "\"";
    twelve += "]";
    const struct {
        const char* file;
        std::string reply;
        Json memory;
    } cases[] = {
        {"bare.md",
         R"({"type":"Contract","language":"EN","tone":"formal","constraints":["Keep clause numbers","  "],"summary":"A lease\nfor a flat."})",
         {{"documentType", "contract"},
          {"language", "en"},
          {"tone", "formal"},
          {"constraints", {"Keep clause numbers"}},
          {"focus", "rent clauses"}}},
        {"fenced.md",
         "```json\n{\"type\":\"memo\",\"language\":\"de\",\"tone\":null,\"summary\":\"Other.\"}\n``"
         "`",
         {{"documentType", "memo"},
          {"language", "de"},
          {"tone", nullptr},
          {"constraints", Json::array()},
          {"focus", nullptr}}},
        {"twelve.md",
         "{\"constraints\":" + twelve + "}",
         {{"documentType", "notes"},
          {"language", nullptr},
          {"tone", nullptr},
          {"constraints",
           {"rule 1", "rule 2", "rule 3", "rule 4", "rule 5", "rule 6", "rule 7", "rule 8",
            "rule 9", "rule 10"}},
          {"focus", nullptr}}},
    };
    // Scripted replies are numbered by request, and the app is shared by the cases, so the number
    // goes on from case to case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = place(c.file);
        const std::string before = read_file(path);
        app_.script_local(n++, local_reply(c.reply));
        const auto r = bootstrap(path);
        ASSERT_TRUE(r.ok) << r.value;
        // Comparing the dumps holds the order of the keys as well as their values.
        EXPECT_EQ(r.value.dump(), c.memory.dump());
        const std::string after = read_file(path);
        const std::string modified = modified_of(after);
        // The write must renew the timestamp. Its value cannot be known beforehand, so it is
        // checked for change and form here and then put into the expected text.
        EXPECT_NE(modified, modified_of(before));
        EXPECT_TRUE(util::parse_rfc3339(modified)) << modified;
        std::string expected = read_file(kFixtures / (std::string(c.file) + ".expected"));
        const std::size_t at = expected.find("<modified>");
        ASSERT_NE(at, std::string::npos);
        // 10 is the length of the `<modified>` placeholder. With the real time in its place, the
        // rest of the file can be compared byte for byte.
        expected.replace(at, 10, modified);
        EXPECT_EQ(after, expected);
    }
}

TEST_F(MemoryBootstrap, SendsTheExcerptToEitherProvider) {
    // 3001 characters of two and three bytes: the excerpt is the first 3000, cut by character.
    std::string body;
    // Each turn adds two characters in five bytes, so the excerpt has 3000 characters in 7500
    // bytes. A limit counted in bytes would stop after 1200 characters.
    for (int i = 0; i < 1500; ++i) body += "\u017c\u20ac";
    const std::string excerpt = body;
    body += "\u00e9 and the rest";
    const fs::path path = root_ / "long.md";
    write_file(path, "---\nid: doc_dddddddddddd\ntitle: Long\n---\n" + body);

    // The expected prompts are rendered from the same registry, so rewording a template does not
    // break the test; what is tested is the excerpt put into it.
    const Json data = {{"content", excerpt}};
    auto system = app_.prompts().render(prompts::PromptId::BootstrapMemory, data);
    auto user = app_.prompts().render_user(prompts::PromptId::BootstrapMemory, data);
    // The user prompt is an optional inside a result, hence the second check here and the double
    // dereference below.
    ASSERT_TRUE(system && user && *user);
    // Makes sure the template really holds the excerpt and ends it with a newline; a character too
    // many in the request would then show up as a difference.
    ASSERT_NE(user->value().find(excerpt + "\n"), std::string::npos);

    app_.script_local(0, local_reply(R"({"type":"notes"})"));
    auto r = bootstrap(path);
    ASSERT_TRUE(r.ok) << r.value;
    const Json local = app_.local_request(0);
    ASSERT_EQ(local["messages"].size(), 2u) << local;
    EXPECT_EQ(local["messages"][0]["role"], "system");
    EXPECT_EQ(local["messages"][0]["content"], *system);
    EXPECT_EQ(local["messages"][1]["role"], "user");
    EXPECT_EQ(local["messages"][1]["content"], **user);
    EXPECT_EQ(local["max_tokens"], 300);
    // A tolerance is needed because 0.1 held as a float is not the same number once widened to a
    // double.
    EXPECT_NEAR(local["temperature"].get<double>(), 0.1, 1e-6);
    EXPECT_FALSE(local.contains("grammar"));

    // The request the cloud path should have made, put through the proxy's own body builder, so
    // the whole body is compared and not a few chosen fields.
    providers::CompletionRequest expected;
    expected.messages.push_back({"user", **user, {}});
    expected.base.system = *system;
    expected.base.model_mode = "fast";
    expected.base.max_tokens = 300;
    expected.base.temperature = 0.1f;
    expected.base.workload_kind = providers::WorkloadKind::BatchTransform;
    app_.queue_cloud(R"({"type":"notes"})");
    // The same file is used again. The first run changed its front matter, but the excerpt comes
    // from the body, so the expected prompt is unchanged.
    r = bootstrap(path, "Cloud", "cloud-token-1");
    ASSERT_TRUE(r.ok) << r.value;
    const auto bodies = app_.cloud_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], providers::cloud_proxy::serialize_body(
                             providers::cloud_proxy::build_complete_body(expected)));
    // Request 0 was the local run above; a second one would mean the cloud call had also gone to
    // the local model.
    EXPECT_FALSE(app_.local_requested(1));
}

TEST_F(MemoryBootstrap, ADocumentWithoutFrontMatterGetsABlockTitledAfterTheFile) {
    const fs::path path = root_ / "Meeting notes.md";
    const std::string body = "We met on Monday.\n\nNext steps follow.\n";
    write_file(path, body);
    app_.script_local(
        0, local_reply(R"({"type":"meeting_notes","language":"en","summary":"A meeting."})"));
    const auto r = bootstrap(path);
    ASSERT_TRUE(r.ok) << r.value;
    const std::string after = read_file(path);
    auto parsed = filesystem::frontmatter::parse_frontmatter(after);
    ASSERT_TRUE(parsed) << after;
    const auto& record = parsed->first;
    // The title is the file name without its extension, with the space and the capital kept.
    EXPECT_EQ(record.title, std::optional<std::string>("Meeting notes"));
    EXPECT_TRUE(filesystem::frontmatter::is_remintable_id(record.id)) << record.id;
    EXPECT_EQ(record.summary, std::optional<std::string>("A meeting."));
    ASSERT_TRUE(record.tavvel) << after;
    // The reply gave no tone or constraints, and the stored block leaves them out instead of
    // writing nulls. Its keys use underscores, unlike the `documentType` of the command's answer.
    EXPECT_EQ(util::yaml::emit(*record.tavvel), "document_type: meeting_notes\nlanguage: en\n");
    // The body follows the closing line after one blank line, with nothing in it changed.
    EXPECT_TRUE(after.ends_with("---\n\n" + body)) << after;
}

// The cases share one path and one app, and each rewrites the file first. After the call the file
// must equal what was written, whether the failure came before the model was asked or after it
// answered.
TEST_F(MemoryBootstrap, FailuresLeaveTheFileAsItWas) {
    const std::string sound = "---\nid: doc_eeeeeeeeeeee\ntitle: T\n---\n\nSome text.\n";
    const fs::path outside = app_.base() / "outside.md";
    // Blank is meant broadly: the empty-document cases hold spaces, a tab, newlines and the wide
    // space U+3000, and front matter alone does not count as text.
    const struct {
        const char* label;
        std::string file;   // the document's text
        std::string reply;  // empty: no request is to reach the server
        std::string provider;
        std::string message;  // the whole message, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {"prose", sound, local_reply("This is a contract."), "Local",
         "Invalid classification response: Invalid JSON: ", true},
        {"a server error", sound, "500", "Local",
         "Classification failed: The local model failed while it answered (500", true},
        {"a blank body under front matter", "---\nid: doc_ffffffffffff\n---\n \n\t\n", "", "Local",
         "Document is empty", false},
        {"a blank file", "  \n\u3000\n", "", "Local", "Document is empty", false},
        {"cloud without a token", sound, "", "Cloud", "Cloud mode requires authentication token",
         false},
        {"front matter that does not read", "---\ntitle: [open\n---\nText.\n",
         local_reply(R"({"type":"notes"})"), "Local",
         "The document's properties could not be read. Fix them in another editor first.", false},
    };
    // Goes up just when a reply is scripted, so after each case it is the number of the first
    // request that nobody expected.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = root_ / "doc.md";
        write_file(path, c.file);
        // Here "500" is a marker, not a reply: the status file makes the server answer this
        // request with that status. It must be written before `n` moves on, so that both carry the
        // same number.
        if (c.reply == "500") {
            write_file(app_.base() / "script" / ("status-" + std::to_string(n)), "500");
            app_.script_local(n++, R"({"error":"boom"})");
        } else if (!c.reply.empty()) {
            app_.script_local(n++, c.reply);
        }
        const auto r = bootstrap(path, c.provider);
        EXPECT_FALSE(r.ok) << r.value;
        const std::string message = r.value.get<std::string>();
        // Messages that end in details from the parser or the server are compared by their start;
        // rfind at position 0 does that without searching further.
        if (c.prefix)
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        else
            EXPECT_EQ(message, c.message);
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_EQ(app_.local_requested(n), false) << "a request the case did not script";
    }
    // Covers the cloud case: without a token nothing was sent to the proxy either.
    EXPECT_TRUE(app_.cloud_bodies().empty());

    // Outside every root and never opened: refused before it is read.
    write_file(outside, sound);
    // The text is the sound one and nothing is scripted, so the refusal must come from the path
    // alone, before a model is asked.
    const auto r = bootstrap(outside);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value,
              "Refusing to write to a path outside the workspace or a file you opened. "
              "To keep your changes, use Save As.");
    EXPECT_EQ(read_file(outside), sound);
    EXPECT_FALSE(app_.local_requested(n));
}

TEST_F(MemoryBootstrap, ALateAnswerIsDroppedAndTheFileKept) {
    const fs::path path = root_ / "slow.md";
    const std::string text = "---\nid: doc_gggggggggggg\n---\n\nSlow.\n";
    write_file(path, text);
    // 50 milliseconds against a reply held back for 10,000 leaves a wide margin, so the timeout
    // comes first even on a slow machine.
    hooks_->timeout = std::chrono::milliseconds(50);
    app_.script_local(0, local_reply(R"({"type":"notes"})"), 10'000);
    const auto r = bootstrap(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Classification timed out");
    // The abandoned call is told to stop; once the engine holds no request, nothing was
    // written after the answer came or the call ended.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait is bounded, so a call that does not stop fails the check below instead of hanging
    // the test.
    while (app_.chat().in_flight() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(app_.chat().in_flight(), 0u);
    EXPECT_EQ(read_file(path), text);
}

TEST_F(MemoryBootstrap, AChangeOnDiskBeforeTheWriteSurvives) {
    const fs::path path = root_ / "edited.md";
    write_file(path, "---\nid: doc_hhhhhhhhhhhh\n---\n\nFirst.\n");
    const std::string newer = "---\nid: doc_hhhhhhhhhhhh\n---\n\nThe user's newer text.\n";
    // Plays the user who saves while the model is answering: the hook replaces the file after the
    // command has read it. The write must then notice the newer text and give up.
    hooks_->before_write = [&](const fs::path& p) { write_file(p, newer); };
    app_.script_local(0, local_reply(R"({"type":"notes"})"));
    const auto r = bootstrap(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "File " + path.string() +
                           " changed on disk during frontmatter update; aborted to avoid "
                           "clobbering the newer write");
    // The newer text must be there unchanged, without a memory block merged into it.
    EXPECT_EQ(read_file(path), newer);
}

}  // namespace
