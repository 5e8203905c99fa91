#pragma once
// The text steps of the playbook parser: white space normalized, labels split off, markup
// found, characters counted. Pure; "characters" are Unicode scalar values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavvel_lib::playbook::parser {

// The pieces between runs of Unicode white space, joined by one space (so also trimmed).
std::string normalize(std::string_view text);

// Appends `text` to `buffer`, with one space between them when neither side has white
// space there; a text that is empty or only white space adds nothing.
void push_joined(std::string& buffer, std::string_view text);

// The label before the first ":" (white space normalized, fully lower-cased) and the raw
// text after it, when the label holds only letters of any script and spaces.
std::optional<std::pair<std::string, std::string>> split_label(std::string_view text);

// True when a "<" is directly followed by a letter of any script, "/", "!" or "?".
bool has_markup(std::string_view text);

}  // namespace tavvel_lib::playbook::parser
