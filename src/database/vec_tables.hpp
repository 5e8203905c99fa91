#pragma once
// Names of the sqlite-vec tables. Only a name of the form "vec_chunks_" followed by ASCII
// digits is ever placed into SQL text, since table names cannot be bound.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::database {

inline constexpr std::string_view kVecTablePrefix = "vec_chunks_";

// True for "vec_chunks_" followed by one or more ASCII digits and nothing else.
bool is_vec_table_name(std::string_view name);

// "vec_chunks_<dimensions>"; fails for a dimension count below 1.
Result<std::string> vec_table_name(int64_t dimensions);

}  // namespace tavvel_lib::database
