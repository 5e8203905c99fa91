// `remediate_fragment` on the local engine against the real llama-server with the tiny chat
// model. Its words are random, so this checks the wiring, not the text: the answer is one to
// three suggestions, one of the command's refusals or the local provider's own error (the
// server refuses random words its chat template cannot read; the 2048 tokens asked for can
// outlast the provider's time limit on a busy machine), and no request is left in flight.

#include <filesystem>
#include <memory>
#include <set>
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
namespace rm = tavvel_lib::commands::remediation;
using tavvel_lib::Json;

TEST(RemediationPeer, TheTinyModelsAnswerIsSuggestionsOrARefusal) {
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
    auto engine = std::make_shared<ls::ChatEngineHandle>(app);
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
    if (r.ok) {
        ASSERT_TRUE(r.value.is_array()) << r.value;
        EXPECT_GE(r.value.size(), 1u);
        EXPECT_LE(r.value.size(), 3u);
        for (const Json& v : r.value) {
            EXPECT_TRUE(v["text"].is_string() && v["rationale"].is_string()) << v;
        }
    } else {
        const std::set<std::string> refusals = {std::string(rm::kInvalidReply),
                                                std::string(rm::kNoUsableReply),
                                                std::string(rm::kCutOff)};
        const std::string text = r.value.get<std::string>();
        const bool provider_error = text.starts_with("local engine error") ||
                                    text.starts_with("The local model did not respond within");
        EXPECT_TRUE(refusals.count(text) || provider_error) << r.value;
    }
    EXPECT_EQ(engine->in_flight(), 0u);
    engine->shutdown();
}

}  // namespace
}  // namespace tavvel_test
