#pragma once
// Plain line search over the document files of the workspace, without the index: every line
// that contains the query, ignoring case (full Unicode lower-casing), with one line of
// context on each side. No state, no database, no writes.
//
// Only regular files are read, never more than kMaxSearchFileBytes each; a link is followed
// only when what it leads to lies inside the root being walked, and each folder is walked
// once, so links that loop or leave the root cost nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/private_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::workspace_search {

// Larger files are passed over; a file of exactly this size is searched.
inline constexpr std::size_t kMaxSearchFileBytes = std::size_t{10} << 20;
// The root is level 0; documents in a folder this many levels down are still searched.
inline constexpr int kMaxSearchDepth = 20;

// Files are read and searched by this many threads at most, the walk beside them.
inline constexpr std::size_t kMaxSearchThreads = 8;

// A hit's line, and each context line, carries at most this many bytes of its line: a
// one-line file of 10 MB would otherwise be sent whole with every hit.
inline constexpr std::size_t kMaxHitLineBytes = 400;
// How far before the match a cut line starts, so the match sits near its start.
inline constexpr std::size_t kHitLeadBytes = 120;
// Stands where a cut took text away, at either end ("\u2026", the ellipsis).
inline constexpr std::string_view kCutMark = "\u2026";

struct FileSearchResult {
    std::string file_path;       // lossy UTF-8 of the path, or the caller's label
    std::string file_name;       // last component, "unknown" when it has none or is not UTF-8
    uint64_t line_number = 0;    // 1-based within the body after the front matter
    std::string line_content;    // cut around the match past kMaxHitLineBytes
    std::string context_before;  // its end kept when cut
    std::string context_after;   // its start kept when cut
    float score = 1.0f;
    // Lines of its file that hold the query, all of them, when the search counted them (a
    // grouped search, or one file); zero when it did not.
    uint64_t file_hits = 0;

    friend bool operator==(const FileSearchResult&, const FileSearchResult&) = default;
};
void to_json(Json& j, const FileSearchResult& r);

// md, markdown or txt after the last dot (ASCII case ignored).
bool is_document_file(const std::filesystem::path& path);

// Searches each root on its own (in listing order, dot names skipped, down to
// kMaxSearchDepth) for up to `limit` hits, then shares the limit between the roots one hit
// per root at a time, and answers the shares grouped by root in root order. Folders that
// cannot be opened and files that cannot be read, are too large or are not UTF-8 are passed
// over; a failure while listing a folder ends the search with its error.
// `judge` names the program's own files: a document that is one of them under another name
// (a hard link) is never read.
Result<std::vector<FileSearchResult>> search_workspace_multi(
    const std::vector<std::filesystem::path>& roots, std::string_view query, std::size_t limit,
    const filesystem::private_files::PrivateFiles& judge = {});

// A search answered by file, so one large file cannot fill the answer and hide the others:
// at most `per_file` hits of each file (each hit counting all the file's hits), at most
// `files` files.
struct Grouping {
    std::size_t per_file = 3;
    std::size_t files = 100;
};

// Like search_workspace_multi, the share between roots made by files: one file per root at
// a time until `grouping.files`.
Result<std::vector<FileSearchResult>> search_workspace_grouped(
    const std::vector<std::filesystem::path>& roots, std::string_view query, Grouping grouping,
    const filesystem::private_files::PrivateFiles& judge = {});

// The hits of one document inside the roots (links followed only within the root that holds
// it), up to `limit`, each counting all of the file's hits: the rest of a group. A path in
// no root, or one that is not a document file, is refused; one that cannot be read (deleted
// meanwhile) gives no hits.
Result<std::vector<FileSearchResult>> search_file_in_roots(
    const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path,
    std::string_view query, std::size_t limit,
    const filesystem::private_files::PrivateFiles& judge = {});

// One document file; anything that cannot be searched gives no hits.
std::vector<FileSearchResult> search_single_file(const std::filesystem::path& path,
                                                 std::string_view query, std::size_t limit);

// A text held in memory; `label` stands as both path and name of every hit.
std::vector<FileSearchResult> search_content(std::string_view text, std::string_view label,
                                             std::string_view query, std::size_t limit);

}  // namespace tavvel_lib::services::workspace_search
