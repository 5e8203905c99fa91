#pragma once
// The per-document memory of the assistant, kept under the front-matter key `tavvel`: the
// kind of document, its language and tone, the user's durable writing rules, a focus, and
// the accepted playbook deviations. The document file is its only store.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::services::memory_block {

// How many writing rules a block keeps; the oldest go first.
inline constexpr std::size_t kMaxConstraints = 10;

struct DocumentMemoryBlock {
    std::optional<std::string> document_type;
    std::optional<std::string> language;
    std::optional<std::string> tone;
    std::vector<std::string> constraints;  // oldest first
    std::optional<std::string> focus;
    // The accepted deviations as written; the playbook exceptions read and write their items.
    std::optional<util::yaml::Node> playbook_exceptions;
    // Every other key of the block, written back after the known ones in byte order.
    std::map<std::string, util::yaml::Node> extra;

    // Adds a rule unless an equal one is stored; the oldest goes past kMaxConstraints.
    void add_constraint(std::string rule);
    // Keeps only the newest kMaxConstraints rules.
    void enforce_limits();
    // Nothing set, no rules, no exceptions and no other keys: the block need not be written.
    bool nothing_to_store() const;

    friend bool operator==(const DocumentMemoryBlock&, const DocumentMemoryBlock&) = default;
};

// No entries, no unreadable items and no other value: null, or an empty sequence.
bool exceptions_empty(const std::optional<util::yaml::Node>& value);

// Reads the value of `tavvel`: a mapping whose known keys may be missing; a null optional
// field is absent; a rule list holds scalars. A value of another shape is an error.
Result<DocumentMemoryBlock> from_yaml(const util::yaml::Node& node);
// The mapping in field order: document_type, language, tone, constraints, focus,
// playbook_exceptions, then the other keys; absent fields, no rules and no exceptions are
// left out.
util::yaml::Node to_yaml(const DocumentMemoryBlock& block);

// A label as a model or a user writes it, made uniform: trimmed, lower-cased, blanks as "_";
// nothing when empty, longer than 32 characters, or holding anything but letters, digits,
// "-" and "_".
std::optional<std::string> label_value(std::string_view text);
// A language code: 2 or 3 ASCII letters, lower-cased, optionally "-" (or "_") and 2 to 4
// ASCII letters or digits kept as written.
std::optional<std::string> language_code(std::string_view text);

// The "[MEMORY: type=..., lang=..., tone=...]" line a model ends its answer with: the block
// holding what it names and the answer without it; nothing when there is no usable tag.
std::optional<std::pair<DocumentMemoryBlock, std::string>> parse_memory_bootstrap_tag(
    std::string_view answer);

// The "[CONSTRAINT: ...]" tags of an answer: the rules they name, in tag order (a rule
// written twice is listed twice), and the answer without them, runs of blank lines shortened
// and trailing white space removed (also when it held no tag).
struct ConstraintTags {
    std::vector<std::string> rules;
    std::string text;
};
ConstraintTags parse_constraint_tags(std::string_view answer);

// The model's classification answer as JSON, a code fence around it removed.
Result<Json> parse_classification_json(std::string_view answer);

// A classification applied to a block: "type", "language" and "tone" when they read as a
// label or code (with `fill_only`, only into fields that are absent), "constraints" replacing
// the rules (never with `fill_only`), and the summary for the front matter's `summary` key.
// A value that is not an object changes nothing.
struct Classification {
    DocumentMemoryBlock block;
    std::optional<std::string> summary;
};
Classification apply_classification_json(const Json& value, DocumentMemoryBlock block,
                                         bool fill_only);

struct RoleText {
    std::string_view role;
    std::string_view content;
};
// Tone and language requests in the user's messages, oldest first, applied to the block;
// a tone change is also kept as a rule.
void extract_updates(const std::vector<RoleText>& messages, DocumentMemoryBlock& block);

// A classification without a model: the language from the letters of the first 2000
// characters, the document type from keywords in the first heading, the head and the file
// name.
DocumentMemoryBlock bootstrap_memory_heuristic(std::string_view content,
                                               std::string_view file_name);

}  // namespace tavvel_lib::services::memory_block
