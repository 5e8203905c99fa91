#include "services/chat/search_consent.hpp"

#include <algorithm>

#include "util/ids.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::chat::search_consent {

std::string SearchConsents::issue(std::string_view document_id) {
    std::string token = util::random_hex(kTokenDigits);
    util::MutexLock lock(mutex_);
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
        token = std::move(it->token);
        pending_.erase(it);
    }
    if (!presented || presented->size() != token.size()) return false;
    // Every byte compared: how long a wrong token took says nothing of the right one.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>((*presented)[i] ^ token[i]);
    return differ == 0;
}

}  // namespace tavvel_lib::services::chat::search_consent
