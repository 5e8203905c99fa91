#pragma once
// A headless program for the commands that ask a model once: the fake inference server
// behind the chat engine (scripted replies, recorded bodies), a mock of the cloud proxy over
// HTTPS answering queued replies, and the managed state those commands look up.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/mock_hub.hpp"
#include "support/temp_dir.hpp"
#include "tavvels/registry.hpp"
#include "util/json.hpp"

namespace tavvel_test {

// An OpenAI-shaped reply of the local server.
std::string local_reply(const std::string& content, const std::string& finish = "stop");

class ModelCommandApp {
  public:
    ModelCommandApp();
    ~ModelCommandApp();
    ModelCommandApp(const ModelCommandApp&) = delete;
    ModelCommandApp& operator=(const ModelCommandApp&) = delete;

    tavvel_lib::shell::Response call(const std::string& name, const tavvel_lib::Json& args);

    // Local request `n` (from 0) is answered with `body` (after `delay_ms`, when not 0).
    void script_local(int n, const std::string& body, int delay_ms = 0);
    // The body of local request `n` as the server received it; null when none came.
    tavvel_lib::Json local_request(int n) const;
    bool local_requested(int n) const;

    // The next cloud completion answers this text with this stop reason.
    void queue_cloud(const std::string& text, const std::string& stop_reason = "end_turn");
    std::vector<std::string> cloud_bodies() const;
    // Called by the cloud mock on each completion after its body is recorded and before it
    // answers, on the server's thread: a test holds the answer there.
    void gate_cloud(std::function<void()> gate);

    const std::filesystem::path& base() const { return base_; }
    tavvel_lib::shell::App& app() { return headless_.app(); }
    tavvel_lib::filesystem::TavvelConfig& config() { return *config_; }
    tavvel_lib::prompts::PromptRegistry& prompts() { return *prompts_; }
    tavvel_lib::tavvels::registry::TavvelRegistry& tavvels() { return *tavvels_; }
    tavvel_lib::engine::llama_server::ChatEngineHandle& chat() { return *chat_; }

  private:
    TempDir tmp_{"tavvel-model-commands"};
    std::filesystem::path base_;
    std::filesystem::path script_;
    tavvel_lib::shell::HeadlessApp headless_;
    std::shared_ptr<tavvel_lib::filesystem::TavvelConfig> config_;
    std::shared_ptr<tavvel_lib::database::Database> db_;
    std::shared_ptr<tavvel_lib::engine::llama_server::ChatEngineHandle> chat_;
    std::shared_ptr<tavvel_lib::tavvels::registry::TavvelRegistry> tavvels_;
    std::shared_ptr<tavvel_lib::prompts::PromptRegistry> prompts_;
    mutable std::mutex mutex_;
    std::vector<std::string> cloud_bodies_;
    std::vector<std::string> cloud_replies_;
    std::function<void()> cloud_gate_;
    MockHub cloud_;  // last: stopped first, while what its handler uses still stands
};

}  // namespace tavvel_test
