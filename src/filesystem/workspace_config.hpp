#pragma once
// The workspace roots of settings.yaml and how a stored root becomes a folder on disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::filesystem {

// One configured root. Roots added by the program store their canonical path; a file
// edited by hand may hold a path beginning with "~".
struct WorkspaceRoot {
    std::string path;
    bool indexing = false;

    friend bool operator==(const WorkspaceRoot&, const WorkspaceRoot&) = default;
};
void to_json(Json& j, const WorkspaceRoot& root);

// Why a folder cannot become a root; shown through message().
class WorkspaceError {
  public:
    enum class Kind {
        RootAlreadyExists,
        RootNotFound,
        NotADirectory,
        PathDoesNotExist,
        NestedRoot
    };

    static WorkspaceError root_already_exists(std::string path);
    static WorkspaceError root_not_found(std::string path);
    static WorkspaceError not_a_directory(std::string path);
    static WorkspaceError path_does_not_exist(std::string path);
    static WorkspaceError nested_root(std::string inner, std::string outer);

    Kind kind() const { return kind_; }
    std::string message() const;

  private:
    WorkspaceError(Kind kind, std::string a, std::string b = {})
        : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
    Kind kind_;
    std::string a_;
    std::string b_;
};

struct WorkspaceConfig {
    std::vector<WorkspaceRoot> roots;

    // "~", "~/x" and "~name/x" against the home folder; any other text unchanged.
    static std::filesystem::path expand_tilde(std::string_view text);
    // The canonical absolute folder of a stored root text (it must exist).
    static Result<std::filesystem::path> resolve_path(std::string_view text);
    // The canonical path of a would-be new root, or why it cannot be one: it must resolve
    // to a folder that is neither a configured root nor inside or around one.
    tl::expected<std::filesystem::path, WorkspaceError> validate_new_root(
        std::string_view text) const;
    // ResolvedRoots::is_indexing over these roots, resolved now.
    bool is_indexing(std::string_view path) const;

    friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

// The configured roots that resolve, in configuration order.
struct ResolvedRoots {
    std::vector<std::pair<std::filesystem::path, bool>> roots;  // canonical path, indexing
    std::vector<std::filesystem::path> paths;

    // True when the deepest root containing the path has indexing on; false when none
    // contains it. The path is taken canonical, or only "~"-expanded (and lexically
    // normalised) when it cannot be, as for a deleted file.
    bool is_indexing(std::string_view path) const;
    // The same for a path already canonical.
    bool is_indexing_canonical(const std::filesystem::path& resolved) const;
};

// Resolves every root; a root that does not resolve (folder gone, no home folder) is left
// out without a message.
ResolvedRoots resolve_workspace_roots(const WorkspaceConfig& config);

}  // namespace tavvel_lib::filesystem
