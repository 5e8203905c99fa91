#pragma once
// How the agent loop reads one model call: the class of the response, the provider errors it
// answers in words of its own, and the texts it shows or sends (the cut-off note, the answer's
// text, the user's standing instructions).

#include <optional>
#include <string>
#include <string_view>

#include "services/chat/turn_budget.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::services::chat {

enum class StepKind { Refusal, CutAtLimit, ContextWindowFull, Empty, Content };

// The stop reason decides first ("model_context_window_exceeded", "refusal", "max_tokens");
// otherwise Content when a block says something (a text that is not blank, a tool call, a
// tool result, an image), Empty when none does.
StepKind classify_step(const Blocks& blocks, std::optional<std::string_view> stop_reason);

// The local engine refused a prompt longer than its window.
bool is_context_overflow(const Error& error);
// The cloud service refused the account: HTTP 401, 402, 403 or 429.
bool is_account_error(const Error& error);

// What a cut answer ends with.
inline constexpr std::string_view kCutOffNote =
    "_The answer was cut off at the length limit. Ask to continue, or narrow the question._";
// The text without trailing white space, a blank line and kCutOffNote; the note alone when
// nothing is left.
std::string with_cut_off_note(std::string_view text);

// The text blocks joined by line breaks.
std::string text_of(const Blocks& blocks);

// The user's standing instructions from the settings, trimmed; nothing without a database,
// on a read error (logged), or when they are blank.
std::optional<std::string> read_user_instructions(const database::Database* database);

}  // namespace tavvel_lib::services::chat
