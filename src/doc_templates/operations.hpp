#pragma once
// The library's operations behind its commands: list, open, save, create, duplicate and the
// checks before a delete. Each reads the folder afresh; nothing is held between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc_templates/template_file.hpp"
#include "filesystem/guarded_replace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::doc_templates {

struct DocTemplate {
    TemplateSummary summary;
    std::string body;
    std::optional<uint64_t> modified_ms;
};
Json to_json(const DocTemplate& doc);

struct TemplateUpdate {
    std::string name;
    std::optional<std::string> description;
    std::optional<TemplateOutput> output;
    std::string body;
};

inline constexpr std::size_t kMaxDescriptionChars = 1000;
inline constexpr std::string_view kChangedOnDisk =
    "This template changed on disk. Reopen it and try again.";

// Whole milliseconds since the epoch; nothing before it.
std::optional<uint64_t> ms_of(const filesystem::frontmatter::MtimeSnapshot& snapshot);

// Sorted by lower-cased name, then id; files that are not readable templates are left out.
Result<std::vector<TemplateSummary>> list(const std::filesystem::path& folder);
Result<DocTemplate> get(const std::filesystem::path& folder, std::string_view id);
Result<DocTemplate> save(const std::filesystem::path& folder, std::string_view id,
                         const TemplateUpdate& update, std::optional<uint64_t> expected_ms);
Result<TemplateSummary> create(const std::filesystem::path& folder, TemplateKind kind,
                               std::string_view name, const std::optional<std::string>& body);
Result<TemplateSummary> duplicate(const std::filesystem::path& folder, std::string_view id);
// The file a delete may move to the trash: resolved, readable, not built-in.
Result<std::filesystem::path> deletable(const std::filesystem::path& folder, std::string_view id);

}  // namespace tavvel_lib::doc_templates
