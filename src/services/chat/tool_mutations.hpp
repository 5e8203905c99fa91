#pragma once
// The document edits the editing tools hand to the front end. The panel applies each edit at
// the first occurrence of its `find`, `after` or `before` in the text as the earlier edits left
// it (an empty `after` is the start), an append at the end; so every edit made here names text
// whose first occurrence is the place the tool changed, widened with neighbouring text where
// the bare text also occurs earlier. Applied in order to the text before the operation, the
// edits give the text after it, byte for byte.
//
// Each edit also carries its place (`TextMutation::at`) in the editor's offsets, UTF-16 code
// units of the text as the earlier edits left it, so the panel applies it where the tool made
// it without searching. The core counts bytes; `utf16_units` is the one conversion.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat_types/response.hpp"

namespace tavvel_lib::services::chat::tools {

// The bytes [start, end) of the text become `replacement`.
struct TextChange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string replacement;
};

// The UTF-16 code units of a UTF-8 text: one per character, two for one beyond U+FFFF.
std::size_t utf16_units(std::string_view text);

// What building the edits cost, in bytes: those searched (here, and by the panel up to each
// edit's place) and those the edits hold.
struct EditCost {
    std::size_t searched = 0;
    std::size_t held = 0;
};

// The bounds of that cost, per byte of the text and of the replacements, and a floor below
// which nothing is folded.
inline constexpr std::size_t kEditSearchPerByte = 64;
inline constexpr std::size_t kEditSearchFloor = std::size_t(4) << 20;
inline constexpr std::size_t kEditHeldPerByte = 8;
inline constexpr std::size_t kEditHeldFloor = std::size_t(64) << 10;

// One edit per change that alters the text (a change whose replacement equals the bytes it
// covers gives none). `changes` lie inside `text`, on character boundaries, in ascending order
// and without overlap (checked: a caller breaking it is a fault of ours, not of the model). A
// change with an empty replacement is a "delete" while its bare text is unambiguous, else a
// "replace" that puts the neighbouring text back. Once the edits made cost more than the bounds
// above, the changes left are made one edit, so that the cost stays linear in the text and the
// replacements. `spent`, when given, receives the cost.
std::vector<types::TextMutation> mutations_for_changes(std::string_view text,
                                                       const std::vector<TextChange>& changes,
                                                       EditCost* spent = nullptr);

// How an insertion is described: after the text that ends at the offset ("insert"; at offset 0
// with an empty `after`), before the text that starts there ("insert_before", or "insert" when
// no text starting there is unambiguous), or at the end ("append", for an offset at the end).
enum class InsertStyle { After, Before, End };

// The edit that inserts `content` at byte `offset` of `text`. `anchor_start` (for After, at or
// before `offset`) or `anchor_end` (for Before, at or after it) is where the anchor the tool
// found begins or ends; the edit's anchor text is at least that much.
types::TextMutation mutation_for_insert(std::string_view text, std::size_t offset,
                                        std::string content, InsertStyle style,
                                        std::size_t anchor_start, std::size_t anchor_end);

// The changes `ranges` make when each is replaced by `replacement`, by the rule text matching
// replaces them: a range that ends before it starts or starts before the end of the last one
// replaced is skipped.
std::vector<TextChange> changes_for_ranges(
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::string_view replacement);

}  // namespace tavvel_lib::services::chat::tools
