/*
 * Forwards a completion to the wrapped provider and, when it succeeds, logs its usage under the
 * document and the tavvel before handing the response back.
 */
#include "services/execution/costed_provider.hpp"

#include "database/database.hpp"
#include "providers/cost_log.hpp"

namespace tavvel_lib::services::execution {

Result<providers::CompletionResponse> CostedProvider::complete(
    providers::CompletionRequest request) {
    // The model and the message count are taken now because the request is moved into the inner
    // call and cannot be read afterwards.
    const std::optional<std::string> request_model = request.base.model;
    const uint64_t messages = request.messages.size();
    auto response = inner_->complete(std::move(request));
    if (!response) return response;
    namespace cost = providers::cost_log;
    cost::CostLogEntry entry;
    entry.document_id = document_id_;
    entry.provider = kind_;
    entry.model =
        cost::model_label_for_log(response->model, request_model, inner_->default_chat_model());
    entry.usage = response->usage;
    entry.messages_total = messages;
    entry.routing_reason = std::string(kBatchRoutingReason) + tavvel_id_;
    cost::log_request_cost(db_.get(), entry);
    return response;
}

}  // namespace tavvel_lib::services::execution
