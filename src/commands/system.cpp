#include "commands/system.hpp"

#include "lib/platform.hpp"
#include "lib/setup.hpp"
#include "shell/clipboard.hpp"
#include "shell/manifest.hpp"

namespace tavvel_lib::commands {

namespace support {

Json system_diagnostics() {
    const auto os = platform::os_release();
    const auto arch = platform::machine_arch();
    const auto cpu = platform::cpu_model();
    const auto mem = platform::mem_total_bytes();
    Json out = Json::object();
    out["app_version"] = shell::build_manifest().version;
    out["platform"] = "linux-" + arch;
    out["os_name"] = os.name ? Json(*os.name) : Json(nullptr);
    out["os_version"] = os.version ? Json(*os.version) : Json(nullptr);
    out["arch"] = arch;
    out["cpu_model"] = cpu ? Json(*cpu) : Json(nullptr);
    out["ram_gb"] = platform::round_gib(mem.value_or(0));
    return out;
}

}  // namespace support

namespace {

// Linux runs no translocated copies and no applications from mounted disk images, so
// there is never an issue to report here.
Result<Json> get_install_location_issue(shell::Invocation&) { return Json(nullptr); }

Result<Json> get_distribution_channel(shell::Invocation&) {
    return Json(channel_wire_name(channel()));
}

// Asks the display's clipboard for plain text; without a window there is no clipboard.
Result<Json> clipboard_has_text(shell::Invocation& inv) {
    auto clipboard = inv.app().try_state<shell::Clipboard>();
    return Json(clipboard ? clipboard->has_text() : false);
}

Result<Json> support_diagnostics(shell::Invocation&) { return support::system_diagnostics(); }

}  // namespace

void register_system_commands(CommandTable& table) {
    table.add("get_install_location_issue", Subsystem::Shell, CommandMode::Async,
              get_install_location_issue);
    table.add("get_distribution_channel", Subsystem::Shell, CommandMode::Sync,
              get_distribution_channel);
    table.add("clipboard_has_text", Subsystem::Shell, CommandMode::Sync, clipboard_has_text);
    table.add("support_diagnostics", Subsystem::Shell, CommandMode::Async, support_diagnostics);
}

}  // namespace tavvel_lib::commands
