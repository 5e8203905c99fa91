#pragma once
// A chat model for tests of the agent turn: it answers each `chat` call with the next reply or
// error of its script, keeps every request it was sent, and can hold one call until the test
// lets it go, so a test can act while the call is in progress.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider.hpp"
#include "util/json.hpp"

namespace tavvel_test {

class ScriptedChatProvider : public tavvel_lib::providers::LLMProvider {
  public:
    using ChatRequest = tavvel_lib::providers::ChatRequest;
    using ChatResponse = tavvel_lib::providers::ChatResponse;
    using Block = tavvel_lib::providers::MessageContent;
    using Step = tavvel_lib::Result<ChatResponse>;

    explicit ScriptedChatProvider(std::string name = "scripted") : name_(std::move(name)) {}

    // --- The script ---
    void push(Step step) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(step));
    }
    // An answer of these blocks with this stop reason.
    static Step answer(std::vector<Block> blocks, std::optional<std::string> stop = "end_turn",
                       std::string model = "scripted-model") {
        ChatResponse r;
        r.content = std::move(blocks);
        r.model = std::move(model);
        r.stop_reason = std::move(stop);
        r.usage = tavvel_lib::providers::Usage{100, 20, std::nullopt, std::nullopt};
        return r;
    }
    static Step text(std::string text, std::optional<std::string> stop = "end_turn") {
        return answer({tavvel_lib::providers::content::Text{std::move(text)}}, std::move(stop));
    }
    static Block tool_use(std::string id, std::string name, tavvel_lib::Json input) {
        return tavvel_lib::providers::content::ToolUse{std::move(id), std::move(name),
                                                       std::move(input), std::nullopt};
    }
    static Step error(std::string message) { return tavvel_lib::fail(std::move(message)); }

    // Call `index` (from 0), once recorded, waits for release() before it answers (at most
    // kHoldLimit, so a broken test cannot hang the run).
    static constexpr std::chrono::seconds kHoldLimit{60};
    void hold(std::size_t index) {
        std::lock_guard lock(mutex_);
        hold_index_ = index;
    }
    // Waits until the held call has arrived; false when it did not within kHoldLimit.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHoldLimit, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    void set_supports_tools(bool yes) { supports_tools_ = yes; }

    // --- What was sent ---
    std::vector<ChatRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    // --- The provider ---
    std::string_view name() const override { return name_; }
    tavvel_lib::Result<tavvel_lib::providers::CompletionResponse> complete(
        tavvel_lib::providers::CompletionRequest) override {
        return tavvel_lib::fail("complete is not scripted");
    }
    tavvel_lib::Result<ChatResponse> chat(ChatRequest request) override {
        Step next = tavvel_lib::fail("The script has no further answer.");
        std::unique_lock lock(mutex_);
        const std::size_t index = requests_.size();
        requests_.push_back(std::move(request));
        if (!script_.empty()) {
            next = std::move(script_.front());
            script_.pop_front();
        }
        if (hold_index_ && *hold_index_ == index) {
            held_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, kHoldLimit, [&] { return released_; });
        }
        return next;
    }
    tavvel_lib::Result<tavvel_lib::providers::EmbeddingResponse> embed(
        tavvel_lib::providers::EmbeddingRequest) override {
        return tavvel_lib::fail("embed is not scripted");
    }
    std::string default_chat_model() const override { return "scripted-default"; }
    tavvel_lib::Result<bool> supports_tools(const std::string&) override { return supports_tools_; }

  private:
    std::string name_;
    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<ChatRequest> requests_;
    std::condition_variable cv_;
    std::optional<std::size_t> hold_index_;
    bool held_ = false;
    bool released_ = false;
    bool supports_tools_ = true;
};

}  // namespace tavvel_test
