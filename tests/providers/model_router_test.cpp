// The intent router: every row of its ordered tests, the word lists in both languages, and
// the order in which the tests win over one another.

#include <gtest/gtest.h>

#include <string>

#include "providers/model_router.hpp"

namespace {

using tavvel_lib::providers::ProviderType;
using namespace tavvel_lib::providers::model_router;
using T = ModelTier;

struct Case {
    std::string message;
    ProviderType provider;
    bool plan;
    RoutingDecision expected;
};

const RoutingDecision kLocal{"local: no routing", T::Local, T::Local, false};
const RoutingDecision kAutocomplete{"autocomplete signal", T::Local, T::Local, false};
const RoutingDecision kComplex{"complex task detected", T::Sonnet, T::Haiku, true};
const RoutingDecision kMultiStep{"multi-step request", T::Sonnet, T::Haiku, true};
const RoutingDecision kPlan{"continuing active plan", T::Sonnet, T::Haiku, true};
const RoutingDecision kSimple{"simple task detected", T::Haiku, T::Haiku, true};
const RoutingDecision kShort{"short message", T::Haiku, T::Haiku, true};
const RoutingDecision kDefault{"default: err cheap", T::Haiku, T::Haiku, true};

constexpr auto C = ProviderType::Cloud;
constexpr auto L = ProviderType::Local;

// Nine words without any keyword or connector.
const std::string kNineWords = "the quick brown fox jumps over lazy sleepy dogs";

TEST(ModelRouter, ReproducesEveryRowInOrder) {
    const Case cases[] = {
        // 1: the local provider, whatever the message says.
        {"Analyze this and then rewrite it [autocomplete]", L, true, kLocal},
        {"", L, false, kLocal},
        // 2: the autocomplete signal, in any letter case, before every keyword.
        {"[AutoComplete] please review", C, true, kAutocomplete},
        // 3: complex keywords, each one.
        {"analyze the text", C, false, kComplex},
        {"Rewrite this", C, false, kComplex},
        {"assess risk", C, false, kComplex},
        {"REVIEW", C, false, kComplex},
        {"compare both", C, false, kComplex},
        {"create plan now", C, false, kComplex},
        {"przeanalizuj umowę", C, false, kComplex},
        {"przepisz akapit", C, false, kComplex},
        {"OCEŃ to", C, false, kComplex},
        {"Sprawdź proszę", C, false, kComplex},
        {"porównaj wersje", C, false, kComplex},
        {"zaplanuj pracę", C, false, kComplex},
        // A complex keyword wins over a pending plan and over a connector.
        {"review it", C, true, kComplex},
        {"please check this one and also that one over there", C, true, kMultiStep},
        {"please review this one and also that one over there", C, true, kComplex},
        // 4: more than eight words with a connector; each connector.
        {"one two three four five six seven eight and nine", C, false, kMultiStep},
        {"one two three four five six seven eight then nine", C, false, kMultiStep},
        {"jeden dwa trzy cztery pięć sześć siedem osiem oraz dziewięć", C, false, kMultiStep},
        {"jeden dwa trzy cztery pięć sześć siedem osiem potem dziewięć", C, false, kMultiStep},
        {"jeden dwa trzy cztery pięć sześć siedem osiem następnie dziewięć", C, false, kMultiStep},
        // Eight words with a connector are no multi-step request.
        {"one two three four five six and seven", C, false, kShort},
        {"what is this six and seven eight", C, false, kSimple},
        // "and" before a line break is no connector.
        {"one two three four five six seven eight and\nnine", C, false, kDefault},
        // 5: a pending plan wins over a simple keyword.
        {"translate it", C, true, kPlan},
        {kNineWords, C, true, kPlan},
        // 6: simple keywords, each one.
        {"what is a clause", C, false, kSimple},
        {"how many words", C, false, kSimple},
        {"summarize", C, false, kSimple},
        {"translate to German", C, false, kSimple},
        {"format the table", C, false, kSimple},
        {"add tag legal", C, false, kSimple},
        {"find the date", C, false, kSimple},
        {"explain this", C, false, kSimple},
        {"fix typo here", C, false, kSimple},
        {"co to jest", C, false, kSimple},
        {"ile słów", C, false, kSimple},
        {"podsumuj", C, false, kSimple},
        {"PRZETŁUMACZ", C, false, kSimple},
        {"sformatuj listę", C, false, kSimple},
        {"dodaj tag umowa", C, false, kSimple},
        {"Znajdź datę", C, false, kSimple},
        {"wyjaśnij", C, false, kSimple},
        {"popraw literówki w tekście", C, false, kSimple},
        // Keywords are substrings: "ile" inside "file", "review" inside "preview".
        {kNineWords + " file", C, false, kSimple},
        {"show the preview", C, false, kComplex},
        // Near misses match nothing; a longer word holding a keyword still matches.
        {"create a plan", C, false, kShort},
        {"analyse and assesment", C, false, kShort},
        {"what's this", C, false, kShort},
        {"dodaj tagi", C, false, kSimple},
        // 7: eight words or fewer; an empty message has none.
        {"", C, false, kShort},
        {"  \t\n ", C, false, kShort},
        {"one two three four five six seven eight", C, false, kShort},
        // 8: nine or more words without any keyword, connector or plan.
        {kNineWords, C, false, kDefault},
        {"one\u3000two three four five six seven eight nine", C, false, kDefault},
    };
    for (const auto& c : cases) {
        const RoutingDecision got = classify_intent(c.message, c.provider, c.plan);
        EXPECT_EQ(got.reason, c.expected.reason) << c.message;
        EXPECT_EQ(got, c.expected) << c.message;
    }
}

TEST(ModelRouter, TierNames) {
    const std::pair<ModelTier, std::pair<const char*, const char*>> cases[] = {
        {T::Local, {"Local", "local"}},
        {T::Haiku, {"Haiku", "haiku"}},
        {T::Sonnet, {"Sonnet", "sonnet"}},
        {T::Opus, {"Opus", "opus"}},
    };
    for (const auto& [tier, names] : cases) {
        EXPECT_EQ(debug_name(tier), names.first);
        EXPECT_EQ(lower_name(tier), names.second);
    }
}

}  // namespace
