/*
 * Asks the user for a file to open, a place to save or an output folder, and grants access to what
 * was chosen. The three commands build a `DialogRequest` from their arguments, and `run_dialog`
 * shows it on the blocking pool and waits for the answer. A chosen path is first entered in the
 * write guard and then returned in normalised form; a cancelled dialog gives null and grants
 * nothing. Bad arguments are refused before a dialog opens.
 */
#include "commands/file_dialogs.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "shell/dialogs.hpp"

namespace tavvel_lib::commands {

namespace {

namespace fs = std::filesystem;
using filesystem::write_guard::WriteGuard;
using shell::DialogRequest;

// How often a command waiting on the user looks whether the program is shutting down.
constexpr auto kShutdownCheck = std::chrono::seconds(1);

// Pairs the `kind` a caller sends with the window title shown for it, so callers choose from fixed
// titles and cannot supply their own text.
struct NamedValue {
    std::string_view value;
    std::string_view title;
};

constexpr NamedValue kOpenKinds[] = {
    {"document", "Open Document"},
    {"import", "Choose a Document to Import"},
    {"playbook", "Choose a playbook"},
    {"table", "Choose a table"},
};
constexpr NamedValue kSaveKinds[] = {
    {"document", "Save Document"},
    {"save_as", "Save As"},
    {"export_html", "Export as HTML"},
    {"export_pdf", "Export as PDF"},
};
constexpr std::string_view kFolderTitle = "Choose output folder";

// The first text is put in front of a failure of the dialog task, the second names the dialog when
// its answer is unusable.
constexpr DialogName kOpenDialog{"Open dialog task failed: ", "Open dialog"};
constexpr DialogName kSaveDialog{"Save dialog task failed: ", "Save dialog"};

// The array size is deduced, so a kind added to a table is accepted and also listed in the error
// without a change here.
template <std::size_t N>
Result<std::string> kind_title(const shell::Invocation& inv, const NamedValue (&kinds)[N]) {
    auto kind = TRY(arg<std::string>(inv, "kind"));
    std::string expected;
    for (const auto& k : kinds) {
        if (kind == k.value) return std::string(k.title);
        // Collects the accepted values during the search, for use if nothing matches. For `pdf`
        // against `kOpenKinds` the error ends with "expected one of `document`, `import`,
        // `playbook`, `table`".
        expected += std::string(expected.empty() ? "" : ", ") + "`" + std::string(k.value) + "`";
    }
    return fail(
        invalid_args(inv, "kind", "unknown variant `" + kind + "`, expected one of " + expected));
}

Result<std::vector<shell::FileFilter>> filters_arg(const shell::Invocation& inv) {
    const Json* v = TRY(detail::member(inv, "filters"));
    std::vector<shell::FileFilter> out;
    // Absent and null both mean no filters, which is not an error.
    if (!v || v->is_null()) return out;
    const auto refuse = [&] {
        return fail(invalid_args(inv, "filters",
                                 "expected a sequence of {name: string, extensions: [string]}"));
    };
    // One malformed entry refuses the whole list; entries read before it are dropped with `out`.
    // An empty `extensions` array passes.
    if (!v->is_array()) return refuse();
    for (const auto& entry : *v) {
        if (!entry.is_object() || !entry.contains("name") || !entry.contains("extensions") ||
            !entry["name"].is_string() || !entry["extensions"].is_array()) {
            return refuse();
        }
        shell::FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const auto& ext : entry["extensions"]) {
            if (!ext.is_string()) return refuse();
            filter.extensions.push_back(ext.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

Result<std::optional<fs::path>> default_dir_arg(const shell::Invocation& inv) {
    auto dir = TRY(opt_path_arg(inv, "defaultDir"));
    // An absent folder stays an empty optional, so the dialog is given no starting place.
    if (!dir) return std::optional<fs::path>{};
    return std::optional<fs::path>{fs::path(*dir)};
}

Result<Json> pick_open_path_command(const Services& svc, shell::Invocation& inv) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::PickFile;
    request.title = TRY(kind_title(inv, kOpenKinds));
    request.start_dir = TRY(default_dir_arg(inv));
    request.filters = TRY(filters_arg(inv));
    // Fetched before the dialog is shown, so the guard is already in hand when the user answers.
    auto guard = svc.write_guard.get();
    auto chosen = TRY(run_dialog(inv, std::move(request), kOpenDialog));
    if (!chosen) return Json(nullptr);
    // The grant covers this one path and is made before the caller learns of it, so it is in place
    // for the caller's next command.
    guard->allow_path(*chosen);
    return Json(filesystem::paths::norm(*chosen));
}

Result<Json> pick_save_path_command(const Services& svc, shell::Invocation& inv) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::SaveFile;
    request.title = TRY(kind_title(inv, kSaveKinds));
    request.suggested_name = TRY(opt_path_arg(inv, "defaultName"));
    request.start_dir = TRY(default_dir_arg(inv));
    // Refuses suggestions such as `.env` before the dialog opens. This looks at the suggested name
    // alone; the name the user finally picks is not tested here.
    if (request.suggested_name && request.suggested_name->starts_with('.')) {
        return fail("Default file name may not start with a dot");
    }
    request.filters = TRY(filters_arg(inv));
    auto guard = svc.write_guard.get();
    auto chosen = TRY(run_dialog(inv, std::move(request), kSaveDialog));
    if (!chosen) return Json(nullptr);
    guard->allow_path(*chosen);
    return Json(filesystem::paths::norm(*chosen));
}

Result<Json> pick_output_folder_command(const Services& svc, shell::Invocation& inv) {
    DialogRequest request;
    request.kind = DialogRequest::Kind::PickFolder;
    request.title = std::string(kFolderTitle);
    request.start_dir = TRY(default_dir_arg(inv));
    auto guard = svc.write_guard.get();
    auto chosen = TRY(run_dialog(inv, std::move(request), kFolderDialog));
    if (!chosen) return Json(nullptr);
    // Grants the directory through `allow_dir`, where the two file commands use `allow_path` for a
    // single file.
    guard->allow_dir(*chosen);
    return Json(filesystem::paths::norm(*chosen));
}

}  // namespace

// Runs the dialog on the blocking pool and waits for the user without holding a worker's
// attention beyond the wait itself; the wait ends early when the program shuts down.
Result<std::optional<fs::path>> run_dialog(const shell::Invocation& inv, DialogRequest request,
                                           const DialogName& dialog) {
    // A copy, which the task copies again: when the wait ends early, the dialog may still be open
    // and its task must not refer to this call's locals.
    const shell::App app = inv.app();
    auto pending = app.runtime().spawn_blocking(
        [app, request = std::move(request)] { return app.dialogs().show(request); });
    // Wakes once a second to look for a shutdown, so one that begins 0.3 seconds after a look is
    // noticed about 0.7 seconds later. An answer that is ready ends the loop before the shutdown
    // flag is consulted.
    while (pending.wait_for(kShutdownCheck) != std::future_status::ready) {
        if (app.runtime().shutting_down()) {
            return fail(std::string(dialog.task) + "the program is shutting down.");
        }
    }
    std::vector<fs::path> chosen;
    try {
        // An exception thrown while the dialog was shown is rethrown by `get`, and becomes an
        // ordinary error here instead of leaving the command.
        chosen = pending.get();
    } catch (const std::exception& e) {
        return fail(std::string(dialog.task) + e.what());
    }
    // No path means that the user cancelled: a success with an empty optional, which the commands
    // turn into null. If there are several paths, the first is used.
    if (chosen.empty()) return std::optional<fs::path>{};
    const fs::path& path = chosen.front();
    // A grant is judged by what the path names; a relative answer names nothing definite.
    if (path.empty() || !path.is_absolute()) {
        // An answer such as `notes.md` ends here, so the commands above never hand a relative path
        // to the guard.
        return fail(std::string(dialog.name) +
                    " returned a non-path target: the answer is not an absolute file path");
    }
    return std::optional<fs::path>{path};
}

// Registered as Async because these commands last as long as the user takes to answer.
void register_file_dialog_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("pick_open_path", ws, async, pick_open_path_command);
    table.add("pick_save_path", ws, async, pick_save_path_command);
    table.add("pick_output_folder", ws, async, pick_output_folder_command);
}

}  // namespace tavvel_lib::commands
