#pragma once
// The run's provider with every successful call entered in the request cost log, so that a
// document's cost counts its batch runs too. The reason names the tavvel that ran.

#include <memory>
#include <string>

#include "providers/provider.hpp"
#include "providers/provider_type.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::services::execution {

inline constexpr std::string_view kBatchRoutingReason = "tavvel batch ";

class CostedProvider final : public providers::LLMProvider {
  public:
    CostedProvider(std::shared_ptr<providers::LLMProvider> inner, providers::ProviderType kind,
                   std::shared_ptr<const database::Database> db, std::string document_id,
                   std::string tavvel_id)
        : inner_(std::move(inner)),
          kind_(kind),
          db_(std::move(db)),
          document_id_(std::move(document_id)),
          tavvel_id_(std::move(tavvel_id)) {}

    std::string_view name() const override { return inner_->name(); }
    Result<providers::CompletionResponse> complete(providers::CompletionRequest request) override;
    Result<providers::ChatResponse> chat(providers::ChatRequest request) override {
        return inner_->chat(std::move(request));
    }
    Result<providers::EmbeddingResponse> embed(providers::EmbeddingRequest request) override {
        return inner_->embed(std::move(request));
    }
    std::string default_chat_model() const override { return inner_->default_chat_model(); }

  private:
    std::shared_ptr<providers::LLMProvider> inner_;
    providers::ProviderType kind_;
    std::shared_ptr<const database::Database> db_;
    std::string document_id_;
    std::string tavvel_id_;
};

}  // namespace tavvel_lib::services::execution
