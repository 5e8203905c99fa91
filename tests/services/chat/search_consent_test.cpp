// The one-time tokens of the search consent: which answer grants, and that none grants twice.

#include "services/chat/search_consent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tavvel_lib::services::chat::search_consent::kMaxPendingConsents;
using tavvel_lib::services::chat::search_consent::kTokenDigits;
using tavvel_lib::services::chat::search_consent::SearchConsents;

TEST(SearchConsents, OnlyThePendingTokenOfTheDocumentGrantsAndOnlyOnce) {
    struct Case {
        const char* label;
        const char* document;  // the request's document
        // "" stands for the issued token, "cut" for it one digit short.
        std::optional<std::string> presented;
        bool grants;
    };
    const Case cases[] = {
        {"the issued token", "doc_a", "", true},
        {"no token", "doc_a", std::nullopt, false},
        {"another token of the same length", "doc_a", std::string(kTokenDigits, '0'), false},
        {"the token cut short", "doc_a", "cut", false},
        {"the token of another document", "doc_b", "", false},
    };
    for (const Case& c : cases) {
        SearchConsents consents;
        const std::string token = consents.issue("doc_a");
        ASSERT_EQ(token.size(), kTokenDigits) << c.label;
        std::optional<std::string> presented = c.presented;
        if (presented == "") presented = token;
        if (presented == "cut") presented = token.substr(0, kTokenDigits - 1);
        EXPECT_EQ(consents.redeem(c.document, presented), c.grants) << c.label;
        // Whatever the first answer brought, the document's token is gone or still unused
        // by an answer of another document.
        const bool left = std::string(c.document) != "doc_a";
        EXPECT_EQ(consents.redeem("doc_a", token), left) << c.label;
        EXPECT_FALSE(consents.redeem("doc_a", token)) << c.label;
    }
}

TEST(SearchConsents, ANewPromptVoidsTheEarlierTokenAndTheTableStaysBounded) {
    SearchConsents consents;
    const std::string first = consents.issue("doc_a");
    const std::string second = consents.issue("doc_a");
    EXPECT_NE(first, second);
    EXPECT_FALSE(consents.redeem("doc_a", first));
    EXPECT_FALSE(consents.redeem("doc_a", second));

    const std::string oldest = consents.issue("doc_0");
    std::string newest;
    for (std::size_t i = 1; i <= kMaxPendingConsents; ++i)
        newest = consents.issue("doc_" + std::to_string(i));
    EXPECT_FALSE(consents.redeem("doc_0", oldest));
    EXPECT_TRUE(consents.redeem("doc_" + std::to_string(kMaxPendingConsents), newest));
}

}  // namespace
