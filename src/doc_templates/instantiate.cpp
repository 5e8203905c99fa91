/*
 * Loads a template by id and reduces it to what a new document takes over. The text is used twice:
 * the summary gives name, kind and output, while a separate split gives the mapping and the body.
 * Stripping keys from that mapping therefore can't disturb the summary, even though the `template`
 * key itself is removed.
 */
#include "doc_templates/instantiate.hpp"

#include <array>

#include "doc_templates/library.hpp"

namespace tavvel_lib::doc_templates {

namespace {

// Keys a new document never inherits, removed in this order.
constexpr std::array<std::string_view, 12> kNotInherited = {
    "template", "id",       "title",   "created", "modified",    "tavvel",
    "summary",  "entities", "related", "parent",  "source_file", "converted"};

}  // namespace

Json to_json(const InstantiatedTemplate& made) {
    Json out = Json::object();
    out["name"] = made.name;
    out["kind"] = std::string(kind_name(made.kind));
    out["output"] = std::string(output_name(made.output));
    out["extra_frontmatter"] =
        made.extra_frontmatter ? Json(*made.extra_frontmatter) : Json(nullptr);
    out["body"] = made.body;
    return out;
}

Result<InstantiatedTemplate> instantiate(const std::filesystem::path& folder, std::string_view id) {
    const auto path = TRY(resolve_existing(folder, id));
    const std::string text = TRY(read_template(path));
    const TemplateSummary summary = summarize(id, path, text);
    Parts parts = split(text);
    // Only an unreadable block stops here; a template without any block goes on.
    if (parts.state == FrontState::Invalid) {
        return fail(
            "The properties at the top of this template can't be read. Open the file from "
            "Settings to fix them.");
    }
    for (const auto key : kNotInherited) swap_remove(parts.mapping, key);
    InstantiatedTemplate made;
    made.name = summary.name;
    made.kind = summary.kind;
    made.output = summary.output;
    // When no key is left the field stays absent, which to_json writes as null instead of an empty
    // block.
    if (!parts.mapping.entries().empty()) {
        made.extra_frontmatter = TRY(emit_mapping(parts.mapping, kCouldNotRead));
    }
    made.body = std::move(parts.body);
    return made;
}

}  // namespace tavvel_lib::doc_templates
