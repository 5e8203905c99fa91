#pragma once
// The gate for every write to the user's disk. A path may be written when it lies inside a
// workspace root, is a file the user chose by a gesture (dialog, drop, opened by the system)
// or lies inside a folder the program was given; never when it is one of the program's own
// private files, whatever else is granted. Paths are judged by their canonical form, so a
// link is judged by what it points to.
//
// Files granted by gesture are remembered in gesture-opens.json (newest last, at most 500)
// so that reading such a file through the document commands after a restart makes it
// writable again. Grants themselves last until the process ends.
//
// Each collection has its own mutex and no operation holds two at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "filesystem/beneath.hpp"
#include "filesystem/private_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::filesystem {
class TavvelConfig;
}

namespace tavvel_lib::filesystem::write_guard {

inline constexpr std::size_t kMaxGestureEntries = 500;
inline constexpr std::string_view kGestureRegistryFileName = "gesture-opens.json";
inline constexpr std::string_view kRefusalMessage =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";
// The guard's refusal, of kind Refused, so a caller tells it from every other failure.
inline Error refusal() { return Error(ErrorKind::Refused, std::string(kRefusalMessage)); }

struct GestureEntry {
    std::string path;  // the canonical path's text
    std::string at;    // RFC 3339, UTC, "+00:00"

    static Result<GestureEntry> from_json(const Json& value);
    friend bool operator==(const GestureEntry&, const GestureEntry&) = default;
};
void to_json(Json& j, const GestureEntry& e);

// The on-disk form of the registry.
struct GestureRegistryFile {
    uint32_t version = 1;
    std::vector<GestureEntry> entries;

    static Result<GestureRegistryFile> from_json(const Json& value);
};
void to_json(Json& j, const GestureRegistryFile& f);

struct GestureRegistry {
    std::vector<GestureEntry> entries;  // oldest first
    std::optional<std::filesystem::path> registry_file;

    static bool contains(const std::vector<GestureEntry>& entries,
                         const std::filesystem::path& canonical);
};

// What covers a write: a workspace root, a folder granted until exit, or one granted file.
enum class Grant { Root, Folder, File };

// A write target resolved once and judged: the folder that holds it, as a descriptor opened
// beneath its grant, and its name there. Every later step acts on these, so a link swapped in
// after the judgement cannot move the write elsewhere.
struct WriteTarget {
    Grant grant = Grant::Root;
    std::filesystem::path canonical;  // the target as it was judged
    beneath::UniqueFd parent;         // O_PATH folder holding the target
    std::string leaf;
    // The target's folder does not exist yet: `parent` is its deepest existing ancestor
    // until make_parent creates the rest.
    bool parent_missing = false;
    beneath::UniqueFd grant_fd;             // the root or granted folder (Root, Folder)
    std::filesystem::path parent_relative;  // the target's folder below grant_fd

    // Creates the target's missing folders, each beneath the grant.
    Status make_parent();
};

// What the writes of one batch are judged against, read once: the workspace roots from the
// settings, the data folder and the judgement of the program's own files. A batch that
// outlives a change of the settings is judged as they were when it began.
struct WriteSnapshot {
    std::vector<std::filesystem::path> roots;  // canonical
    std::filesystem::path app_data;            // as configured
    std::optional<std::filesystem::path> app_data_canonical;
    private_files::PrivateFiles judge;
};

class WriteGuard {
  public:
    // A guard whose gestures live only in memory.
    WriteGuard();
    // Loads the registry from `registry_file` (missing: empty; unreadable: warning and empty)
    // and writes every later change there.
    static std::shared_ptr<WriteGuard> with_gesture_registry(const std::filesystem::path& file);

    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // Grants one file and remembers the gesture.
    void allow_path(const std::filesystem::path& path);
    // Grants one file until the program exits; the registry is not touched.
    void allow_path_transient(const std::filesystem::path& path);
    // Grants everything below an existing folder until the program exits.
    void allow_dir(const std::filesystem::path& path);
    // A drop on the window: folders are noted (they grant nothing by themselves), anything
    // else is granted like allow_path.
    void note_drop(const std::vector<std::filesystem::path>& paths);
    // A file read through the document commands becomes writable when the registry lists it.
    void grant_for_read(const std::filesystem::path& path);

    bool was_dropped_dir(const std::filesystem::path& path) const;
    bool is_write_allowed(const std::filesystem::path& path, const TavvelConfig& config) const;
    // Every path must pass; otherwise the refusal message and the caller writes none.
    Status check_writes(const std::vector<std::filesystem::path>& paths,
                        const TavvelConfig& config) const;
    bool is_gesture_allowed(const std::filesystem::path& path, const TavvelConfig& config) const;
    // A rename within one folder of a writable source to a name that is not private.
    bool is_sibling_rename(const std::filesystem::path& source, const std::filesystem::path& target,
                           const TavvelConfig& config) const;
    // The workspace roots' canonical paths, read afresh from the configuration.
    std::vector<std::filesystem::path> canonical_roots(const TavvelConfig& config) const;
    // The core test, without the private-path rule.
    bool is_write_allowed_with_mode(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& roots) const;

    // Resolves and judges one write target: refused with kRefusalMessage when nothing grants
    // it (a root itself included: roots are renamed only through the root commands), with
    // the private-file message when it is, or lies inside, one of the program's own files.
    // With `follow_leaf` a link at the path is judged and written as the file it leads to (a
    // save); without, the name itself is the target (a rename, move or trash of the link).
    Result<WriteTarget> resolve_write(const std::filesystem::path& path, const TavvelConfig& config,
                                      bool follow_leaf = true) const;
    // The same, judged against a snapshot taken once for many targets.
    Result<WriteTarget> resolve_write(const std::filesystem::path& path,
                                      const WriteSnapshot& snapshot, bool follow_leaf = true) const;
    // Reads the settings, the roots and the private files once, for a batch of writes.
    WriteSnapshot snapshot(const TavvelConfig& config) const;
    // Another name in the folder of a resolved target, judged the same way.
    Result<WriteTarget> resolve_sibling(const WriteTarget& of, const std::string& leaf,
                                        const TavvelConfig& config) const;
    // The "tavvel" folder of the user configuration folder, private like the data folder.
    void set_user_config_folder(const std::filesystem::path& folder);
    std::filesystem::path user_config_folder() const;

    // The registry's entries, oldest first (a copy).
    std::vector<GestureEntry> gesture_entries() const;

  private:
    explicit WriteGuard(GestureRegistry registry);
    void remember_gesture(const std::filesystem::path& canonical) EXCLUDES(gestures_mutex_);

    mutable util::Mutex files_mutex_;
    std::unordered_set<std::string> allowed_files_ GUARDED_BY(files_mutex_);
    mutable util::Mutex dirs_mutex_;
    std::vector<std::filesystem::path> allowed_dirs_ GUARDED_BY(dirs_mutex_);
    mutable util::Mutex dropped_mutex_;
    std::set<std::filesystem::path> dropped_dirs_ GUARDED_BY(dropped_mutex_);
    Status judge_private(const WriteTarget& target, const WriteSnapshot& snapshot) const;

    mutable util::Mutex user_config_mutex_;
    std::filesystem::path user_config_ GUARDED_BY(user_config_mutex_);
    mutable util::Mutex gestures_mutex_;
    GestureRegistry gestures_ GUARDED_BY(gestures_mutex_);
};

// The canonical path of a path that may not exist yet, through its nearest existing
// ancestor; nothing when it cannot be resolved (a ".." below a missing folder, a relative
// path with no existing ancestor, a loop of links).
std::optional<std::filesystem::path> canonicalize_for_write(const std::filesystem::path& path);

// The settings, database, prompt overlay, gesture registry, restore marker (and their side
// files) directly in the data folder, the trust registry, the data folder and its ancestors.
bool is_app_private_path(const std::filesystem::path& path, const TavvelConfig& config);
bool is_private_app_file(const std::filesystem::path& app_data, const std::filesystem::path& path);

// The trust registry file or anything in its snapshot folder.
bool is_trust_registry_path(const std::filesystem::path& app_data,
                            const std::filesystem::path& path);

}  // namespace tavvel_lib::filesystem::write_guard
