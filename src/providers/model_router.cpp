/*
 * Sorts a chat message into a planning tier and an execution tier by an ordered run of tests, and
 * spells tiers out as text. `classify_intent` lower-cases the message and counts its words, then
 * tries the complex keywords, the connectors, the running plan, the simple keywords and the length
 * in turn. The order decides the result: an earlier hit hides later ones, so "explain and compare"
 * counts as complex. Reasons and names are views of string literals, so they outlive the message.
 */
#include "providers/model_router.hpp"

#include <array>
#include <string>

#include "text/case_fold.hpp"
#include "util/text.hpp"

namespace tavvel_lib::providers::model_router {

namespace {

constexpr std::array<std::string_view, 12> kComplex = {
    "analyze",      "rewrite",  "assess", "review",  "compare",  "create plan",
    "przeanalizuj", "przepisz", "oceń",   "sprawdź", "porównaj", "zaplanuj"};

// The spaces on both sides keep "and" from matching inside "handle"; a connector that opens or
// ends the message does not match either.
constexpr std::array<std::string_view, 5> kConnectors = {" and ", " then ", " oraz ", " potem ",
                                                         " następnie "};

constexpr std::array<std::string_view, 18> kSimple = {
    "what is",     "how many",  "summarize", "translate", "format",   "add tag",
    "find",        "explain",   "fix typo",  "co to",     "ile",      "podsumuj",
    "przetłumacz", "sformatuj", "dodaj tag", "znajdź",    "wyjaśnij", "popraw literówk"};

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words) {
        if (text.find(w) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string_view debug_name(ModelTier tier) {
    switch (tier) {
        case ModelTier::Local:
            return "Local";
        case ModelTier::Haiku:
            return "Haiku";
        case ModelTier::Sonnet:
            return "Sonnet";
        case ModelTier::Opus:
            return "Opus";
    }
    return "Local";
}

std::string_view lower_name(ModelTier tier) {
    switch (tier) {
        case ModelTier::Local:
            return "local";
        case ModelTier::Haiku:
            return "haiku";
        case ModelTier::Sonnet:
            return "sonnet";
        case ModelTier::Opus:
            return "opus";
    }
    return "local";
}

RoutingDecision classify_intent(std::string_view message, providers::ProviderType provider,
                                bool continuing_plan) {
    using T = ModelTier;
    if (provider == providers::ProviderType::Local) {
        return {"local: no routing", T::Local, T::Local, false};
    }
    const std::string lower = text::lower_full(message);
    const uint64_t words = util::count_words(message);
    // Tested before the keywords, so a tagged message that contains "rewrite" still stays Local.
    if (lower.find("[autocomplete]") != std::string::npos) {
        return {"autocomplete signal", T::Local, T::Local, false};
    }
    if (any_in(lower, kComplex)) return {"complex task detected", T::Sonnet, T::Haiku, true};
    // A connector counts from nine words up: "open it and read it" has five, so it falls through
    // to the tests below.
    if (words > 8 && any_in(lower, kConnectors)) {
        return {"multi-step request", T::Sonnet, T::Haiku, true};
    }
    if (continuing_plan) return {"continuing active plan", T::Sonnet, T::Haiku, true};
    if (any_in(lower, kSimple)) return {"simple task detected", T::Haiku, T::Haiku, true};
    // This result and the default below carry the same tiers; only the reason tells them apart.
    if (words <= 8) return {"short message", T::Haiku, T::Haiku, true};
    return {"default: err cheap", T::Haiku, T::Haiku, true};
}

}  // namespace tavvel_lib::providers::model_router
