/*
 * Exposes garbage collection, statistics and an integrity check of the database as asynchronous
 * commands; the handlers take the services they need, hand the work to the garbage collector and
 * wrap its answer as JSON.
 */
#include "commands/database_maintenance.hpp"

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "services/workspace/garbage_collector.hpp"

namespace tavvel_lib::commands {

namespace {

namespace gc = services::garbage_collector;

Result<Json> run_garbage_collection_command(const Services& svc, shell::Invocation& inv) {
    // Read before any service is taken, so a call without a usable `checkFiles` fails before
    // anything is collected.
    auto check_files = TRY(arg<bool>(inv, "checkFiles"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    const auto roots = gc::roots_for_collection(*config, "GC command");
    // A failed run ends the command with the error from run_gc; otherwise its report is the
    // answer.
    return Json(TRY(gc::run_gc(*db, check_files, roots)));
}

Result<Json> get_database_stats_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(gc::get_db_stats(*db));
}

Result<Json> check_database_integrity_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(gc::check_integrity(*db));
}

}  // namespace

void register_database_maintenance_commands(CommandTable& table) {
    table.add("run_garbage_collection", Subsystem::Workspace, CommandMode::Async,
              run_garbage_collection_command);
    table.add("get_database_stats", Subsystem::Workspace, CommandMode::Async,
              get_database_stats_command);
    table.add("check_database_integrity", Subsystem::Workspace, CommandMode::Async,
              check_database_integrity_command);
}

}  // namespace tavvel_lib::commands
