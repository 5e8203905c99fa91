#pragma once
// The intent router: from the text of one chat message, which cloud tier plans the turn and
// which carries it out. A fixed keyword and word-count test in English and Polish; it calls no
// model and reads no state.

#include <string_view>

#include "providers/provider_type.hpp"

namespace tavvel_lib::providers::model_router {

enum class ModelTier { Local, Haiku, Sonnet, Opus };

// "Local", "Haiku", ... for the router's log line.
std::string_view debug_name(ModelTier tier);
// "local", "haiku", ... as the cost log stores the routed tier.
std::string_view lower_name(ModelTier tier);

struct RoutingDecision {
    std::string_view reason;
    ModelTier planning = ModelTier::Local;
    ModelTier execution = ModelTier::Local;
    // Chosen by the router; false for the local provider and the autocomplete signal.
    bool is_auto = false;

    friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

// Keywords match as substrings of the lower-cased message, so short ones also match inside
// longer words ("ile" in "file"); the first test that holds decides.
RoutingDecision classify_intent(std::string_view message, providers::ProviderType provider,
                                bool continuing_plan);

}  // namespace tavvel_lib::providers::model_router
