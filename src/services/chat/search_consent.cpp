/*
 * Keeps one-time tokens per document and decides whether a chat request may search other
 * documents. A token from issue is removed by the next redeem, right or wrong, and decide also
 * requires the message to have the form of an allowing answer.
 */
#include "services/chat/search_consent.hpp"

#include <algorithm>

#include "text/trim.hpp"
#include "util/ids.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::chat::search_consent {

std::string SearchConsents::issue(std::string_view document_id) {
    std::string token = util::random_hex(kTokenDigits);
    util::MutexLock lock(mutex_);
    // Done before the size check, so a document that asks again at the limit of 64 replaces its
    // own entry and pushes out no other; appending then keeps the oldest first.
    std::erase_if(pending_, [&](const Pending& p) { return p.document_id == document_id; });
    if (pending_.size() >= kMaxPendingConsents) pending_.erase(pending_.begin());
    pending_.push_back({std::string(document_id), token});
    return token;
}

bool SearchConsents::redeem(std::string_view document_id,
                            std::optional<std::string_view> presented) {
    std::string token;
    {
        util::MutexLock lock(mutex_);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
            return p.document_id == document_id;
        });
        if (it == pending_.end()) return false;
        // Moved out so that the comparison runs without the lock.
        token = std::move(it->token);
        pending_.erase(it);
    }
    // Equal sizes keep the index below within both strings.
    if (!presented || presented->size() != token.size()) return false;
    // Every byte compared: how long a wrong token took says nothing of the right one.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>((*presented)[i] ^ token[i]);
    return differ == 0;
}

bool message_grants_workspace_search(std::string_view message) {
    const std::string_view text = text::trim_space(message);
    if (!text.starts_with("User answered:")) return false;
    // The outer trim has removed trailing line breaks, so this finds the start of the last line
    // with text.
    const std::size_t lf = text.rfind('\n');
    if (lf == std::string_view::npos) return false;
    return text::trim_space(text.substr(lf + 1)) == kConsentAllowLine;
}

bool decide(SearchConsents& consents, std::string_view document_id,
            std::optional<std::string_view> presented, std::string_view message) {
    // Redeemed first: a consent serves one request, whether this one answers it or not.
    const bool answered = consents.redeem(document_id, presented);
    return answered && message_grants_workspace_search(message);
}

}  // namespace tavvel_lib::services::chat::search_consent
