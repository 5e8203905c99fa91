#pragma once
// The repair of a finished PDF whose final, uncompressed cross-reference stream leaves out
// objects that the file holds: one incremental-update section listing exactly those objects,
// to be appended to the file unchanged. Pure over the bytes, by byte-level searches on the
// final cross-reference dictionary and on the object headers; when the file has any other
// shape, or nothing is missing, there is no section. It never fails and never reads outside
// the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavvel_lib::services::pdf_export {

// The section to append, or nothing.
std::optional<std::string> build_xref_repair_patch(std::string_view pdf);

// The position in `range` of the first occurrence of `needle`; nothing when it does not
// occur or the range is shorter than it.
std::optional<std::size_t> find_from(std::string_view range, std::string_view needle);

// After ASCII white space at `start`, one or more ASCII digits: their value and the position
// just after them. Nothing when the range ends first, another byte comes first, or the value
// does not fit in 64 bits.
std::optional<std::pair<uint64_t, std::size_t>> parse_int(std::string_view range,
                                                          std::size_t start);

// The integer right after the first occurrence of `key` in `dict`.
std::optional<uint64_t> key_int(std::string_view dict, std::string_view key);

// The integers between the first "[" after the first occurrence of `key` and the first "]"
// after that, read up to the first place no integer stands (possibly none). Nothing when the
// key or either bracket is missing.
std::optional<std::vector<uint64_t>> key_int_array(std::string_view dict, std::string_view key);

}  // namespace tavvel_lib::services::pdf_export
