// `remediate_fragment` on the local engine against the real llama-server with the tiny chat
// model, held by a grammar to one answer: three suggestions as a JSON array. The words are the
// grammar's, so this checks the wiring end to end (prompt, request, reply reading) and that no
// request is left in flight.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/remediation.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
using tavvel_lib::Json;

// The grammar has one rule with one literal, so the model has a single text it can produce. The
// test writes it to a file, has the engine pass that file to the server at spawn, invokes the
// command and compares the result with a separately written array; the two texts must change
// together. The escaping has two layers: the C++ literal turns \\\" into \", which the grammar
// reads as a plain quote, so the reply starts with [{"text":.
constexpr const char* kSuggestionsGrammar =
    "root ::= \"[{\\\"text\\\": \\\"Either party may terminate on 90 days notice.\\\", "
    "\\\"rationale\\\": \\\"Mutual.\\\"}, {\\\"text\\\": \\\"Either party may "
    "terminate for cause.\\\", \\\"rationale\\\": \\\"Fair.\\\"}, {\\\"text\\\": "
    "\\\"The Supplier may terminate on 90 days notice.\\\", \\\"rationale\\\": "
    "\\\"Notice.\\\"}]\"\n";

TEST(RemediationPeer, TheModelsSuggestionsComeBackAsTheyWereWritten) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    tavvel_lib::log::set_quiet(true);
    TempDir tmp("tavvel-remediation-peer");
    tavvel_lib::shell::HeadlessApp headless(tavvel_lib::shell::Folders::under(tmp.path() / "app"),
                                            program_dispatch());
    auto& app = headless.app();
    auto installed = install_tiny_chat_model(app.folders().app_data);
    ASSERT_TRUE(installed) << installed.error().message();
    tavvel_lib::filesystem::TavvelConfig config(tmp.path() / "data");
    ASSERT_TRUE(config.ensure_app_data());
    auto db = tavvel_lib::database::Database::open(config.db_path());
    ASSERT_TRUE(db) << db.error().message();
    auto prompts = tavvel_lib::prompts::PromptRegistry::create(tmp.path() / "prompts.yaml");
    ASSERT_TRUE(prompts) << prompts.error().message();
    const fs::path grammar = tmp.path() / "suggestions.gbnf";
    write_file(grammar, kSuggestionsGrammar);
    auto options = two_thread_chat_options();
    // The existing hook is copied before the field is overwritten, so the new one can run it first
    // and keep the settings from two_thread_chat_options.
    auto before = options.adjust_spawn;
    options.adjust_spawn = [before, grammar](tavvel_lib::engine::sidecar::SpawnRequest& r) {
        if (before) before(r);
        // The flag and its path are two separate arguments, added after those already in the
        // request.
        r.args.insert(r.args.end(), {"--grammar-file", grammar.string()});
    };
    // The handle is built only once the hook is in place, since it receives the options here.
    auto engine = std::make_shared<ls::ChatEngineHandle>(app, options);
    app.manage<ls::ChatEngineHandle>(engine);
    app.manage<tavvel_lib::database::Database>(*db);
    app.manage<tavvel_lib::prompts::PromptRegistry>(*prompts);

    const Json args = {{"provider", "Local"},
                       {"input",
                        {{"anchored_text", "The Supplier may terminate at will."},
                         {"comment", "One-sided termination."},
                         {"status", "deviation"},
                         {"category", "termination"},
                         {"severity", "high"},
                         {"preferred", "Either party on 90 days' notice."}}}};
    const auto r = headless.invoke("remediate_fragment", args, {}, std::chrono::seconds(300));
    ASSERT_TRUE(r.ok) << r.value;
    // Array equality covers the order of the suggestions as well as their fields, so a dropped,
    // reordered or trimmed suggestion fails.
    const Json want = Json::array(
        {Json{{"text", "Either party may terminate on 90 days notice."}, {"rationale", "Mutual."}},
         Json{{"text", "Either party may terminate for cause."}, {"rationale", "Fair."}},
         Json{{"text", "The Supplier may terminate on 90 days notice."},
              {"rationale", "Notice."}}});
    EXPECT_EQ(r.value, want);
    // Checked before shutdown, so a zero shows that the command itself released its request.
    EXPECT_EQ(engine->in_flight(), 0u);
    engine->shutdown();
}

}  // namespace
}  // namespace tavvel_test
