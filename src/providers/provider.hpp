#pragma once
// The one interface every language-model call goes through, so that no caller knows whether
// the model runs on the local inference server or behind the cloud service. Calls block
// until the answer is complete (there is no streaming); callers run them on the blocking pool.

#include <string>
#include <string_view>

#include "providers/records.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers {

class LLMProvider {
  public:
    virtual ~LLMProvider() = default;

    // "llamacpp" for the local provider, "cloud" for the cloud provider.
    virtual std::string_view name() const = 0;
    virtual Result<CompletionResponse> complete(CompletionRequest request) = 0;
    virtual Result<ChatResponse> chat(ChatRequest request) = 0;
    // chat() of a request the caller keeps for its next call: a provider that only reads the
    // request answers it without a copy.
    virtual Result<ChatResponse> chat_borrowed(const ChatRequest& request) { return chat(request); }
    virtual Result<EmbeddingResponse> embed(EmbeddingRequest request) = 0;
    virtual std::string default_chat_model() const = 0;
    // Whether tools may be offered to this model; yes unless a provider knows better.
    virtual Result<bool> supports_tools(const std::string& model_id) {
        (void)model_id;
        return true;
    }
};

}  // namespace tavvel_lib::providers
