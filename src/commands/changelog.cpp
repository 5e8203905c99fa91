#include "commands/changelog.hpp"

#include "changelog/changelog.hpp"
#include "shell/manifest.hpp"

namespace tavvel_lib::commands {
namespace {

// {version, entry}: the running version and its entry, null when the log has none.
Result<Json> get_current_changelog(shell::Invocation&) {
    const std::string version = shell::build_manifest().version;
    const auto* entry = tavvel_lib::changelog::changelog().find(version);
    Json out = Json::object();
    out["version"] = version;
    out["entry"] = entry ? entry->to_json() : Json(nullptr);
    return out;
}

}  // namespace

void register_changelog_commands(CommandTable& table) {
    table.add("get_current_changelog", Subsystem::Shell, CommandMode::Sync, get_current_changelog);
}

}  // namespace tavvel_lib::commands
