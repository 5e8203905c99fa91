// Template generation and the memory bootstrap on the local engine against the real
// llama-server with a tiny model. Its words are random, so these check the wiring and the
// cleaning, not the text: a template comes back made to use the content token, and a random
// classification answer is refused with the file left as it was.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cancellation/cancel_registry.hpp"
#include "commands/document_details.hpp"
#include "commands/tavvel_generation.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "tavvels/registry.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
using tavvel_lib::Json;

class AuthoringPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVVEL_REQUIRE_LLAMA_SERVER();
        tavvel_lib::log::set_quiet(true);
        auto& app = headless.app();
        auto installed = install_tiny_chat_model(app.folders().app_data, 4096);
        ASSERT_TRUE(installed) << installed.error().message();
        ASSERT_TRUE(config->ensure_app_data());
        fs::create_directories(root);
        tavvel_lib::filesystem::UserConfig user;
        user.workspaces.roots.push_back({root.string(), true});
        ASSERT_TRUE(config->save_user_config(user));
        auto db = tavvel_lib::database::Database::open(config->db_path());
        ASSERT_TRUE(db) << db.error().message();
        auto prompts =
            tavvel_lib::prompts::PromptRegistry::create(config->app_data() / "prompts.yaml");
        ASSERT_TRUE(prompts) << prompts.error().message();
        // One thread: a server spinning on every core of a shared machine crawls, and the two
        // commands run whole replies (hundreds of tokens) under the product's own limits.
        ls::ChatEngineOptions options;
        options.threads = 1;
        engine = std::make_shared<ls::ChatEngineHandle>(app, std::move(options));
        app.manage<ls::ChatEngineHandle>(engine);
        app.manage<tavvel_lib::database::Database>(*db);
        app.manage<tavvel_lib::prompts::PromptRegistry>(*prompts);
        app.manage<tavvel_lib::filesystem::TavvelConfig>(config);
        app.manage_new<tavvel_lib::filesystem::write_guard::WriteGuard>();
        app.manage_new<tavvel_lib::cancellation::CancelRegistry>();
    }
    void TearDown() override {
        if (engine) engine->shutdown();
    }

    TempDir tmp{"tavvel-authoring-peer"};
    fs::path root = fs::canonical(tmp.path()) / "ws";
    tavvel_lib::shell::HeadlessApp headless{tavvel_lib::shell::Folders::under(tmp.path() / "app"),
                                            program_dispatch()};
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config =
        std::make_shared<tavvel_lib::filesystem::TavvelConfig>(headless.app().folders().app_data);
    std::shared_ptr<ls::ChatEngineHandle> engine;
};

TEST_F(AuthoringPeer, TheServerTakesTheGenerationRequestAndTheReplyIsCleaned) {
    const Json args = {{"provider", "Local"},
                       {"description", "Summarize the document in three bullet points."},
                       {"outputType", "text"},
                       {"outputContract", ""},
                       {"variables", Json::array()},
                       {"contextTokens", Json::array({"document.title"})}};
    const auto r = headless.invoke("generate_tavvel_template", args, {}, std::chrono::seconds(300));
    ASSERT_TRUE(r.value.is_string()) << r.value;
    const std::string text = r.value.get<std::string>();
    if (r.ok) {
        // Random words rarely hold the token: the block is then appended.
        EXPECT_TRUE(tavvel_lib::commands::tavvel_generation::has_content_token(text)) << text;
    } else {
        // The random model seldom stops before 2048 tokens, and the server's reply parser may
        // refuse its words; a request the server rejects (4xx) is a fault of ours.
        const bool ours = text ==
                              "The generated Tavvel was cut off at the length limit. Try "
                              "again." ||
                          text == "The model returned an empty template." ||
                          (text.starts_with("Template generation failed: The local model ") &&
                           text.find(" (5") != std::string::npos);
        EXPECT_TRUE(ours) << text;
    }
    EXPECT_EQ(engine->in_flight(), 0u);
}

TEST_F(AuthoringPeer, ARandomClassificationIsRefusedAndTheFileKept) {
    const fs::path path = root / "contract.md";
    const std::string text =
        "---\nid: doc_aaaaaaaaaaaa\ntitle: Lease\n---\n\nThe tenant pays the rent monthly.\n";
    write_file(path, text);
    // The first request also starts the server, which a busy machine makes slow.
    auto hooks = std::make_shared<tavvel_lib::commands::document_details::BootstrapMemoryHooks>();
    hooks->timeout = std::chrono::minutes(4);
    headless.app().manage(hooks);
    const Json args = {{"path", path.string()}, {"provider", "Local"}};
    const auto r =
        headless.invoke("bootstrap_document_memory", args, {}, std::chrono::seconds(300));
    ASSERT_FALSE(r.ok) << r.value;
    // Random words are no JSON object; now and then the server's reply parser refuses them
    // first (a 5xx), which the command reports as a failed classification.
    const std::string message = r.value.get<std::string>();
    EXPECT_TRUE(message.starts_with("Invalid classification response: Invalid JSON: ") ||
                (message.starts_with("Classification failed: The local model ") &&
                 message.find(" (5") != std::string::npos))
        << message;
    EXPECT_EQ(read_file(path), text);
}

}  // namespace
}  // namespace tavvel_test
