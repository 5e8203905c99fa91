#pragma once
// The journal of a batch run's model calls: each call that succeeded, kept under the run's
// execution id and the SHA-256 of the provider kind and the request as sent, one row committed
// on its own before the run reports the section. A run that crashed is run again without
// paying twice: a call whose key is found, in the run's own rows or another run's, is answered
// from its row, which the run then keeps as its own. The rows a run wrote or used of its own
// go when it answers, so a run with the same calls under way keeps its rows; rows older than a
// week go when a batch starts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/provider.hpp"
#include "providers/provider_type.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::services::execution {

// Rows older than this are left by runs that never came back.
inline constexpr int kJournalKeepDays = 7;

// The journal as one run sees it.
class BatchJournal {
  public:
    BatchJournal(std::shared_ptr<const database::Database> db, std::string execution_id)
        : db_(std::move(db)), execution_id_(std::move(execution_id)) {}

    // Lower-case hex SHA-256 of the provider kind and the request's every field as sent.
    static std::string call_key(providers::ProviderType provider,
                                const providers::CompletionRequest& request);

    struct Found {
        providers::CompletionResponse response;
        bool own = false;  // the run's own row, not another run's
    };
    // The run's own row of the call first, else any other run's.
    Result<std::optional<Found>> find(const std::string& key) const;
    Status record(const std::string& key, const providers::CompletionResponse& response) const;
    // The run's own rows of these calls.
    Status forget(const std::vector<std::string>& keys) const;
    // Every run's rows older than kJournalKeepDays.
    Status prune_stale() const;

  private:
    std::shared_ptr<const database::Database> db_;
    std::string execution_id_;
};

// The run's provider seen through the journal: a journaled call is answered from its row, any
// other is made and, when it succeeded and was not cut off, journaled before it returns. The
// journal failing never fails a call.
class JournaledProvider final : public providers::LLMProvider {
  public:
    JournaledProvider(std::shared_ptr<providers::LLMProvider> inner, providers::ProviderType kind,
                      BatchJournal journal)
        : inner_(std::move(inner)), kind_(kind), journal_(std::move(journal)) {}

    std::string_view name() const override { return inner_->name(); }
    Result<providers::CompletionResponse> complete(providers::CompletionRequest request) override;
    Result<providers::ChatResponse> chat(providers::ChatRequest request) override {
        return inner_->chat(std::move(request));
    }
    Result<providers::EmbeddingResponse> embed(providers::EmbeddingRequest request) override {
        return inner_->embed(std::move(request));
    }
    std::string default_chat_model() const override { return inner_->default_chat_model(); }

    // Drops the run's own rows of every call this provider made or answered.
    void forget_touched();

  private:
    std::shared_ptr<providers::LLMProvider> inner_;
    providers::ProviderType kind_;
    BatchJournal journal_;
    util::Mutex mutex_;
    std::set<std::string> touched_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::services::execution
