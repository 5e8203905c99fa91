#pragma once
// The material for a new document made from a template: its name, kind and output, the front
// matter keys a document inherits, and the body. Nothing is written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "doc_templates/template_file.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::doc_templates {

struct InstantiatedTemplate {
    std::string name;
    TemplateKind kind = TemplateKind::Document;
    TemplateOutput output = TemplateOutput::Md;
    std::optional<std::string> extra_frontmatter;  // block YAML, no marker lines
    std::string body;
};
Json to_json(const InstantiatedTemplate& made);

Result<InstantiatedTemplate> instantiate(const std::filesystem::path& folder, std::string_view id);

}  // namespace tavvel_lib::doc_templates
