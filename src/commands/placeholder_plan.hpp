#pragma once
// The names of a series before anything is written: one planned file name per row, made
// from a name pattern filled with the row and numbered past every name already taken, in the
// folder or earlier in the same series (letter case aside). And the two single-file helpers:
// a free name to suggest, and whether a name is taken. A name is taken when an entry of that
// name exists, whatever it is: a dangling link takes its name as the create-new write would.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placeholders/replace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::placeholders {

inline constexpr std::size_t kMaxSeriesRows = 500;
// A name made for a row is refused from this many bytes on.
inline constexpr std::size_t kTooLongPlannedName = 248;
inline constexpr int kLastSeriesNumber = 1500;
inline constexpr int kLastSuggestedNumber = 999;

using Row = tavvel_lib::placeholders::replace::Values;

// One row's plan: its name, or why it has none.
struct PlannedFile {
    std::string filename;              // empty when the row failed
    bool renamed = false;              // numbered because the pattern's name was taken
    std::optional<std::string> error;  // the row's message; absent when it has a name

    friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};
// Keys in the order "filename", "renamed", "error" (null when the row has a name).
void to_json(Json& j, const PlannedFile& p);

// "The table has no rows to fill." or the row-count message for more than 500 rows.
Status check_row_count(std::size_t rows);

// One PlannedFile per row, in row order. Reads the status of names in `directory`, writes
// nothing.
std::vector<PlannedFile> plan_series(const std::filesystem::path& directory,
                                     std::string_view pattern, const std::vector<Row>& rows);

// `filename` trimmed when it is free in `directory`, else the first free numbered name
// ("-2" to "-999"). A name check_file_name refuses, and a folder that cannot be read, give
// the trimmed name back; a blank folder or name gives `filename` back as it came.
Result<std::string> suggest_unique_filename(std::string_view directory, std::string_view filename);

// Whether an entry carries the (trimmed) name in the (trimmed) folder; false for a blank
// folder or name, and for a name check_file_name refuses.
bool target_exists(std::string_view directory, std::string_view filename);

}  // namespace tavvel_lib::commands::placeholders
