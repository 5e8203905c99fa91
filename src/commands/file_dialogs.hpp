#pragma once
// The native file dialogs on behalf of the front end: a file to open, a target to save to,
// an output folder. What the user picks is granted to the write guard before it is handed
// back, so the front end can save there even outside every workspace root.

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/command_table.hpp"
#include "shell/dialogs.hpp"
#include "shell/invocation.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands {

void register_file_dialog_commands(CommandTable& table);

// Which dialog a command runs, for its messages.
struct DialogName {
    std::string_view task;  // "Open dialog task failed: "
    std::string_view name;  // "Open dialog"
};
inline constexpr DialogName kFolderDialog{"Folder dialog task failed: ", "Folder dialog"};

// Shows the dialog from the blocking pool and waits for the user's answer: nothing when the
// dialog was cancelled, else the first path chosen, which must be absolute. Grants nothing.
Result<std::optional<std::filesystem::path>> run_dialog(const shell::Invocation& inv,
                                                        shell::DialogRequest request,
                                                        const DialogName& dialog);

}  // namespace tavvel_lib::commands
