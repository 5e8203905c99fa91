#include "commands/doc_templates.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/args.hpp"
#include "doc_templates/builtins.hpp"
#include "doc_templates/instantiate.hpp"
#include "doc_templates/operations.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "runtime/runtime.hpp"
#include "services/workspace/trash.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::doc_templates {

namespace {

using namespace std::chrono_literals;
namespace dt = ::tavvel_lib::doc_templates;
namespace json = util::json;

// Far beyond any file operation on one folder; a task still running then is given up.
constexpr auto kBlockingLimit = 5min;

struct KindWire {
    dt::TemplateKind kind = dt::TemplateKind::Document;
    static Result<KindWire> from_json(const Json& value) {
        const std::string text = TRY(json::read<std::string>(value));
        if (text == "document") return KindWire{dt::TemplateKind::Document};
        if (text == "playbook") return KindWire{dt::TemplateKind::Playbook};
        return fail(json::unknown_variant(text, {"document", "playbook"}));
    }
};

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

struct UpdateWire {
    dt::TemplateUpdate update;
    static Result<UpdateWire> from_json(const Json& value) {
        const auto reader = TRY(json::ObjectReader::open(value, "struct TemplateUpdate"));
        UpdateWire out;
        out.update.name = TRY(reader.required<std::string>("name"));
        out.update.description = TRY(reader.optional<std::string>("description"));
        if (auto output = TRY(reader.optional<OutputWire>("output"))) {
            out.update.output = output->output;
        }
        out.update.body = TRY(reader.required<std::string>("body"));
        return out;
    }
};

std::filesystem::path folder_of(const filesystem::TavvelConfig& config) {
    return dt::templates_dir(config.app_data());
}

// `work` on the blocking pool, awaited; a task that does not complete is the library not
// opening.
template <class F>
auto off_runtime(shell::Invocation& inv, F work) -> std::invoke_result_t<F> {
    const auto refused = [] { return fail(std::string(dt::kLibraryNotOpened)); };
    runtime::Runtime& rt = inv.app().runtime();
    if (rt.shutting_down()) return refused();
    auto future = rt.spawn_blocking(std::move(work));
    const auto end = std::chrono::steady_clock::now() + kBlockingLimit;
    while (future.wait_for(100ms) != std::future_status::ready) {
        if (rt.shutting_down() || std::chrono::steady_clock::now() >= end) return refused();
    }
    try {
        return future.get();
    } catch (...) {
        return refused();
    }
}

Result<Json> list(shell::Invocation& inv) {
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    const auto found = TRY(off_runtime(inv, [folder] { return dt::list(folder); }));
    Json out = Json::array();
    for (const auto& summary : found) out.push_back(dt::to_json(summary));
    return out;
}

Result<Json> get(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(off_runtime(inv, [folder, id] { return dt::get(folder, id); })));
}

Result<Json> save(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    const auto update = TRY(arg<UpdateWire>(inv, "update"));
    const auto expected = TRY(opt_arg<uint64_t>(inv, "expectedModifiedMs"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(off_runtime(inv, [folder, id, update, expected] {
        return dt::save(folder, id, update.update, expected);
    })));
}

Result<Json> create(shell::Invocation& inv) {
    const auto kind = TRY(arg<KindWire>(inv, "kind"));
    const auto name = TRY(arg<std::string>(inv, "name"));
    const auto body = TRY(opt_arg<std::string>(inv, "body"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(off_runtime(
        inv, [folder, kind, name, body] { return dt::create(folder, kind.kind, name, body); })));
}

Result<Json> duplicate(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(off_runtime(inv, [folder, id] { return dt::duplicate(folder, id); })));
}

Result<Json> instantiate(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    return dt::to_json(TRY(off_runtime(inv, [folder, id] { return dt::instantiate(folder, id); })));
}

Result<Json> delete_with(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto config = TRY(state<filesystem::TavvelConfig>(inv, "fsConfig"));
    const auto folder = folder_of(*config);
    TRY(off_runtime(inv, [folder, id]() -> Status {
        const auto path = TRY(dt::deletable(folder, id));
        if (auto moved = services::workspace_files::move_to_system_trash(path); !moved) {
            log::warn("doc_templates: cannot trash {}: {}", filesystem::paths::norm(path),
                      moved.error().message());
            return fail("The template could not be moved to the trash.");
        }
        return {};
    }));
    return Json(nullptr);
}

Result<Json> blank_playbook(shell::Invocation&) { return Json(std::string(dt::blank_playbook())); }

}  // namespace

}  // namespace tavvel_lib::commands::doc_templates

namespace tavvel_lib::commands {

void register_doc_template_commands(CommandTable& table) {
    namespace c = doc_templates;
    constexpr auto kAsync = CommandMode::Async;
    constexpr auto kExport = Subsystem::Export;
    table.add("doc_templates_list", kExport, kAsync, c::list);
    table.add("doc_templates_get", kExport, kAsync, c::get);
    table.add("doc_templates_save", kExport, kAsync, c::save);
    table.add("doc_templates_create", kExport, kAsync, c::create);
    table.add("doc_templates_duplicate", kExport, kAsync, c::duplicate);
    table.add("doc_templates_instantiate", kExport, kAsync, c::instantiate);
    table.add("doc_templates_delete", kExport, kAsync, c::delete_with);
    table.add("doc_templates_blank_playbook", kExport, CommandMode::Sync, c::blank_playbook);
}

}  // namespace tavvel_lib::commands
