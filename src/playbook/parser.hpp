#pragma once
// The playbook format: a level-1 title, header facts and a description, then one level-2
// heading per position with its labelled fields, in English or Polish. `parse` never fails:
// what it cannot use is a warning, what makes the playbook unfit for a check an error, each
// with its line. Plain CommonMark (no extensions) over the text after its front matter.

#include <string_view>

#include "playbook/types.hpp"

namespace tavvel_lib::playbook::parser {

// The most positions a playbook may have; more is an error, but all are kept.
inline constexpr std::size_t kMaxPositions = 40;
// Limits in characters of the short texts (name, titles, header values) and of the fields.
inline constexpr std::size_t kShortLimit = 200;
inline constexpr std::size_t kFieldLimit = 1000;

// Pure; any text, any thread. Ill-formed UTF-8 reads as U+FFFD.
types::Playbook parse(std::string_view text);

}  // namespace tavvel_lib::playbook::parser
