#pragma once
// The reference reading of a list of document edits, by the rule the chat panel applies them:
// in order, each at the first occurrence of its `find`, `after` or `before` in the text as the
// earlier edits left it (an empty `after` is the start), an append at the end. An edit whose
// text does not occur, or a `find` or `before` that is empty, fails the whole list.

#include <string>
#include <vector>

#include "services/chat_types/response.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_test {

using tavvel_lib::Result;
using tavvel_lib::services::chat::types::TextMutation;

Result<std::string> apply_mutations(std::string text, const std::vector<TextMutation>& mutations);

// The edits applied by their places alone (`TextMutation::at`, UTF-16 units of the text as the
// earlier edits left it), as the panel applies them: no search. A missing place, one outside
// the text or inside a character fails the whole list.
Result<std::string> apply_by_place(std::string text, const std::vector<TextMutation>& mutations);

// A mutation from its wire form (the fixtures hold them so).
Result<TextMutation> mutation_from_json(const tavvel_lib::Json& value);

}  // namespace tavvel_test
