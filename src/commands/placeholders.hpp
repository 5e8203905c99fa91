#pragma once
// The placeholder commands of one text: has_placeholders, extract_placeholders,
// apply_placeholders and generate_filled_document (one filled copy written as a new file).
// A text longer than kDirectWorkBytes is worked on in the blocking pool.

#include <cstddef>

#include "commands/placeholder_pool.hpp"
#include "lib/command_table.hpp"
#include "placeholders/replace.hpp"
#include "placeholders/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::placeholders {

inline constexpr std::size_t kDirectWorkBytes = 500'000;
inline constexpr std::size_t kMaxSourceBytes = 10'485'760;
inline constexpr std::size_t kMaxFilledBytes = 67'108'864;

// The wire form of one placeholder: "name", "placeholderType", "occurrences" with "format",
// "start", "end", and a choice's "options".
Json placeholder_dto(const tavvel_lib::placeholders::types::Placeholder& placeholder);

// Refuses, in the words the form shows beside the field, a value that does not fit the type
// of its placeholder in `text`.
Status check_values(std::string_view text, const tavvel_lib::placeholders::replace::Values& values);

}  // namespace tavvel_lib::commands::placeholders

namespace tavvel_lib::commands {

// Adds has_placeholders, extract_placeholders, apply_placeholders, generate_filled_document.
void register_placeholder_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
