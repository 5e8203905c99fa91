/*
 * Turns the root texts of the configuration into canonical folders and answers questions about
 * them. resolve_path is the common step: it expands a leading "~", then resolves links against the
 * disk. validate_new_root uses it to compare a candidate with the roots already there, and
 * resolve_workspace_roots uses it to build the list on which the indexing question is decided.
 * Nothing is cached here, so an answer holds for the disk as it was when asked.
 */
#include "filesystem/workspace_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"

namespace tavvel_lib::filesystem {
namespace fs = std::filesystem;

namespace {

// A non-empty HOME wins; the password database is asked only without one. None is returned when
// neither gives a folder.
std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when there is no fixed limit, hence the fallback size. The strings of
    // the entry live in this buffer, so the path is copied out before it goes.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

void to_json(Json& j, const WorkspaceRoot& root) {
    j = Json::object();
    j["path"] = root.path;
    j["indexing"] = root.indexing;
}

WorkspaceError WorkspaceError::root_already_exists(std::string path) {
    return {Kind::RootAlreadyExists, std::move(path)};
}
WorkspaceError WorkspaceError::root_not_found(std::string path) {
    return {Kind::RootNotFound, std::move(path)};
}
WorkspaceError WorkspaceError::not_a_directory(std::string path) {
    return {Kind::NotADirectory, std::move(path)};
}
WorkspaceError WorkspaceError::path_does_not_exist(std::string path) {
    return {Kind::PathDoesNotExist, std::move(path)};
}
WorkspaceError WorkspaceError::nested_root(std::string inner, std::string outer) {
    return {Kind::NestedRoot, std::move(inner), std::move(outer)};
}

std::string WorkspaceError::message() const {
    switch (kind_) {
        case Kind::RootAlreadyExists:
            return "Root already exists: " + a_;
        case Kind::RootNotFound:
            return "Root not found: " + a_;
        case Kind::NotADirectory:
            return "Path is not a directory: " + a_;
        case Kind::PathDoesNotExist:
            return "Path does not exist: " + a_;
        case Kind::NestedRoot:
            return "Nested root: " + a_ + " is inside existing root " + b_;
    }
    return a_;
}

// With the home folder /home/u, "~/x" gives /home/u/x and "~name/x" gives /home/u/name/x: the name
// is taken as a folder below this home, not as another user. Without a home folder the text comes
// back as it was.
fs::path WorkspaceConfig::expand_tilde(std::string_view text) {
    if (text.empty() || text.front() != '~') return fs::path(std::string(text));
    auto home = home_folder();
    if (!home) return fs::path(std::string(text));
    while (text.substr(0, 2) == "~/") text.remove_prefix(2);
    while (!text.empty() && text.front() == '~') text.remove_prefix(1);
    return *home / std::string(text);
}

Result<fs::path> WorkspaceConfig::resolve_path(std::string_view text) {
    // Without this test expand_tilde would hand back the "~" unchanged, and the lookup would go to
    // a folder of that name in the working directory.
    if (!text.empty() && text.front() == '~' && !home_folder()) {
        return fail("Could not find home directory");
    }
    const fs::path expanded = expand_tilde(text);
    std::error_code ec;
    fs::path canonical;
    if (expanded.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        // canonical needs the path to exist but accepts a file too; validate_new_root makes the
        // folder test itself.
        canonical = fs::canonical(expanded, ec);
    }
    if (ec)
        return fail(Error::from_errno(
            ec.value(), "Failed to resolve path '" + std::string(text) + "': " + ec.message()));
    return canonical;
}

tl::expected<fs::path, WorkspaceError> WorkspaceConfig::validate_new_root(
    std::string_view text) const {
    auto resolved = resolve_path(text);
    // Each failure to resolve, a missing home folder included, is reported as a path that does not
    // exist.
    if (!resolved) return tl::unexpected(WorkspaceError::path_does_not_exist(std::string(text)));
    const fs::path canonical = std::move(*resolved);
    std::error_code ec;
    if (!fs::is_directory(canonical, ec)) {
        return tl::unexpected(WorkspaceError::not_a_directory(paths::norm(canonical)));
    }
    if (roots.empty()) return canonical;

    std::vector<fs::path> existing;
    for (const auto& root : roots) {
        // A configured root that does not resolve now is passed over and cannot block the new one.
        if (auto p = resolve_path(root.path)) existing.push_back(std::move(*p));
    }
    // Equality is looked for among all the roots before nesting, so a repeated root is reported as
    // such and not as nested in itself or in another root.
    for (const auto& root : existing) {
        if (root.native() == canonical.native()) {
            return tl::unexpected(WorkspaceError::root_already_exists(std::string(text)));
        }
    }
    for (const auto& root : existing) {
        if (paths::path_contains(root, canonical)) {
            return tl::unexpected(
                WorkspaceError::nested_root(paths::norm(canonical), paths::norm(root)));
        }
        // The reverse case: the candidate lies around a root, so the configured root is named as
        // the inner one.
        if (paths::path_contains(canonical, root)) {
            return tl::unexpected(
                WorkspaceError::nested_root(paths::norm(root), paths::norm(canonical)));
        }
    }
    return canonical;
}

ResolvedRoots resolve_workspace_roots(const WorkspaceConfig& config) {
    ResolvedRoots out;
    for (const auto& root : config.roots) {
        auto p = WorkspaceConfig::resolve_path(root.path);
        if (!p) continue;
        // The path is copied here and moved on the next line; the order must stay, and it keeps
        // both lists parallel.
        out.roots.emplace_back(*p, root.indexing);
        out.paths.push_back(std::move(*p));
    }
    return out;
}

bool ResolvedRoots::is_indexing(std::string_view path) const {
    const fs::path expanded = WorkspaceConfig::expand_tilde(path);
    std::error_code ec;
    fs::path resolved = expanded.empty() ? fs::path() : fs::canonical(expanded, ec);
    // A deleted file cannot be made canonical, so only its text is tidied: /w/a/../b becomes /w/b,
    // with links left unresolved.
    if (expanded.empty() || ec) resolved = expanded.lexically_normal();
    return is_indexing_canonical(resolved);
}

bool ResolvedRoots::is_indexing_canonical(const fs::path& resolved) const {
    const std::pair<fs::path, bool>* owner = nullptr;
    for (const auto& root : roots) {
        if (!paths::path_contains(root.first, resolved)) continue;
        // All roots that get here contain the same path, so the longer text is the deeper folder.
        // With /w on and /w/a off, /w/a/f is off. On equal length the later root wins.
        if (!owner || root.first.native().size() >= owner->first.native().size()) owner = &root;
    }
    return owner && owner->second;
}

// Resolves all the roots on each call; for many paths, resolve once and ask the ResolvedRoots.
bool WorkspaceConfig::is_indexing(std::string_view path) const {
    return resolve_workspace_roots(*this).is_indexing(path);
}

}  // namespace tavvel_lib::filesystem
