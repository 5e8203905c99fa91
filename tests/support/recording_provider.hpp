#pragma once
// Model providers for tests of the batch steps: one that answers from a script and one that
// wraps a real provider; both keep every completion request they were sent.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider.hpp"

namespace tavvel_test {

class RecordingProvider : public tavvel_lib::providers::LLMProvider {
  public:
    using CompletionRequest = tavvel_lib::providers::CompletionRequest;
    using CompletionResponse = tavvel_lib::providers::CompletionResponse;

    // Answers from `script` in order; with the script used up, every call fails. With `inner`
    // set, calls go to it instead.
    explicit RecordingProvider(std::deque<tavvel_lib::Result<CompletionResponse>> script = {},
                               std::shared_ptr<LLMProvider> inner = nullptr)
        : script_(std::move(script)), inner_(std::move(inner)) {}

    static tavvel_lib::Result<CompletionResponse> answer(std::string content,
                                                         std::optional<std::string> stop = {}) {
        CompletionResponse r;
        r.content = std::move(content);
        r.model = "scripted";
        r.stop_reason = std::move(stop);
        return r;
    }

    // Called with the 0-based number of each call, before the call is answered.
    void on_call(std::function<void(std::size_t)> hook) { hook_ = std::move(hook); }

    std::string_view name() const override { return inner_ ? inner_->name() : "scripted"; }
    tavvel_lib::Result<CompletionResponse> complete(CompletionRequest request) override {
        std::size_t number = 0;
        {
            std::lock_guard lock(mutex_);
            number = requests_.size();
            requests_.push_back(request);
        }
        if (hook_) hook_(number);
        if (inner_) return inner_->complete(std::move(request));
        std::lock_guard lock(mutex_);
        if (script_.empty()) return tavvel_lib::fail("The script has no further answer.");
        auto next = std::move(script_.front());
        script_.pop_front();
        return next;
    }
    tavvel_lib::Result<tavvel_lib::providers::ChatResponse> chat(
        tavvel_lib::providers::ChatRequest) override {
        return tavvel_lib::fail("chat is not scripted");
    }
    tavvel_lib::Result<tavvel_lib::providers::EmbeddingResponse> embed(
        tavvel_lib::providers::EmbeddingRequest) override {
        return tavvel_lib::fail("embed is not scripted");
    }
    std::string default_chat_model() const override { return "scripted"; }

    std::vector<CompletionRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<tavvel_lib::Result<CompletionResponse>> script_;
    std::shared_ptr<LLMProvider> inner_;
    std::function<void(std::size_t)> hook_;
    std::vector<CompletionRequest> requests_;
};

}  // namespace tavvel_test
