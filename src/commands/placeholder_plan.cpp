/*
 * Turns a name pattern and a table of rows into file names that are free at the time of asking,
 * and writes nothing itself. plan_series runs plan_row over the rows in order, and one SeriesNames
 * object shared by the whole run remembers the names already given out. A row that yields no
 * usable name becomes an error entry instead of ending the run, so the result lines up with the
 * rows index by index. The two single-name helpers look at the folder alone, through the same
 * entry_exists.
 */
#include "commands/placeholder_plan.hpp"

#include <sys/stat.h>

#include <unordered_set>

#include "commands/placeholder_output.hpp"
#include "filesystem/free_name.hpp"
#include "filesystem/paths.hpp"
#include "placeholders/parser.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

namespace fs = std::filesystem;
using text::trim_space;

// The entry itself is looked at, never what a link leads to: a dangling link still blocks
// the create-new write under its name.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Tells whether a name is free for the next row. Planned names are not on disk yet, so without
// taken_ two rows with the same fill would both get it. Names of the series are compared
// lower-cased, so "Anna.md" blocks a later "anna.md"; the folder lookup uses the name as spelled
// and leaves letter case to the file system.
class SeriesNames {
  public:
    explicit SeriesNames(const fs::path& directory) : directory_(directory) {}

    bool free(const std::string& name) const {
        return !taken_.contains(text::lower_full(name)) && !entry_exists(directory_ / name);
    }
    void take(const std::string& name) { taken_.insert(text::lower_full(name)); }

  private:
    // A reference, so the path given to the constructor must outlive this object.
    const fs::path& directory_;
    std::unordered_set<std::string> taken_;  // lower-cased, full Unicode
};

PlannedFile failed_row(std::string message) { return PlannedFile{{}, false, std::move(message)}; }

PlannedFile plan_row(SeriesNames& names, std::string_view pattern, const Row& row) {
    const std::string filled =
        tavvel_lib::placeholders::replace::replace_placeholders(pattern, row);
    const std::string computed(trim_space(filled));
    if (computed.empty() || computed == "." || computed == "..")
        return failed_row("The file name is empty for this row.");
    if (!usable_file_name(computed))
        return failed_row("The file name for this row has a character a file name can't have.");
    // Counts bytes before any numbering. A fill of 247 bytes passes, and with the longest suffix,
    // "-1500", it becomes 252.
    if (computed.size() >= kTooLongPlannedName)
        return failed_row("The file name for this row is too long.");
    if (tavvel_lib::placeholders::parser::has_placeholders(computed))
        return failed_row("The file name for this row has an empty value.");
    std::optional<std::string> planned;
    if (names.free(computed)) {
        planned = computed;
    } else {
        // The numbering starts again at 2 for each row. That gives 1499 candidates, of which the
        // earlier rows of a 500-row series can block at most 499.
        for (int k = 2; k <= kLastSeriesNumber && !planned; ++k) {
            std::string candidate = filesystem::free_name::numbered(computed, k);
            if (names.free(candidate)) planned = std::move(candidate);
        }
    }
    if (!planned) return failed_row("No free file name was found for this row.");
    // Recorded only on success, so a failed row blocks no name for the rows after it.
    names.take(*planned);
    // Has to be worked out before the next line moves the string out of planned.
    const bool renamed = *planned != computed;
    return PlannedFile{std::move(*planned), renamed, std::nullopt};
}

}  // namespace

void to_json(Json& j, const PlannedFile& p) {
    j = Json::object();
    j["filename"] = p.filename;
    j["renamed"] = p.renamed;
    j["error"] = p.error ? Json(*p.error) : Json(nullptr);
}

Status check_row_count(std::size_t rows) {
    if (rows == 0) return fail("The table has no rows to fill.");
    if (rows > kMaxSeriesRows)
        return fail("The table has " + std::to_string(rows) + " rows. A series can make at most " +
                    std::to_string(kMaxSeriesRows) + " files; split the file.");
    return ok();
}

std::vector<PlannedFile> plan_series(const fs::path& directory, std::string_view pattern,
                                     const std::vector<Row>& rows) {
    SeriesNames names(directory);
    std::vector<PlannedFile> out;
    out.reserve(rows.size());
    for (const Row& row : rows) out.push_back(plan_row(names, pattern, row));
    return out;
}

Result<std::string> suggest_unique_filename(std::string_view directory, std::string_view filename) {
    const std::string_view dir = trim_space(directory);
    const std::string_view trimmed = trim_space(filename);
    if (dir.empty() || trimmed.empty()) return std::string(filename);
    // A name that is no plain file name is never joined to the folder.
    if (!check_file_name(trimmed)) return std::string(trimmed);
    const fs::path folder{std::string(dir)};
    struct stat st {};
    // Unlike entry_exists this follows links, so a link to a folder works as the folder.
    if (::stat(folder.c_str(), &st) != 0) return std::string(trimmed);
    const std::string name(trimmed);
    if (!entry_exists(folder / name)) return name;
    for (int i = 2; i <= kLastSuggestedNumber; ++i) {
        std::string candidate = filesystem::free_name::numbered(name, i);
        if (!entry_exists(folder / candidate)) return candidate;
    }
    return fail("Could not find a free filename after 1000 attempts");
}

bool target_exists(std::string_view directory, std::string_view filename) {
    const std::string_view dir = trim_space(directory);
    const std::string_view trimmed = trim_space(filename);
    if (dir.empty() || trimmed.empty()) return false;
    if (!check_file_name(trimmed)) return false;
    return entry_exists(fs::path(std::string(dir)) / std::string(trimmed));
}

}  // namespace tavvel_lib::commands::placeholders
