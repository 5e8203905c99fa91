#pragma once
// The folders that may never be workspace roots, whatever settings.yaml says: a root makes
// everything below it writable and walked, so the file system's root, the kernel's and the
// runtime's folders, and the program's own data folder (or any folder around it) are
// refused. Judged by canonical paths, so a link to "/" is "/".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::filesystem::root_rules {

// Folders of the kernel and the runtime: never documents, often endless or live.
inline constexpr std::string_view kSystemFolders[] = {"/proc", "/sys", "/dev", "/run"};

// Why the canonical folder `canonical` cannot be a workspace root, as a whole sentence;
// nothing when it can. `app_data` is the program's data folder as configured (resolved
// here; when it does not resolve it is compared as given).
// The part of `refusal` that no setting can lift: the file system's root and the kernel's and
// runtime's folders. The write guard never honours such a root, even one written by hand.
std::optional<std::string> system_refusal(const std::filesystem::path& canonical);

std::optional<std::string> refusal(const std::filesystem::path& canonical,
                                   const std::filesystem::path& app_data);

}  // namespace tavvel_lib::filesystem::root_rules
