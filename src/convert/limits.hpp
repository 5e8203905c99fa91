#pragma once
// The bounds every converter of packaged documents shares, with the words of each refusal.
// A file from outside can ask for any amount of work; these keep one conversion small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavvel_lib::convert::limits {

// Most members a package may hold.
inline constexpr uint64_t kMaxMembers = 10000;
inline constexpr std::string_view kTooManyMembers =
    "The file has too many parts to be a document (more than 10000)";
// "The file holds two parts named <name>; it cannot be converted".
std::string duplicate_member(std::string_view name);
// A member that inflates beyond this ratio of its stored size, once past the floor, is read
// as over its limit: no document part is made of that much repetition.
inline constexpr uint64_t kMaxInflateRatio = 200;
inline constexpr uint64_t kInflateRatioFloor = uint64_t{1} << 20;
// Most bytes decompressed in one conversion, over all members.
inline constexpr uint64_t kMaxDecompressedBytes = uint64_t{512} << 20;

// XML of one part: deepest element nesting and most nodes (elements, attributes, texts).
inline constexpr std::size_t kMaxXmlDepth = 512;
inline constexpr std::size_t kMaxXmlNodes = 4000000;
inline constexpr std::string_view kXmlTooLarge =
    "The document's XML is too deeply nested or too large; conversion stopped there";

// Widest table row; spans and repeats add empty cells only up to it.
inline constexpr std::size_t kMaxTableColumns = 1000;
inline constexpr std::string_view kTableTooWide =
    "A table in the document is wider than 1000 columns; the file cannot be converted";

// Most cells all the tables of one part may hold, as written (every row padded to the widest
// row of its table): a span widens a row cheaply, so cells are counted, not elements.
inline constexpr uint64_t kMaxTableCells = 4000000;
inline constexpr std::string_view kTooManyTableCells =
    "The document's tables hold more than 4000000 cells; the file cannot be converted";

// Most bytes of text one conversion may write: labels, link targets and markers are short
// in the file but can be repeated for every paragraph, so what is written is counted.
inline constexpr uint64_t kMaxOutputBytes = uint64_t{128} << 20;
inline constexpr std::string_view kOutputTooLarge =
    "The converted document would be larger than 128 MiB; the file cannot be converted";

// How often a walk of XML looks at the cancel flag, in events.
inline constexpr uint64_t kCancelCheckEvents = 4096;

}  // namespace tavvel_lib::convert::limits
