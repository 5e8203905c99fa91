#pragma once
// The model's answer to a remediation request read as its suggestions: a JSON array of
// objects {text, rationale} or of two-string arrays, a code fence and prose around the array
// dropped; an object's "scope" of "sentence" marks a rewrite of the whole sentence, any other
// scope is a rewrite of the fragment. Kept apart from the command so that it can be fuzzed on
// its own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::remediation {

// Suggestions shown at most.
inline constexpr std::size_t kMaxVariants = 3;

inline constexpr std::string_view kInvalidReply =
    "Model did not return valid remediation suggestions";
inline constexpr std::string_view kNoUsableReply =
    "Model returned no usable remediation suggestions";

struct RemediationVariant {
    std::string text;
    std::string rationale;
    // The rewrite replaces the fragment's whole sentence ("scope": "sentence"), not the fragment.
    bool whole_sentence = false;
    friend bool operator==(const RemediationVariant&, const RemediationVariant&) = default;
};

// {"text", "rationale"}, and "scope": "sentence" for a rewrite of the whole sentence.
Json to_json_value(const RemediationVariant& variant);

// The first three suggestions with a non-blank text, as received (not trimmed); fewer than
// three are logged as a warning. Never throws.
Result<std::vector<RemediationVariant>> parse_remediation_response(std::string_view reply);

}  // namespace tavvel_lib::commands::remediation
