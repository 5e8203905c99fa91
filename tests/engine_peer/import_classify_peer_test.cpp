// classify_imported_document with the cloud proxy mock relaying each completion to the real
// llama-server on the tiny chat model and answering its text. The wait for the model is
// lengthened so that a busy machine cannot make it time out. The tiny model's words are random and
// never a JSON object, so the command succeeds and leaves the document as it was: this checks the
// wiring, not the words.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/convert.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/llama_server.hpp"
#include "support/mock_hub.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "util/json.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;

struct Relayed {
    long status = 0;
    std::string text;
    int asked_tokens = 0;
    Json sent;         // what the mock sent on to the server
    std::string body;  // the server's reply
};

TEST(ImportClassifyPeer, TheProxyRelaysTheModelsTextAndGibberishChangesNothing) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    TempDir tmp("tavvel-classify-peer");
    auto model = try_write_tiny_llama_model(tmp.path());
    ASSERT_TRUE(model) << model.error().full_message();
    LlamaServerOptions options;
    options.model = *model;
    options.context_size = 2048;
    auto started = LlamaServer::start(options);
    ASSERT_TRUE(started) << started.error().full_message();
    std::unique_ptr<LlamaServer> server = std::move(*started);

    std::mutex mutex;
    std::vector<Relayed> relayed;
    MockHub cloud;
    cloud.route(std::string(tavvel_lib::providers::cloud_proxy::kCompletionPath),
                [&](const httplib::Request& req, httplib::Response& res) {
                    Relayed one;
                    const Json body = Json::parse(req.body);
                    one.asked_tokens = body["max_tokens"].get<int>();
                    Json messages = Json::array();
                    if (body.contains("system"))
                        messages.push_back({{"role", "system"}, {"content", body["system"]}});
                    for (const Json& m : body["messages"]) messages.push_back(m);
                    // The server's own template makes the prompt. The tiny model's longer
                    // runs of random words trip the server's own reading of its output, so
                    // the relay asks for a few tokens of the 300 the request allows.
                    auto templated =
                        server->post_json("/apply-template", Json{{"messages", messages}}.dump());
                    if (templated && templated->status == 200) {
                        one.sent = {{"prompt", Json::parse(templated->body).value("prompt", "")},
                                    {"n_predict", std::min(body["max_tokens"].get<int>(), 12)},
                                    {"seed", 7}};
                        auto reply = server->post_json("/completion", one.sent.dump());
                        if (reply) {
                            one.status = reply->status;
                            one.body = reply->body;
                            const Json answer = Json::parse(reply->body, nullptr, false);
                            if (answer.is_object()) one.text = answer.value("content", "");
                        }
                    }
                    const Json out = {
                        {"content", Json::array({Json{{"type", "text"}, {"text", one.text}}})},
                        {"model", "tiny"},
                        {"stop_reason", "end_turn"}};
                    {
                        std::lock_guard lock(mutex);
                        relayed.push_back(std::move(one));
                    }
                    res.set_content(out.dump(), "application/json");
                });

    namespace lib = tavvel_lib;
    lib::shell::HeadlessApp headless(lib::shell::Folders::under(tmp.path() / "app"),
                                     program_dispatch());
    auto& app = headless.app();
    auto config = std::make_shared<lib::filesystem::TavvelConfig>(app.folders().app_data);
    ASSERT_TRUE(config->ensure_app_data());
    const fs::path root = fs::canonical(tmp.path()) / "ws";
    fs::create_directories(root);
    lib::filesystem::UserConfig user;
    user.workspaces.roots.push_back({root.string(), true});
    ASSERT_TRUE(config->save_user_config(user));
    auto prompts = lib::prompts::PromptRegistry::create(app.folders().app_data / "prompts.yaml");
    ASSERT_TRUE(prompts) << prompts.error().message();
    auto hooks = std::make_shared<lib::commands::convert::ClassifyHooks>();
    hooks->timeout = std::chrono::seconds(120);
    app.manage<lib::filesystem::TavvelConfig>(config);
    app.manage<lib::filesystem::write_guard::WriteGuard>(
        std::make_shared<lib::filesystem::write_guard::WriteGuard>());
    app.manage<lib::prompts::PromptRegistry>(*prompts);
    app.manage<lib::commands::convert::ClassifyHooks>(hooks);
    app.manage<lib::providers::CloudSettings>(std::make_shared<lib::providers::CloudSettings>(
        lib::providers::CloudSettings{cloud.base_url(), cloud.ca_file().string()}));

    const fs::path path = root / "lease.md";
    const std::string text =
        "---\nid: doc_0123456789ab\ntitle: Lease\nsource: import\nsource_file: lease.docx\n---\n\n"
        "The landlord lets the flat to the tenant for two years.\n";
    write_file(path, text);
    const auto r = headless.invoke("classify_imported_document",
                                   Json{{"path", path.string()}, {"authToken", "t-1"}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(read_file(path), text);

    std::lock_guard lock(mutex);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].status, 200) << server->log_tail(1500);
    EXPECT_EQ(relayed[0].asked_tokens, 300);
    // The system prompt and the user's message, each in the template's form.
    const std::string prompt = relayed[0].sent["prompt"];
    EXPECT_TRUE(prompt.starts_with("<|system|>\nYou classify documents.")) << prompt;
    EXPECT_NE(prompt.find("<|user|>\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("The landlord lets the flat"), std::string::npos) << prompt;
    EXPECT_FALSE(relayed[0].text.empty()) << relayed[0].body;
}

}  // namespace
}  // namespace tavvel_test
