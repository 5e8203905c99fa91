#pragma once
// The line-based document parser behind the front end's parse commands and the file
// scanner: front matter, a flat list of typed blocks (fenced code, ATX headings, bullet and
// numbered items, quotes, paragraphs), a word count and the body. Deliberately not
// CommonMark: it recognises only these line shapes, in one pass.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::document_parser {

struct ParsedDocumentDto {
    database::models::FrontmatterDto frontmatter;
    std::vector<database::models::ParsedBlockDto> blocks;
    int32_t word_count = 0;
    std::string raw_content;  // the body after the front matter, trimmed
};
void to_json(Json& j, const ParsedDocumentDto& v);

// Never fails: front matter that is not readable YAML is logged and treated as absent.
ParsedDocumentDto parse_content(std::string_view content);

// The whole file as UTF-8, then parse_content. Fails when the file cannot be read or is not
// UTF-8.
Result<ParsedDocumentDto> parse_file(const std::filesystem::path& path);

}  // namespace tavvel_lib::services::document_parser
