#pragma once
// Bringing a file from anywhere on the disk into a folder of a workspace root, as a copy or
// as a move. The final step never replaces a file: the name is taken only while it is free,
// and a name taken meanwhile moves the file on to the time-stamped one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tavvel_lib::services::workspace_files {

inline constexpr std::string_view kOutsideRootMessage =
    "Target folder must be inside the workspace root";
inline constexpr std::string_view kTargetExistsMessage = "Target file already exists";

// Further names tried after the time-stamped one ("-2" ... "-9") before giving up.
inline constexpr int kMaxStampedVariants = 9;

// The folder the file goes to (created, inside the root) and the names it may take, in the
// order they are tried: its own, then the time-stamped ones.
struct ExternalTarget {
    std::filesystem::path folder;
    std::vector<std::string> names;

    std::filesystem::path first() const { return folder / names.front(); }
};

// True when no component of the folder text is ".." and a relative one does not open with
// ".": such a text cannot climb out of the folder it is joined to ("." inside is harmless).
bool stays_below(std::string_view folder);

// stem + "_" + "%Y%m%d%H%M%S" (UTC) + "." + extension ("md" for a name without one).
std::string time_stamped_name(std::string_view name, util::SystemTime now);

// Checks the source, picks the folder below `root` (created later, beneath the root, by the
// commands) and lists the names. The
// first name is the source's own only when nothing is at that path now.
Result<ExternalTarget> resolve_external_target(const std::filesystem::path& source,
                                               const std::filesystem::path& root,
                                               std::string_view target_folder);

// The two commands after the root gate; give the path the file now has.
Result<std::filesystem::path> copy_external_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& root,
                                                 std::string_view target_folder,
                                                 const filesystem::TavvelConfig& config,
                                                 const filesystem::write_guard::WriteGuard& guard);
Result<std::filesystem::path> move_external_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& root,
                                                 std::string_view target_folder,
                                                 const filesystem::TavvelConfig& config,
                                                 const filesystem::write_guard::WriteGuard& guard);

// Entries walked per root by the sweep of left-over copy temporaries.
inline constexpr std::size_t kMaxSweepEntries = 200000;
// Removes the temporary files of copies (".tmpXXXXXX.PID.tmp") that a process which has
// ended (killed mid-copy) left below the roots; links are not followed. Gives how many went.
std::size_t sweep_copy_temporaries(const std::vector<std::filesystem::path>& roots);

// Called between the clash test and the final rename of every placement, rename and move; tests
// create a clashing file there. Process-wide, empty by default.
using BeforePlaceHook = void (*)(const std::filesystem::path& chosen);
void set_before_place_hook(BeforePlaceHook hook);
void before_place(const std::filesystem::path& chosen);

}  // namespace tavvel_lib::services::workspace_files
