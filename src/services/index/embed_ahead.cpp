/*
 * Collects chunk texts into requests, embeds them on one background thread and keeps the vectors
 * until a job takes them. A chunk id enters held_ in offer and stays there while its text is in
 * waiting_ or a request; run then removes it and, on success, puts the vector in ready_, where
 * take looks. mu_ guards this state and is released during provider calls, which call_mu_ puts one
 * after another. changed_ wakes both the thread and waiting jobs, so it is signalled with
 * notify_all.
 */
#include "services/index/embed_ahead.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::embed_ahead {

EmbedAhead::EmbedAhead(std::function<bool()> wanted, runtime::Duration wait_limit)
    : wanted_(std::move(wanted)), wait_limit_(wait_limit) {}

EmbedAhead::~EmbedAhead() {
    {
        util::MutexLock lock(mu_);
        ending_ = true;
        requests_.clear();
        waiting_.clear();
    }
    changed_.notify_all();
    // Joined with mu_ released, because run needs the lock to finish its request and see
    // `ending_`.
    if (thread_.joinable()) thread_.join();
}

void EmbedAhead::offer(int64_t model_id, const MakeProvider& make, std::vector<ChunkText> texts) {
    if (texts.empty()) return;
    util::UniqueMutexLock lock(mu_);
    // The second half covers the first offer after idle, which let the provider go. A failed build
    // is remembered, so later offers for that model do not repeat it.
    if (model_id != model_id_ || (!provider_ && !provider_failed_)) {
        // Another model: what waits for the old one goes first, under its provider.
        send_waiting_locked();
        model_id_ = model_id;
        provider_failed_ = false;
        // Building the provider may take time, so other calls are let in meanwhile. If one of them
        // changed the model, the check after relocking gives these texts up.
        lock.unlock();
        std::shared_ptr<EmbeddingProvider> made;
        try {
            auto built = make();
            if (built) {
                made = std::move(*built);
            } else {
                log::debug("No embeddings ahead for model {}: {}", model_id,
                           built.error().message());
            }
        } catch (const std::exception& e) {
            log::debug("No embeddings ahead for model {}: {}", model_id, e.what());
        }
        lock.lock();
        if (model_id_ != model_id) return;
        provider_ = std::move(made);
        provider_failed_ = !provider_;
    }
    // The offer is refused whole, not in part: with 2040 texts held or ready, 10 more would make
    // 2050, over 2048, and none is taken.
    if (!provider_ || held_.size() + ready_.size() + texts.size() > kMaxHeldTexts) return;
    for (auto& t : texts) {
        if (ready_.count(t.chunk_id) || !held_.insert(t.chunk_id).second) continue;
        waiting_.push_back(std::move(t));
        if (waiting_.size() == embedding_providers::kTextsPerRequest) send_waiting_locked();
    }
}

void EmbedAhead::flush() {
    util::MutexLock lock(mu_);
    send_waiting_locked();
}

void EmbedAhead::idle() {
    util::MutexLock lock(mu_);
    // Sent before the reset, since each request keeps its own share of the provider.
    send_waiting_locked();
    provider_.reset();
    provider_failed_ = false;
    model_id_ = 0;
    ready_.clear();
}

void EmbedAhead::send_waiting_locked() {
    if (waiting_.empty()) return;
    requests_.push_back({model_id_, provider_, std::move(waiting_)});
    waiting_.clear();
    // The thread starts with the first request, so an object that sends none has no thread.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // Without the thread every job asks for its own vectors.
            log::debug("No embeddings ahead: {}", e.what());
            // The ids must leave held_, or take would wait its full limit for answers that cannot
            // come.
            for (const auto& r : requests_)
                for (const auto& t : r.texts) held_.erase(t.chunk_id);
            requests_.clear();
            return;
        }
    }
    changed_.notify_all();
}

void EmbedAhead::run() {
    util::UniqueMutexLock lock(mu_);
    while (true) {
        changed_.wait(lock, [&]() REQUIRES(mu_) { return ending_ || !requests_.empty(); });
        if (ending_) return;
        Request request = std::move(requests_.front());
        requests_.pop_front();
        lock.unlock();
        std::optional<std::vector<Vector>> vectors;
        // When requests are no longer wanted, the texts still pass through the release below, just
        // without vectors.
        if (request.provider && wanted_()) {
            std::vector<std::string> texts;
            texts.reserve(request.texts.size());
            // Copied, because the original text is kept with its vector for take to compare.
            for (const auto& t : request.texts) texts.push_back(t.text);
            try {
                auto answer =
                    calling_provider([&] { return request.provider->embed_batch(texts); });
                // Vectors are matched to texts by position, so an answer of another length is not
                // used.
                if (answer && answer->size() == request.texts.size()) {
                    vectors = std::move(*answer);
                } else if (!answer) {
                    log::debug("Embedding ahead failed: {}", answer.error().message());
                }
            } catch (const std::exception& e) {
                log::debug("Embedding ahead failed: {}", e.what());
            }
        }
        lock.lock();
        for (std::size_t i = 0; i < request.texts.size(); ++i) {
            ChunkText& t = request.texts[i];
            // Done whatever the outcome, so that a job waiting in take goes on and embeds the
            // chunk itself.
            held_.erase(t.chunk_id);
            if (vectors && !ending_) {
                ready_[t.chunk_id] = {request.model_id, std::move(t.text),
                                      std::move((*vectors)[i])};
            }
        }
        changed_.notify_all();
    }
}

std::optional<std::vector<Vector>> EmbedAhead::take(int64_t model_id,
                                                    std::span<const ChunkText> batch) {
    util::UniqueMutexLock lock(mu_);
    const auto held = [&]() REQUIRES(mu_) {
        for (const auto& t : batch)
            if (held_.count(t.chunk_id)) return true;
        return false;
    };
    // Nothing under way for the batch and nothing ready: the job need not wait.
    if (!held() && ready_.empty()) return std::nullopt;
    for (const auto& t : batch) {
        // A chunk still in waiting_ belongs to no request yet. Without sending the partly filled
        // request now, the wait below could run to its limit.
        const bool waiting = std::any_of(waiting_.begin(), waiting_.end(), [&](const ChunkText& w) {
            return w.chunk_id == t.chunk_id;
        });
        if (waiting) {
            send_waiting_locked();
            break;
        }
    }
    if (!changed_.wait_for(lock, wait_limit_, [&]() REQUIRES(mu_) { return !held(); }))
        return std::nullopt;
    std::vector<Vector> out;
    out.reserve(batch.size());
    for (const auto& t : batch) {
        const auto it = ready_.find(t.chunk_id);
        // One missing or different entry refuses the whole batch. Vectors are therefore copied out
        // and erased only after the last check, which leaves ready_ as it was on a refusal.
        if (it == ready_.end() || it->second.model_id != model_id || it->second.text != t.text)
            return std::nullopt;
        out.push_back(it->second.vector);
    }
    for (const auto& t : batch) ready_.erase(t.chunk_id);
    return out;
}

}  // namespace tavvel_lib::services::embed_ahead
