#pragma once
// The consent to search the other documents, as the core alone can give it: the consent
// prompt gets a one-time token that travels to the page beside the reply, never in the text
// the model sees, and comes back as a field of the user's answer. The next chat request of the
// document takes the pending token away, whether it brings it or not, so one consent grants at
// most one request.
//
// Managed state of one application (`App::state_or_new`); one lock guards the table.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::chat::search_consent {

// Documents whose consent may be pending at once; the oldest goes first beyond it.
inline constexpr std::size_t kMaxPendingConsents = 64;
// Hex digits of a token: 128 random bits.
inline constexpr std::size_t kTokenDigits = 32;
// The last line of the page's answer when the user allowed the search: the user's words for
// the model, which grant nothing without the prompt's token.
inline constexpr std::string_view kConsentAllowLine = "WORKSPACE_SEARCH_CONSENT: allow";

class SearchConsents {
  public:
    // A fresh token for the document's consent prompt; an earlier one of the document is void.
    std::string issue(std::string_view document_id);

    // Takes the document's pending token away; true when `presented` is that token.
    bool redeem(std::string_view document_id, std::optional<std::string_view> presented);

  private:
    struct Pending {
        std::string document_id;
        std::string token;
    };

    util::Mutex mutex_;
    std::vector<Pending> pending_ GUARDED_BY(mutex_);  // oldest first
};

// True for the page's answer to the consent prompt as it writes it: "User answered:" first
// and the allow line last (white space around either aside). The line anywhere else, quoted
// or followed by more text, is only words.
bool message_grants_workspace_search(std::string_view message);

// Whether the request may search the other documents: decided once, where the turn's request
// is read. Takes the document's pending token away whatever the request brings.
bool decide(SearchConsents& consents, std::string_view document_id,
            std::optional<std::string_view> presented, std::string_view message);

}  // namespace tavvel_lib::services::chat::search_consent
