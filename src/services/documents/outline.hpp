#pragma once
// The outline of a Markdown body: its top-level ATX headings, each with a unique anchor, an
// optional document number and the byte range of the section it opens. Pure text work over
// the one CommonMark layer; nothing is read or written here except by read_body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::services::outline {

struct OutlineEntry {
    std::string anchor;
    std::string title;
    std::optional<std::string> doc_number;
    std::size_t start = 0;  // where the heading's block begins in the body
    std::size_t end = 0;    // the next heading of the same or a smaller level, else the end
    uint8_t level = 0;

    friend bool operator==(const OutlineEntry&, const OutlineEntry&) = default;
};

// Headings inside block quotes and lists, setext headings and anything in code are left
// out. Never fails: a body the parser refuses has no outline.
std::vector<OutlineEntry> compute_outline(std::string_view body);

// By anchor (the query lower-cased, leading "#" signs dropped), else by normalized title,
// ignoring case; document numbers play no part.
const OutlineEntry* find_section(const std::vector<OutlineEntry>& entries, std::string_view query);

// The anchor of the heading whose titles from the top down, joined by " > ", equal `path`.
std::optional<std::string> anchor_for_path(const std::vector<OutlineEntry>& entries,
                                           std::string_view path);

inline constexpr std::string_view kNoFileMessage = "This document has no file on disk";
inline constexpr std::string_view kUnreadableMessage = "Could not read that document";

// The body of a document file after its front matter, cut as the editor cuts it.
Result<std::string> read_body(std::string_view path);

}  // namespace tavvel_lib::services::outline
