/*
 * Answers two requests about a document file: the list of its headings, and the text of one
 * section. Both read the body and compute the outline afresh, so the offsets that cut a section
 * belong to the very text they are applied to.
 */
#include "commands/outline.hpp"

#include "commands/args.hpp"
#include "services/documents/outline.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::commands {

namespace {

namespace outline = services::outline;

Result<Json> get_document_outline_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    const std::string body = TRY(outline::read_body(path));
    Json out = Json::array();
    for (auto& entry : outline::compute_outline(body)) {
        Json dto = Json::object();
        dto["anchor"] = std::move(entry.anchor);
        // A heading without a number still carries the key, as null.
        dto["doc_number"] = entry.doc_number ? Json(std::move(*entry.doc_number)) : Json(nullptr);
        dto["level"] = entry.level;
        dto["title"] = std::move(entry.title);
        out.push_back(std::move(dto));
    }
    return out;
}

Result<Json> get_document_section_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto section = TRY(arg<std::string>(inv, "section"));
    const std::string body = TRY(outline::read_body(path));
    const auto entries = outline::compute_outline(body);
    const auto* entry = outline::find_section(entries, section);
    // The caller may hold an outline from before an edit, so a section that cannot be found is an
    // ordinary outcome with its own message.
    if (!entry) {
        return fail("Section " + std::string(text::trim_space(section)) +
                    " is no longer in that document");
    }
    // Offsets count bytes and the end is exclusive: start 120 and end 300 give 180 bytes.
    return Json(body.substr(entry->start, entry->end - entry->start));
}

}  // namespace

void register_outline_commands(CommandTable& table) {
    table.add("get_document_outline", Subsystem::Workspace, CommandMode::Async,
              get_document_outline_command);
    table.add("get_document_section", Subsystem::Workspace, CommandMode::Async,
              get_document_section_command);
}

}  // namespace tavvel_lib::commands
