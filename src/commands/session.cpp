/*
 * Lets the caller set, query and clear a marker around restoring a session. The handlers hold no
 * state of their own: each passes the same app data directory to the session functions, which is
 * how the three calls refer to one marker.
 */
#include "commands/session.hpp"

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "lib/session_marker.hpp"

namespace tavvel_lib::commands {
namespace {

// None of the three answers with an error: a marker that cannot be written or removed is
// only logged.
Result<Json> session_restore_begin(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    // Answers null whatever happens to the marker, so a caller can't tell from the reply whether
    // it was written.
    session::begin_marker(config->app_data());
    return Json(nullptr);
}

Result<Json> session_restore_was_interrupted(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    // The one command of the three whose answer carries information.
    return Json(session::take_marker(config->app_data()));
}

Result<Json> session_restore_end(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    session::clear_marker(config->app_data());
    return Json(nullptr);
}

}  // namespace

void register_session_commands(CommandTable& table) {
    table.add("session_restore_begin", Subsystem::Shell, CommandMode::Sync, session_restore_begin);
    table.add("session_restore_was_interrupted", Subsystem::Shell, CommandMode::Sync,
              session_restore_was_interrupted);
    table.add("session_restore_end", Subsystem::Shell, CommandMode::Sync, session_restore_end);
}

}  // namespace tavvel_lib::commands
