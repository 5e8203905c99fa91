#pragma once
// The typed front matter of a Markdown document. Known keys have their own fields; every
// other top-level key is kept in `extra` with its value and in file order, so reading a
// block, changing a field and writing it back loses nothing at the top level.
//
// Reading is strict: a known key given twice, a value of the wrong kind, an unknown status
// or a date-time that does not parse makes the whole block unreadable. Known keys missing
// from the block take the default record's values (a fresh id, the current time).

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::filesystem::frontmatter {

enum class DocumentStatus { Draft, Active };
// "draft" / "active", as written in the block.
std::string_view status_name(DocumentStatus status);
// "Draft" / "Active".
std::ostream& operator<<(std::ostream& os, DocumentStatus status);

struct Entity {
    std::string type;
    std::string value;
    std::optional<float> confidence;

    friend bool operator==(const Entity&, const Entity&) = default;
};

struct WorkflowMeta {
    std::string id;
    std::string status;  // free form
    std::optional<Json> output;

    friend bool operator==(const WorkflowMeta&, const WorkflowMeta&) = default;
};

struct DocumentFrontmatter {
    // The default record: a fresh document id, created == modified == now, status active.
    DocumentFrontmatter();
    // A new document: the default record with this title (unchanged) and source "create".
    explicit DocumentFrontmatter(std::string title);
    // A document made by the import conversion: as above with source "import".
    static DocumentFrontmatter for_import(std::string title);

    std::string id;
    std::optional<std::string> title;
    util::SystemTime created;
    util::SystemTime modified;
    std::vector<std::string> tags;
    std::optional<std::string> category;
    DocumentStatus status = DocumentStatus::Active;
    std::optional<std::string> source;
    std::optional<std::string> summary;
    std::optional<std::vector<Entity>> entities;
    std::vector<std::string> related;
    std::optional<std::string> parent;
    std::optional<WorkflowMeta> workflow;
    std::optional<std::string> source_file;
    std::optional<util::SystemTime> converted;
    // The chat agent's memory block, a mapping kept as written; its own reader and writer
    // interpret it.
    std::optional<util::yaml::Node> tavvel;
    std::vector<std::pair<std::string, util::yaml::Node>> extra;
    // The block the record was read from, so that writing it back keeps the text of every
    // value it did not change. Not part of the record's value.
    struct BlockAsRead {
        std::shared_ptr<const util::yaml::Node> node;
        friend bool operator==(const BlockAsRead&, const BlockAsRead&) { return true; }
    } as_read;

    friend bool operator==(const DocumentFrontmatter&, const DocumentFrontmatter&) = default;
};

// Reads a record from the YAML text of a block. Errors carry the reader's message with the
// line and column it reports.
Result<DocumentFrontmatter> frontmatter_from_yaml(std::string_view yaml);
Result<DocumentFrontmatter> frontmatter_from_node(const util::yaml::Node& node);

// The record as a YAML mapping, keys in field order, absent fields and empty lists left out;
// values unchanged since the record was read keep the form they had in the block.
util::yaml::Node frontmatter_to_node(const DocumentFrontmatter& record);

// "---\n" + the YAML mapping (ending with a line feed) + "---\n".
Result<std::string> serialize_frontmatter(const DocumentFrontmatter& record);

}  // namespace tavvel_lib::filesystem::frontmatter
