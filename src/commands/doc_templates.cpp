/*
 * Carries the template commands to the doc_templates library, which works on one folder under the
 * app data. The handlers parse their arguments first, with the wire structs turning text into
 * enums, then take the folder from the config, call the library and send its result back as JSON.
 * Deleting differs: the library only names the path, and the move to the trash happens here.
 * Registration puts the handlers that use the folder behind one shared time limit.
 */
#include "commands/doc_templates.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/args.hpp"
#include "doc_templates/builtins.hpp"
#include "doc_templates/instantiate.hpp"
#include "doc_templates/operations.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "services/workspace/trash.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::doc_templates {

namespace {

using namespace std::chrono_literals;
namespace dt = ::tavvel_lib::doc_templates;
namespace json = util::json;

// Far beyond any file operation on one folder; a task still running then is given up. A task
// that cannot finish is the library not opening.
constexpr auto kBlockingLimit = 5min;

// Lets arg<KindWire> parse the enum from its wire text. The match is exact, so "Playbook" with a
// capital is refused with an error built from the two accepted words.
struct KindWire {
    dt::TemplateKind kind = dt::TemplateKind::Document;
    static Result<KindWire> from_json(const Json& value) {
        const std::string text = TRY(json::read<std::string>(value));
        if (text == "document") return KindWire{dt::TemplateKind::Document};
        if (text == "playbook") return KindWire{dt::TemplateKind::Playbook};
        return fail(json::unknown_variant(text, {"document", "playbook"}));
    }
};

// Md is only the starting value of the member, not a fallback: unknown text is an error.
struct OutputWire {
    dt::TemplateOutput output = dt::TemplateOutput::Md;
    static Result<OutputWire> from_json(const Json& value) {
        const std::string text = TRY(json::read<std::string>(value));
        if (text == "md") return OutputWire{dt::TemplateOutput::Md};
        if (text == "pdf") return OutputWire{dt::TemplateOutput::Pdf};
        if (text == "html") return OutputWire{dt::TemplateOutput::Html};
        return fail(json::unknown_variant(text, {"md", "pdf", "html"}));
    }
};

// `name` and `body` are required even when just one of them changes, so a save carries the whole
// body each time.
struct UpdateWire {
    dt::TemplateUpdate update;
    static Result<UpdateWire> from_json(const Json& value) {
        const auto reader = TRY(json::ObjectReader::open(value, "struct TemplateUpdate"));
        UpdateWire out;
        out.update.name = TRY(reader.required<std::string>("name"));
        out.update.description = TRY(reader.optional<std::string>("description"));
        // Without `output` the field keeps whatever TemplateUpdate starts with; it is assigned
        // only when the caller sent one.
        if (auto output = TRY(reader.optional<OutputWire>("output"))) {
            out.update.output = output->output;
        }
        out.update.body = TRY(reader.required<std::string>("body"));
        return out;
    }
};

// The handlers get their folder through this one function, so they cannot disagree on where the
// library lives.
std::filesystem::path folder_of(const filesystem::TavvelConfig& config) {
    return dt::templates_dir(config.app_data());
}

Result<Json> list(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    const auto found = TRY(dt::list(folder));
    // Starts as an array, so an empty library is sent as [] and not as null. The order is the one
    // dt::list returned.
    Json out = Json::array();
    for (const auto& summary : found) out.push_back(dt::to_json(summary));
    return out;
}

Result<Json> get(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(dt::get(folder, id)));
}

Result<Json> save(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    const auto update = TRY(arg<UpdateWire>(inv, "update"));
    // Handed on as it came, or empty when the caller sends none; dealing with it is left to
    // dt::save.
    const auto expected = TRY(opt_arg<uint64_t>(inv, "expectedModifiedMs"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(dt::save(folder, id, update.update, expected)));
}

Result<Json> create(const Services& svc, shell::Invocation& inv) {
    const auto kind = TRY(arg<KindWire>(inv, "kind"));
    const auto name = TRY(arg<std::string>(inv, "name"));
    const auto body = TRY(opt_arg<std::string>(inv, "body"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(dt::create(folder, kind.kind, name, body)));
}

Result<Json> duplicate(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(dt::duplicate(folder, id)));
}

Result<Json> instantiate(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(dt::instantiate(folder, id)));
}

Result<Json> delete_with(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = svc.config.get();
    const auto folder = folder_of(*config);
    // The path comes from the library and is not built from the id here, so a refusal by deletable
    // ends the command before anything is moved.
    const auto path = TRY(dt::deletable(folder, id));
    // The log gets the path and the cause, while the caller gets only the fixed sentence below.
    if (auto moved = services::workspace_files::move_to_system_trash(path); !moved) {
        log::warn("doc_templates: cannot trash {}: {}", filesystem::paths::norm(path),
                  moved.error().message());
        return fail("The template could not be moved to the trash.");
    }
    return Json(nullptr);
}

Result<Json> blank_playbook(shell::Invocation&) { return Json(std::string(dt::blank_playbook())); }

}  // namespace

}  // namespace tavvel_lib::commands::doc_templates

namespace tavvel_lib::commands {

void register_doc_template_commands(CommandTable& table) {
    namespace c = doc_templates;
    // A timeout and a failed task carry the same text, so the front end cannot tell them apart by
    // the message; errors returned by the handlers are separate from both.
    constexpr BlockingBound kFiles{.within = c::kBlockingLimit,
                                   .timed_out = ::tavvel_lib::doc_templates::kLibraryNotOpened,
                                   .failed = ::tavvel_lib::doc_templates::kLibraryNotOpened,
                                   .failed_alone = true};
    constexpr auto kExport = Subsystem::Export;
    table.add_blocking("doc_templates_list", kExport, kFiles, c::list);
    table.add_blocking("doc_templates_get", kExport, kFiles, c::get);
    table.add_blocking("doc_templates_save", kExport, kFiles, c::save);
    table.add_blocking("doc_templates_create", kExport, kFiles, c::create);
    table.add_blocking("doc_templates_duplicate", kExport, kFiles, c::duplicate);
    table.add_blocking("doc_templates_instantiate", kExport, kFiles, c::instantiate);
    table.add_blocking("doc_templates_delete", kExport, kFiles, c::delete_with);
    // Needs neither services nor the folder, so it runs synchronously and without the time limit.
    table.add("doc_templates_blank_playbook", kExport, CommandMode::Sync, c::blank_playbook);
}

}  // namespace tavvel_lib::commands
