#pragma once
// The document details panel: what a Markdown file's front matter says, its word count, its
// memory block, and every other front-matter key as an editable property; and the update
// that writes the user's edits back and renames the file after a new title.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "filesystem/frontmatter_record.hpp"
#include "services/documents/memory_block.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
namespace write_guard {
class WriteGuard;
}
}  // namespace tavvel_lib::filesystem

namespace tavvel_lib::services::document_details {

inline constexpr std::string_view kUnreadablePropertiesMessage =
    "The document's properties could not be read. Fix them in another editor first.";

// Keys the panel shows in their own fields (or never): not properties.
bool is_reserved_key(std::string_view key);
// 1 to 64 bytes: an ASCII letter or "_", then ASCII letters, digits, "_" or "-".
bool is_valid_property_key(std::string_view key);
// A scalar, or a sequence of scalars; nothing tagged with a tag of its own.
bool is_displayable(const util::yaml::Node& value);

// The text a value shows: "" for null, "true"/"false", the shortest decimal of a number
// (a float keeps a fraction digit: "1.0"; ".nan", ".inf", "-.inf"), a string as it is,
// anything else as trimmed YAML.
std::string scalar_to_string(const util::yaml::Node& value);
// Typed text back to a value: "" is null, then a 64-bit integer, a finite float written with
// ".", "e" or "E", "true"/"false"; anything else stays a string.
util::yaml::Node parse_user_scalar(std::string_view text);

// A property's value on the wire: a JSON string or a JSON array of strings.
using PropertyValue = std::variant<std::string, std::vector<std::string>>;

struct DocumentProperty {
    std::string key;
    PropertyValue value;

    static Result<DocumentProperty> from_json(const Json& value);
    friend bool operator==(const DocumentProperty&, const DocumentProperty&) = default;
};
Json to_json(const DocumentProperty& property);

struct DocumentMemoryDetails {
    std::optional<std::string> document_type;
    std::optional<std::string> language;
    std::optional<std::string> tone;
    std::vector<std::string> constraints;
    std::optional<std::string> focus;
};
Json to_json(const DocumentMemoryDetails& memory);

struct DocumentDetails {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::vector<std::string> tags;
    std::optional<std::string> category;
    std::optional<std::string> source;
    std::string created;  // RFC 3339, "+00:00"
    std::string modified;
    std::string status;  // "draft" or "active"
    uint64_t word_count = 0;
    // The body's length in the unit its script is counted in (text_count).
    uint64_t character_count = 0;
    std::string count_unit = "words";
    std::optional<DocumentMemoryDetails> memory;
    std::vector<DocumentProperty> properties;
};
Json to_json(const DocumentDetails& details);

struct DocumentMemoryUpdate {
    std::optional<std::string> document_type;
    std::optional<std::string> language;
    std::optional<std::string> tone;
    std::optional<std::vector<std::string>> constraints;
    std::optional<std::string> focus;

    static Result<DocumentMemoryUpdate> from_json(const Json& value);
};

struct DocumentDetailsUpdate {
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> category;
    std::optional<DocumentMemoryUpdate> memory;
    std::optional<std::vector<DocumentProperty>> properties;

    static Result<DocumentDetailsUpdate> from_json(const Json& value);
};

// Words: maximal runs of characters that are not Unicode white space.
using util::count_words;

// The front matter and body of a document, with its memory block read. Fails when there is
// no block, it is not closed, or it (or its memory block) does not read.
struct ParsedDocument {
    filesystem::frontmatter::DocumentFrontmatter frontmatter;
    std::string body;
    std::optional<memory_block::DocumentMemoryBlock> memory;
};
Result<ParsedDocument> parse_document(std::string_view text);

// The front matter to write into: the file's, or a new one titled after the file's stem
// when the text has no block; a block that is there but does not read is refused.
Result<ParsedDocument> parse_or_start(std::string_view text, const std::filesystem::path& path);

// The new list of extra keys: given keys take their new values (an unedited value keeps
// what was written), displayable keys not given go, the rest stays; new keys come last.
std::vector<std::pair<std::string, util::yaml::Node>> merge_properties(
    const std::vector<std::pair<std::string, util::yaml::Node>>& current,
    const std::vector<DocumentProperty>& given);

// The memory block after the user's edit; nothing when it no longer holds anything.
std::optional<memory_block::DocumentMemoryBlock> apply_memory_update(
    std::optional<memory_block::DocumentMemoryBlock> current, const DocumentMemoryUpdate& update);

// Applies every part of the update that is present and stamps `modified`.
void apply_update(ParsedDocument& document, const DocumentDetailsUpdate& update);

Result<DocumentDetails> get_document_details(const std::filesystem::path& path);

// Gives the document's path afterwards: the new name when a changed title renamed it. The
// file is resolved once beneath its root and changed under its folder's lock: read, edited
// (only the keys the update sets, and `modified`, are written; every other line stays) and
// replaced only while it is still the file that was read. `before_write` runs between the
// read and the write (tests change the file there).
Result<std::string> update_document_details(
    const std::filesystem::path& path, const DocumentDetailsUpdate& update,
    const filesystem::write_guard::WriteGuard& guard, const filesystem::TavvelConfig& config,
    const std::function<void(const std::filesystem::path&)>& before_write = {});

}  // namespace tavvel_lib::services::document_details
