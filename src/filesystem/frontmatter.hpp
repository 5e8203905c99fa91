#pragma once
// The YAML front matter block of a Markdown document and the document id it carries.
//
// Three block finders with different rules, each used by fixed callers:
// - frontmatter_bounds, the standard finder (parsing, id reading and writing): marker lines
//   are "---" once trailing whitespace is removed, so CR LF files and "--- " work;
// - body_without_frontmatter (rename, playbook parser): "---" at the first byte, and a closing
//   line that reads "---" after one LF and one CR are removed;
// - strip_frontmatter_matching_editor (chunker, outline, search): byte offsets that agree
//   with the editor, which does not treat "---\r" as a marker.
// All three skip a byte-order mark at the start of the text, and the id writers keep it at the
// start of the file. Id writers rewrite a file only as one update of its front matter
// (update_frontmatter: read under the folder's lock, replaced through the guarded replace),
// and drop only the blank lines that open the body, never the indentation of its first line.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filesystem/frontmatter_record.hpp"
#include "filesystem/guarded_replace.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
namespace write_guard {
class WriteGuard;
}
}  // namespace tavvel_lib::filesystem

namespace tavvel_lib::filesystem::frontmatter {

// How many bytes the fast id read looks at before it considers the whole file.
inline constexpr std::size_t kIdHeadBytes = 65536;

struct FrontmatterBounds {
    std::string_view yaml;  // between the marker lines; may be empty, keeps CR characters
    std::string_view rest;  // after the closing marker line's line feed
};

// True when the first line (after a byte-order mark), trailing whitespace removed, is exactly
// "---".
bool opens_frontmatter(std::string_view text);
// The standard finder. Skips a byte-order mark, but not leading whitespace.
std::optional<FrontmatterBounds> frontmatter_bounds(std::string_view text);

// Leading whitespace is allowed before the block; the body loses its leading blank lines.
Result<std::pair<DocumentFrontmatter, std::string>> parse_frontmatter(std::string_view content);
std::optional<std::pair<DocumentFrontmatter, std::string>> try_parse_frontmatter(
    std::string_view content);
// The serialized block, one line feed, then the body.
Result<std::string> combine_frontmatter_and_body(const DocumentFrontmatter& record,
                                                 std::string_view body);

std::optional<std::string> body_without_frontmatter(std::string_view text);

struct EditorBody {
    std::size_t offset = 0;  // byte offset of the body within the text
    std::string_view body;
};
EditorBody strip_frontmatter_matching_editor(std::string_view text);

// The value of `id` when it is a non-empty YAML string; never fails.
std::optional<std::string> read_id_from_yaml(std::string_view yaml);
// The same answer without a YAML parse, for a block made only of top-level keys with
// one-line plain or simply quoted values, lists of such values and comments: the outer
// nothing when the block has any other form and only a parse can tell.
std::optional<std::optional<std::string>> read_id_from_simple_yaml(std::string_view yaml);
// Reads at most the first 64 KiB unless that head is full and opens a block.
std::optional<std::string> read_frontmatter_id(const std::filesystem::path& path);

// "doc_" and the first 12 hex digits of a random version-4 UUID.
std::string generate_document_id();
// Exactly the generated shape: "doc_" and 12 lower-case hex digits.
bool is_remintable_id(std::string_view id);

// The extension (ASCII case ignored) is md, markdown or txt.
bool can_have_frontmatter(const std::filesystem::path& path);
Status validate_markdown_extension(const std::filesystem::path& path);

// The mapping rewritten with `id` (in its old place, or first when new). Comments and
// layout of the block do not survive.
Result<std::string> set_id_in_yaml(std::string_view yaml, std::string_view id);
// For a block without a usable id: adds `id` first, or replaces a value that is not a usable
// id in place, so that the written id is the one read back.
Result<std::string> inject_id_into_yaml(std::string_view yaml, std::string_view id);

// Where the id writers may write. A file is rewritten only when the guard admits the file
// itself (a link: the file it leads to, which is also the one replaced) and its owner may
// write it; otherwise the writer fails and the file stays as it was.
struct WriteScope {
    const write_guard::WriteGuard& guard;
    const TavvelConfig& config;
};

// The id the file holds from now on, minting and writing one when it has none.
Result<std::string> ensure_frontmatter_id(const std::filesystem::path& path,
                                          const WriteScope& scope);

// The same for many files at once: judged against one snapshot of the write guard's settings,
// read and prepared on up to `workers` threads and written as one batch replace. One result
// per path, in order; a file refused fails alone, and one another writer changed meanwhile is
// read again under its folder's lock and given an id alone.
std::vector<Result<std::string>> ensure_frontmatter_ids(
    const std::vector<std::filesystem::path>& paths, const WriteScope& scope, std::size_t workers);

struct CandidateIdOutcome {
    std::string id;
    bool differs = false;  // the file already held another id, which wins
};
// Writes `candidate` when the file has no id; otherwise gives the file's id.
Result<CandidateIdOutcome> ensure_frontmatter_id_with_candidate(const std::filesystem::path& path,
                                                                std::string_view candidate,
                                                                const WriteScope& scope);
// Writes `id` whatever the file holds.
Status force_set_frontmatter_id(const std::filesystem::path& path, std::string_view id,
                                const WriteScope& scope);

}  // namespace tavvel_lib::filesystem::frontmatter
