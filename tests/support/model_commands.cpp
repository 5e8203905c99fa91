/*
 * Sets up a headless app whose model commands reach a scripted local engine or a mock cloud
 * server. The constructor builds the app's state on a temporary folder and hands it to the app,
 * keeping its own pointers so that tests and commands work on the same objects. Local replies pass
 * through files in the script folder, cloud replies through a queue in memory. Tests therefore
 * script or queue a reply before the call that needs it.
 */
#include "support/model_commands.hpp"

#include <gtest/gtest.h>

#include "cancellation/cancel_registry.hpp"
#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "support/fake_engine.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace ls = engine::llama_server;

// The result is text ready for script_local(). The usage is fixed at 7 prompt and 3 completion
// tokens whatever the content, so tests can expect those numbers.
std::string local_reply(const std::string& content, const std::string& finish) {
    return Json{{"choices",
                 Json::array({Json{{"index", 0},
                                   {"message", Json{{"role", "assistant"}, {"content", content}}},
                                   {"finish_reason", finish}}})},
                {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
        .dump();
}

// Each initializer uses the one before it: the canonical temporary path gives base_, which gives
// script_ and the app's folders. The declaration order in the class must stay the same.
ModelCommandApp::ModelCommandApp()
    : base_(fs::canonical(tmp_.path())),
      script_(base_ / "script"),
      headless_(shell::Folders::under(base_ / "app"), program_dispatch()) {
    log::set_quiet(true);
    auto& app = headless_.app();
    const fs::path data = app.folders().app_data;
    config_ = std::make_shared<filesystem::TavvelConfig>(data);
    fs::create_directories(script_);
    EXPECT_TRUE(config_->ensure_app_data());
    auto opened = database::Database::open(config_->db_path());
    EXPECT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    auto record = sample_record("tiny", "Q4_K_M");
    record.context_length = 4096;
    install_model(data / "models", record, "not a header", 1 << 20);
    // The engine options get the same folder that script_local() writes to and local_request()
    // reads from.
    chat_ = std::make_shared<ls::ChatEngineHandle>(app, fake_chat_engine_options(script_));
    auto tavvels = tavvels::registry::TavvelRegistry::with_playbook_availability(*config_, true);
    EXPECT_TRUE(tavvels) << tavvels.error().message();
    tavvels_ = *tavvels;
    auto prompts = prompts::PromptRegistry::create(data / "prompts.yaml");
    EXPECT_TRUE(prompts) << prompts.error().message();
    prompts_ = *prompts;

    app.manage<ls::ChatEngineHandle>(chat_);
    app.manage<database::Database>(db_);
    app.manage<filesystem::TavvelConfig>(config_);
    app.manage<tavvels::registry::TavvelRegistry>(tavvels_);
    app.manage<prompts::PromptRegistry>(prompts_);
    app.manage<filesystem::write_guard::WriteGuard>(
        std::make_shared<filesystem::write_guard::WriteGuard>());
    app.manage_new<cancellation::CancelRegistry>();
    // The mock is a member, so it already listens when the body runs, and its port and CA file can
    // go into the settings.
    app.manage<providers::CloudSettings>(std::make_shared<providers::CloudSettings>(
        providers::CloudSettings{cloud_.base_url(), cloud_.ca_file().string()}));
    // Replies leave the queue in the order they were queued; with an empty queue the body is
    // empty. The reply is taken before the gate is called, so one queued while the gate holds goes
    // to the next completion.
    cloud_.route(std::string(providers::cloud_proxy::kCompletionPath),
                 [this](const httplib::Request& req, httplib::Response& res) {
                     std::string text;
                     std::function<void()> gate;
                     {
                         std::lock_guard lock(mutex_);
                         cloud_bodies_.push_back(req.body);
                         if (!cloud_replies_.empty()) {
                             text = cloud_replies_.front();
                             cloud_replies_.erase(cloud_replies_.begin());
                         }
                         gate = cloud_gate_;
                     }
                     // Called without the lock, so a test can read cloud_bodies() or queue more
                     // replies while this answer is held.
                     if (gate) gate();
                     res.set_content(text, "application/json");
                 });
}

// The app was given this handle too, so dropping chat_ alone need not end the engine. Shutting it
// down here comes before any member, the temporary folder included, is destroyed.
ModelCommandApp::~ModelCommandApp() { chat_->shutdown(); }

shell::Response ModelCommandApp::call(const std::string& name, const Json& args) {
    return headless_.invoke(name, args);
}

// For example, n = 0 with a delay of 50 writes "reply-0" with the body and "delay-0" with the text
// 50. Without a delay no delay file is written.
void ModelCommandApp::script_local(int n, const std::string& body, int delay_ms) {
    const std::string id = std::to_string(n);
    write_file(script_ / ("reply-" + id), body);
    if (delay_ms > 0) write_file(script_ / ("delay-" + id), std::to_string(delay_ms));
}

bool ModelCommandApp::local_requested(int n) const {
    return fs::exists(script_ / ("request-" + std::to_string(n) + ".json"));
}

// Null means either that no request file exists or that its text did not parse; only the second
// also fails the running test.
Json ModelCommandApp::local_request(int n) const {
    if (!local_requested(n)) return Json();
    auto body =
        util::json::parse_strict(read_file(script_ / ("request-" + std::to_string(n) + ".json")));
    EXPECT_TRUE(body) << n;
    return body ? *body : Json();
}

void ModelCommandApp::queue_cloud(const std::string& text, const std::string& stop_reason) {
    const Json reply = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                        {"model", "cloud-m"},
                        {"stop_reason", stop_reason},
                        {"usage", Json{{"input_tokens", 4}, {"output_tokens", 2}}}};
    std::lock_guard lock(mutex_);
    cloud_replies_.push_back(reply.dump());
}

// Replaces the gate for completions that have not yet copied it; an empty function removes it.
void ModelCommandApp::gate_cloud(std::function<void()> gate) {
    std::lock_guard lock(mutex_);
    cloud_gate_ = std::move(gate);
}

std::vector<std::string> ModelCommandApp::cloud_bodies() const {
    std::lock_guard lock(mutex_);
    return cloud_bodies_;
}

}  // namespace tavvel_test
