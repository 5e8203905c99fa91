// convert_for_import: the arguments read, the import flow run, its document answered. The
// source is opened before the target folder is read, as the command always answered.

#include "commands/args.hpp"
#include "commands/convert.hpp"
#include "services/import/import_flow.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands::convert {

namespace flow = services::import;

Result<Json> convert_for_import_command(const Services& svc, shell::Invocation& inv) {
    const std::filesystem::path path = TRY(path_arg(inv, "path"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    auto db = svc.db.get();
    const flow::ImportPlace place{*config, *guard, *db, inv.app().runtime()};
    const flow::OpenedSource source = TRY(flow::open_source(place, path));
    const auto into = TRY(opt_path_arg(inv, "targetFolder"));
    const auto folder = into ? std::optional<std::filesystem::path>(*into) : std::nullopt;
    const auto hooks = inv.app().try_state<flow::ImportHooks>();
    return flow::to_json(TRY(flow::import_file(place, source, folder, hooks)));
}

}  // namespace tavvel_lib::commands::convert
