#pragma once
// One template file: its front matter split from its body, the `template:` block read and
// edited, the text written back, and the summary the library shows.

#include <optional>
#include <string>
#include <string_view>

#include "doc_templates/library.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::doc_templates {

enum class TemplateOutput { Md, Pdf, Html };
std::string_view output_name(TemplateOutput output);

struct Meta {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> version;
    bool builtin = false;
    TemplateOutput output = TemplateOutput::Md;
};

enum class FrontState { Absent, Invalid, Mapping };

struct Parts {
    FrontState state = FrontState::Absent;
    util::yaml::Node mapping = util::yaml::Node::mapping();  // when state is Mapping
    std::string body;
};

struct TemplateSummary {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    TemplateKind kind = TemplateKind::Document;
    TemplateOutput output = TemplateOutput::Md;
    bool builtin = false;
    std::string path;
    bool metadata_error = false;
};
Json to_json(const TemplateSummary& summary);

// A number's text, or a string trimmed (nothing when empty); nothing for any other value.
std::optional<std::string> scalar_string(const util::yaml::Node& node);

// The body without its leading CR and LF characters.
std::string_view strip_leading_breaks(std::string_view text);

Parts split(std::string_view text);
Result<std::string> render(const util::yaml::Node& mapping, std::string_view body);
// The mapping as block YAML, or the logged failure as `message`.
Result<std::string> emit_mapping(const util::yaml::Node& mapping, std::string_view message);

Meta meta_from_mapping(const util::yaml::Node& mapping);
util::yaml::Node& template_map(util::yaml::Node& mapping);
// The key's value moves into place, or, with no text, the key goes by swap removal.
void set_or_remove(util::yaml::Node& mapping, std::string_view key,
                   const std::optional<std::string>& text);
// The last entry takes the removed key's place; a missing key changes nothing.
void swap_remove(util::yaml::Node& mapping, std::string_view key);

TemplateSummary summarize(std::string_view id, const std::filesystem::path& path,
                          std::string_view text);

inline constexpr std::size_t kMaxNameChars = 200;
Result<std::string> check_name(std::string_view name);

}  // namespace tavvel_lib::doc_templates
