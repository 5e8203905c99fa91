/*
 * Turns a template file's text into metadata and body, and back into text. `split` cuts the front
 * matter off and judges whether it is usable, `meta_from_mapping` reads the `template` block from
 * it, and `summarize` joins both with fallbacks for a missing name. To change a file, the block is
 * edited in place through `template_map` and the set and remove helpers, then `render` writes
 * mapping and body out again. Keys outside the `template` block stay in the mapping on the way
 * through.
 */
#include "doc_templates/template_file.hpp"

#include "filesystem/frontmatter.hpp"
#include "filesystem/paths.hpp"
#include "playbook/parser.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::doc_templates {

namespace yaml = util::yaml;

std::string_view output_name(TemplateOutput output) {
    switch (output) {
        case TemplateOutput::Pdf:
            return "pdf";
        case TemplateOutput::Html:
            return "html";
        case TemplateOutput::Md:
            break;
    }
    return "md";
}

Json to_json(const TemplateSummary& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["name"] = s.name;
    out["description"] = s.description ? Json(*s.description) : Json(nullptr);
    out["kind"] = std::string(kind_name(s.kind));
    out["output"] = std::string(output_name(s.output));
    out["builtin"] = s.builtin;
    out["path"] = s.path;
    out["metadata_error"] = s.metadata_error;
    return out;
}

std::optional<std::string> scalar_string(const yaml::Node& node) {
    // Numbers are tested first, so an unquoted `name: 2024` still gives a name; booleans, lists
    // and mappings give nothing.
    if (node.is_int() || node.is_float()) return node.scalar_text();
    if (!node.is_string()) return std::nullopt;
    const auto trimmed = text::trim_space(node.as_string());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Spaces are kept, so an indented first line survives: "\r\n\n  x" becomes "  x". Text made only
// of breaks becomes empty.
std::string_view strip_leading_breaks(std::string_view text) {
    const auto first = text.find_first_not_of("\r\n");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

Parts split(std::string_view text) {
    Parts parts;
    const auto bounds = filesystem::frontmatter::frontmatter_bounds(text);
    if (!bounds) {
        // Without front matter the whole text is the body, leading breaks included, and the state
        // stays Absent.
        parts.body = std::string(text);
        return parts;
    }
    // The body is filled in before the YAML is judged, so a file with broken front matter still
    // yields its body.
    parts.body = std::string(strip_leading_breaks(bounds->rest));
    auto node = yaml::parse(bounds->yaml);
    // An empty block parses as null and counts as a mapping without entries. A list, a plain
    // scalar or a tagged root is Invalid.
    if (!node || !(node->is_null() || node->is_mapping()) || !node->tag().empty()) {
        parts.state = FrontState::Invalid;
        return parts;
    }
    parts.state = FrontState::Mapping;
    if (node->is_mapping()) parts.mapping = std::move(*node);
    return parts;
}

Result<std::string> emit_mapping(const yaml::Node& mapping, std::string_view message) {
    try {
        return yaml::emit(mapping);
    } catch (const std::exception& e) {
        log::warn("doc_templates: cannot serialize frontmatter: {}", e.what());
        return fail(std::string(message));
    }
}

Result<std::string> render(const yaml::Node& mapping, std::string_view body) {
    std::string out = "---\n";
    out += TRY(emit_mapping(mapping, kCouldNotSave));
    // The closing fence must start its own line. `out` already holds the opening fence, so
    // `back()` has a character to read.
    if (out.back() != '\n') out += '\n';
    out += "---\n\n";
    // Dropping the leading breaks leaves exactly one blank line after the fence, so repeated
    // reading and saving does not pile up more.
    out += strip_leading_breaks(body);
    return out;
}

Meta meta_from_mapping(const yaml::Node& mapping) {
    Meta meta;
    const yaml::Node* block = mapping.find("template");
    if (!block || !block->is_mapping()) return meta;
    if (const auto* v = block->find("name")) meta.name = scalar_string(*v);
    if (const auto* v = block->find("description")) meta.description = scalar_string(*v);
    if (const auto* v = block->find("version")) meta.version = scalar_string(*v);
    // Only a real YAML boolean counts: a quoted "true" reads as false.
    if (const auto* v = block->find("builtin")) meta.builtin = v->is_bool() && v->as_bool();
    if (const auto* v = block->find("output")) {
        if (auto text = scalar_string(*v)) {
            // Case is ignored, so `PDF` selects Pdf; an unknown format keeps the default Md.
            const std::string lower = util::ascii_lower(*text);
            if (lower == "pdf") meta.output = TemplateOutput::Pdf;
            if (lower == "html") meta.output = TemplateOutput::Html;
        }
    }
    return meta;
}

// Creates the block when it is absent and replaces it when it is not a mapping. The reference
// points into `mapping`, so finish with it before changing the outer entries.
yaml::Node& template_map(yaml::Node& mapping) {
    yaml::Node* block = mapping.find("template");
    if (!block || !block->is_mapping()) {
        mapping.set("template", yaml::Node::mapping());
        block = mapping.find("template");
    }
    return *block;
}

void swap_remove(yaml::Node& mapping, std::string_view key) {
    auto& entries = mapping.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first != key) continue;
        // Removing b from a, b, c, d leaves a, d, c. The test keeps the last entry from being
        // moved onto itself.
        if (i + 1 != entries.size()) entries[i] = std::move(entries.back());
        entries.pop_back();
        return;
    }
}

void set_or_remove(yaml::Node& mapping, std::string_view key,
                   const std::optional<std::string>& text) {
    if (text) {
        mapping.set(std::string(key), yaml::Node::string(*text));
    } else {
        swap_remove(mapping, key);
    }
}

namespace {

// The rest of the first line starting "# ", trimmed; the first such line decides.
std::optional<std::string> heading_name(std::string_view body) {
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The match is exact at the line start, so "## Part" and an indented "# Part" are passed
        // over. A heading with no text ends the search without a name.
        if (line.starts_with("# ")) {
            const auto rest = text::trim_space(line.substr(2));
            if (rest.empty()) return std::nullopt;
            return std::string(rest);
        }
        if (end == body.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool has_visible(std::string_view text) { return !text::trim_space(text).empty(); }

}  // namespace

TemplateSummary summarize(std::string_view id, const std::filesystem::path& path,
                          std::string_view text) {
    const Parts parts = split(text);
    Meta meta;
    // With invalid front matter `meta` keeps its defaults, so the file still gets a summary, with
    // a derived name and `metadata_error` set.
    if (parts.state == FrontState::Mapping) meta = meta_from_mapping(parts.mapping);
    TemplateSummary s;
    s.id = std::string(id);
    s.kind = kind_of(id);
    if (meta.name) {
        s.name = *meta.name;
    } else {
        std::optional<std::string> derived;
        if (s.kind == TemplateKind::Playbook) {
            auto name = ::tavvel_lib::playbook::parser::parse(parts.body).name;
            if (has_visible(name)) derived = std::move(name);
        } else {
            derived = heading_name(parts.body);
        }
        const std::size_t suffix = s.kind == TemplateKind::Playbook ? 12 : 3;
        // Last resort when neither metadata nor body names the template: the document id
        // `letter.md` loses 3 characters and becomes `letter`.
        s.name = derived ? *derived : std::string(id.substr(0, id.size() - suffix));
    }
    s.description = meta.description;
    s.output = meta.output;
    s.builtin = meta.builtin;
    s.path = filesystem::paths::norm(path);
    s.metadata_error = parts.state == FrontState::Invalid;
    return s;
}

Result<std::string> check_name(std::string_view name) {
    const auto trimmed = text::trim_space(name);
    if (trimmed.empty()) return fail("Give the template a name.");
    std::size_t chars = 0;
    // Counts characters, not bytes: 200 letters "é" take 400 bytes in UTF-8 and still fit.
    util::for_each_scalar(trimmed, [&](uint32_t, std::size_t, std::size_t) { ++chars; });
    if (chars > kMaxNameChars || trimmed.find_first_of("\r\n") != std::string_view::npos) {
        return fail("A template name is one line of at most " + std::to_string(kMaxNameChars) +
                    " characters.");
    }
    return std::string(trimmed);
}

}  // namespace tavvel_lib::doc_templates
