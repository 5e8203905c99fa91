#pragma once
// One WordprocessingML part (the body, the footnotes or the endnotes) walked as XML events
// into blocks, note texts and counts of what was left out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "convert/docx_numbering.hpp"
#include "convert/table.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::docx {

// Code: one line (or more, at breaks) of a paragraph in a code style, as the file has it.
enum class BlockKind : uint8_t {
    Heading = 0,
    Paragraph = 1,
    ListItem = 2,
    Table = 3,
    Image = 4,
    Code = 5
};

struct Block {
    BlockKind kind = BlockKind::Paragraph;
    uint8_t level = 0;
    std::string text;
    std::vector<table::Row> rows;
};

enum class NoteKind : uint8_t { Footnote = 0, Endnote = 1 };
enum class WalkMode : uint8_t { Footnotes = 0, Endnotes = 1, Body = 2 };

struct Notes {
    std::vector<std::pair<NoteKind, std::string>> order;
    std::map<std::pair<NoteKind, std::string>, std::string> texts;
    // The 1-based number of each pair in `order`.
    std::map<std::pair<NoteKind, std::string>, std::size_t> numbers;
};

struct Rel {
    std::string target;
    bool external = false;
};
using Rels = std::map<std::string, Rel>;

// The answer of the picture-part reader. OverBudget: the conversion may inflate no more.
struct MediaRead {
    enum class Kind { Found, TooBig, NotFound, OverBudget } kind = Kind::NotFound;
    std::vector<uint8_t> bytes;
};
using ReadMedia = std::function<MediaRead(const std::string& part_name)>;

struct WalkResult {
    std::vector<Block> blocks;
    uint32_t drawings_left_out = 0;
    uint32_t missing_notes = 0;
    bool tracked_changes = false;
    bool nested_tables = false;
    bool malformed = false;
    // Nesting or size past the XML bounds.
    bool too_large = false;
};

// What a walk shares with the rest of its conversion.
struct WalkContext {
    docx_numbering::Numbering& numbering;
    const Rels& rels;
    Notes& notes;
    const ReadMedia& read_media;
    assets::AssetCollector& assets;
    const CancelFlag& cancel;
    // Bytes of text written so far by the walks of the conversion.
    uint64_t& output_bytes;
};

// Walks the part. Fails only when cancelled, at a table past its bounds, or when the text
// written would pass its bound.
Result<WalkResult> walk(const WalkContext& context, WalkMode mode, std::string xml);

// The name of the member a relationship target names, resolved against the part's folder
// segment by segment and never above the package root.
std::string resolve_target(std::string_view base_folder, std::string_view target);

}  // namespace tavvel_lib::convert::docx
