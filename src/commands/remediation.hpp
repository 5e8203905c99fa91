#pragma once
// `remediate_fragment`: three alternative rewrites of one flagged fragment, each with a
// one-sentence rationale, asked of the model in one call without tools or history. Given the
// sentence the fragment stands in, a rewrite may replace that sentence whole and says so. For a
// Playbook Check finding the request carries the position's preferred and model wording.
// Nothing is written; a failed call can simply be repeated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/remediation_reply.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::remediation {

inline constexpr uint32_t kMaxTokens = 2048;
inline constexpr float kTemperature = 0.3f;

inline constexpr std::string_view kEmptyFragment = "Cannot remediate an empty fragment";
inline constexpr std::string_view kRenderFailed = "Failed to render remediation prompt: ";
inline constexpr std::string_view kNoUserTemplate =
    "Remediation prompt is missing its user template";
inline constexpr std::string_view kCutOff =
    "The suggested fix was cut off at the length limit. Try again.";

struct RemediationInput {
    std::string anchored_text;
    std::string comment;
    std::string status;
    std::string category;
    std::string severity;
    std::optional<std::string> preferred;
    std::optional<std::string> model_wording;
    // The sentence the fragment stands in, so that a rewrite may replace it whole.
    std::optional<std::string> sentence;

    // The five texts required, the optional ones text or null; other keys ignored.
    static Result<RemediationInput> from_json(const Json& value);
};

// The prompt data: the keys in field order, absent optional ones left out.
Json to_json_value(const RemediationInput& input);

}  // namespace tavvel_lib::commands::remediation

namespace tavvel_lib::commands {

void register_remediation_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
