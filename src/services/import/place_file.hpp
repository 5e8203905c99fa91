#pragma once
// Putting a whole file under its name in a folder, never replacing what is there and never
// showing a partial file under that name: the bytes go to a hidden temporary
// ".NAME.PID.SEQ.tmp" beside it, reach the storage device, and the temporary is then linked
// under NAME (which fails when the name is taken) and unlinked. A process killed on the way
// leaves at most such a temporary, which names the process so a later sweep can tell it is
// nobody's any more.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavvel_lib::services::import::place_file {

// Writes `bytes` to `folder`/`name`. Gives 0 when the file is in place, EEXIST when the name
// was already taken (what has it is left untouched), or the errno of the failed step; the
// temporary is gone in every case.
int place_new(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// Writes `bytes` to `folder`/`name` in the same way but puts it in place of whatever has the
// name, in one step. Gives 0 or the errno of the failed step.
int place_over(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// The process that wrote `entry` when it is a temporary of `name` as made here.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name);

// Removes from `folder` the temporaries of any of `names` whose process has ended; gives how
// many went. Temporaries of this process and of processes still running stay.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     const std::set<std::string>& names);

// Flushes the folder's entries to the storage device, so names placed in it survive a crash
// before anything else relies on them. Gives 0 or an errno.
int sync_folder(const std::filesystem::path& folder);

}  // namespace tavvel_lib::services::import::place_file
