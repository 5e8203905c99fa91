#include "services/workspace/workspace_roots.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "filesystem/frontmatter.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "services/index/folder_filter.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/vector_rows.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "util/log.hpp"

namespace tavvel_lib::services::workspace_roots {

namespace fs = std::filesystem;
using database::Connection;
using database::Database;
using database::Transaction;
using filesystem::quote_path;
using filesystem::TavvelConfig;
using filesystem::UserConfig;
using filesystem::WorkspaceConfig;
using filesystem::WorkspaceRoot;

namespace {

// The index work that follows a removal or a switch runs one root operation at a time, so
// the index always ends in line with the last switch saved: a scan that queues jobs cannot
// interleave with the cleanup of a switch-off that came after it.
std::mutex& index_work_mutex() {
    static std::mutex mu;
    return mu;
}

bool same_folder(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

// The first configured root that resolves to `canonical`, or nothing.
WorkspaceRoot* find_root(UserConfig& user, const fs::path& canonical) {
    for (auto& root : user.workspaces.roots) {
        auto p = WorkspaceConfig::resolve_path(root.path);
        if (p && same_folder(*p, canonical)) return &root;
    }
    return nullptr;
}

void recount_stats(const Database& db) {
    (void)db.with_conn([](const Connection& conn) -> Status {
        if (auto st = indexing_stats::recalculate_with_conn(conn); !st) {
            log::warn("Recounting the index statistics failed: {}", st.error().message());
        }
        return ok();
    });
}

// Runs `statements` for every id, each document in a transaction of its own: a document
// whose statements fail keeps all its data and the next one is tried. Vectors always go
// before their chunks, since a chunk id may be reused by a later chunk.
template <class F>
void clean_documents(Database& db, const std::vector<std::string>& ids, F&& statements) {
    for (const auto& id : ids) {
        auto done = db.with_conn_mut([&](Connection& conn) -> Status {
            auto tx = TRY(Transaction::begin(conn));
            TRY(chunk_embeddings::delete_document_chunks(conn, id));
            TRY(statements(conn, id));
            return tx.commit();
        });
        if (!done) log::warn("Cleaning the index of {} failed: {}", id, done.error().message());
    }
}

Status remove_document_rows(const Connection& conn, const std::string& id) {
    TRY(
        conn.execute("DELETE FROM indexing_queue WHERE document_id = ?1 AND status IN ('pending', "
                     "'processing')",
                     id));
    TRY(conn.execute("DELETE FROM document_index WHERE id = ?1", id));
    return ok();
}

Status clear_document_index(const Connection& conn, const std::string& id) {
    TRY(conn.execute("UPDATE document_index SET embed_status = NULL WHERE id = ?1", id));
    TRY(
        conn.execute("DELETE FROM indexing_queue WHERE document_id = ?1 AND status IN ('pending', "
                     "'processing')",
                     id));
    return ok();
}

// Registers the root's document files. A file reached through a link that leads out of the
// root is not the root's document and is left alone.
void register_root_documents(Database& db, const fs::path& root,
                             const filesystem::frontmatter::WriteScope& scope) {
    auto files = file_scanner::FileScanner(root).scan_documents();
    if (!files) {
        log::warn("Failed to scan {}: {}", quote_path(root), files.error().message());
        return;
    }
    for (const auto& file : *files) {
        const fs::path path(file.path);
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (ec || !filesystem::paths::path_contains(root, real)) {
            log::debug("Not registering {}: it leads out of {}", quote_path(path),
                       quote_path(root));
            continue;
        }
        auto found = file_scanner::discover_and_index_file(db, path, true, scope);
        if (!found) {
            log::warn("Failed to index {}: {}", quote_path(path), found.error().message());
        }
    }
}

}  // namespace

std::string large_root_warning() {
    return "This folder contains over " + std::to_string(kLargeRootFiles) +
           " files. Performance may be affected.";
}

std::size_t count_regular_files(const fs::path& folder, std::size_t limit) {
    std::size_t count = 0;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            const auto type = it->symlink_status(type_ec).type();
            if (type_ec) continue;
            if (type == fs::file_type::regular) {
                if (++count > limit) return count;
            } else if (type == fs::file_type::directory) {
                stack.push_back(it->path());
            }
        }
    }
    return count;
}

Result<std::optional<std::string>> add_root_inner(const TavvelConfig& config,
                                                  const std::shared_ptr<FileWatcher>& watcher,
                                                  std::string_view path) {
    // A first check refuses before the walk; the save checks again against the file as it
    // is then, under the settings lock.
    const UserConfig before = TRY(config.load_user_config_with_recovery());
    auto valid = before.workspaces.validate_new_root(path);
    if (!valid) return fail(valid.error().message());
    const std::size_t files = count_regular_files(*valid, kLargeRootFiles);

    const fs::path canonical =
        TRY(config.update_user_config([&](UserConfig& user) -> Result<fs::path> {
            auto checked = user.workspaces.validate_new_root(path);
            if (!checked) return fail(checked.error().message());
            user.workspaces.roots.push_back({filesystem::paths::norm(*checked), false});
            return *checked;
        }));

    std::optional<std::string> size_warning;
    if (files > kLargeRootFiles) size_warning = large_root_warning();
    std::string watch_warning;
    if (watcher) {
        if (auto st = watcher->watch_path(canonical); !st) {
            log::warn("Failed to watch new root {}: {}", quote_path(canonical),
                      st.error().message());
            watch_warning = std::string(kWatchFailedWarning);
        }
    } else {
        log::warn("Watcher unavailable while adding root {}: {}", quote_path(canonical),
                  kWatcherUnavailable);
        watch_warning = "Folder added, but not watched: " + std::string(kWatcherUnavailable);
    }
    if (size_warning && !watch_warning.empty()) return *size_warning + " " + watch_warning;
    if (size_warning) return size_warning;
    if (!watch_warning.empty()) return std::optional<std::string>(watch_warning);
    return std::optional<std::string>{};
}

Status remove_root_inner(const TavvelConfig& config, Database& db,
                         const std::shared_ptr<FileWatcher>& watcher, std::string_view path) {
    std::lock_guard work(index_work_mutex());
    const fs::path canonical =
        TRY(config.update_user_config([&](UserConfig& user) -> Result<fs::path> {
            const fs::path resolved = TRY(WorkspaceConfig::resolve_path(path));
            const auto removed = std::erase_if(user.workspaces.roots, [&](const WorkspaceRoot& r) {
                auto p = WorkspaceConfig::resolve_path(r.path);
                return p && same_folder(*p, resolved);
            });
            if (removed == 0) {
                return fail(
                    filesystem::WorkspaceError::root_not_found(std::string(path)).message());
            }
            return resolved;
        }));

    if (watcher) {
        if (auto st = watcher->unwatch_path(canonical); !st) {
            log::warn("Failed to unwatch removed root {}: {}", quote_path(canonical),
                      st.error().message());
        }
    }
    const std::string text = filesystem::paths::norm(canonical);
    const auto ids = TRY(document_ids_under(db, text));
    clean_documents(db, ids, remove_document_rows);
    if (!ids.empty()) {
        log::info("Removed workspace root {}: cleaned {} indexed documents", text, ids.size());
        recount_stats(db);
    }
    return ok();
}

Result<bool> toggle_root_inner(const TavvelConfig& config, Database& db,
                               const filesystem::write_guard::WriteGuard& guard,
                               std::string_view path) {
    std::lock_guard work(index_work_mutex());
    fs::path canonical;
    const bool on = TRY(config.update_user_config([&](UserConfig& user) -> Result<bool> {
        canonical = TRY(WorkspaceConfig::resolve_path(path));
        WorkspaceRoot* root = find_root(user, canonical);
        if (!root) {
            return fail(filesystem::WorkspaceError::root_not_found(std::string(path)).message());
        }
        root->indexing = !root->indexing;
        return root->indexing;
    }));
    const std::string text = filesystem::paths::norm(canonical);

    if (!on) {
        const auto ids = TRY(document_ids_under(db, text));
        clean_documents(db, ids, clear_document_index);
        log::info("Indexing OFF for {}: cleaned {} documents", text, ids.size());
        recount_stats(db);
        return false;
    }

    register_root_documents(db, canonical, filesystem::frontmatter::WriteScope{guard, config});
    const auto ids = TRY(document_ids_under(db, text));
    std::size_t scheduled = 0;
    for (const auto& id : ids) {
        auto queued = indexing_queue::enqueue_document(
            db, id, indexing_queue::kOpChunk,
            static_cast<int32_t>(indexing_queue::JobPriority::Bulk));
        if (queued) {
            ++scheduled;
        } else {
            log::warn("Queueing {} failed: {}", id, queued.error().message());
        }
    }
    log::info("Indexing ON for {}: scheduled {} documents", text, scheduled);
    return true;
}

Status reorder_roots_inner(const TavvelConfig& config, const std::vector<std::string>& paths) {
    return config.update_user_config([&](UserConfig& user) -> Status {
        std::vector<fs::path> wanted;
        wanted.reserve(paths.size());
        for (const auto& p : paths) wanted.push_back(TRY(WorkspaceConfig::resolve_path(p)));

        // Canonical path to root; a later root with the same folder replaces an earlier one.
        std::vector<std::pair<fs::path, WorkspaceRoot>> known;
        for (const auto& root : user.workspaces.roots) {
            auto p = WorkspaceConfig::resolve_path(root.path);
            if (!p) {
                return fail("Failed to resolve existing root '" + root.path +
                            "': " + p.error().message());
            }
            auto it = std::find_if(known.begin(), known.end(),
                                   [&](const auto& k) { return same_folder(k.first, *p); });
            if (it != known.end()) {
                it->second = root;
            } else {
                known.emplace_back(std::move(*p), root);
            }
        }
        if (paths.size() != user.workspaces.roots.size()) {
            return fail("paths length " + std::to_string(paths.size()) +
                        " does not match existing roots count " +
                        std::to_string(user.workspaces.roots.size()));
        }
        std::vector<WorkspaceRoot> ordered;
        std::vector<fs::path> seen;
        for (const auto& p : wanted) {
            const std::string text = filesystem::paths::norm(p);
            for (const auto& s : seen) {
                if (same_folder(s, p)) return fail("Duplicate path in reorder request: " + text);
            }
            seen.push_back(p);
            auto it = std::find_if(known.begin(), known.end(),
                                   [&](const auto& k) { return same_folder(k.first, p); });
            if (it == known.end()) return fail("Path is not a registered workspace root: " + text);
            ordered.push_back(it->second);
        }
        user.workspaces.roots = std::move(ordered);
        return ok();
    });
}

Result<std::vector<std::string>> document_ids_under(const Database& db, std::string_view folder) {
    static const std::string sql = "SELECT id FROM document_index WHERE " +
                                   folder_filter::below_folder_condition("file_path", 1);
    const std::string prefix = folder_filter::below_folder_prefix(folder);
    return db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            sql, [](const database::Row& row) { return row.get<std::string>(0); }, prefix);
    });
}

std::size_t rewatch_restored_roots(const WorkspaceConfig& restored,
                                   const std::vector<fs::path>& previous,
                                   const std::shared_ptr<FileWatcher>& watcher) {
    std::size_t unwatched = 0;
    std::vector<fs::path> kept;
    for (const auto& root : restored.roots) {
        auto p = WorkspaceConfig::resolve_path(root.path);
        if (!p) {
            ++unwatched;
            continue;
        }
        kept.push_back(*p);
        if (!watcher) {
            ++unwatched;
            continue;
        }
        if (auto st = watcher->watch_path(*p); !st) {
            log::warn("Failed to watch restored root {}: {}", quote_path(root.path),
                      st.error().message());
            ++unwatched;
        }
    }
    if (watcher) {
        for (const auto& old : previous) {
            const bool still = std::any_of(kept.begin(), kept.end(),
                                           [&](const fs::path& k) { return same_folder(k, old); });
            if (still) continue;
            if (auto st = watcher->unwatch_path(old); !st) {
                log::warn("Failed to unwatch {}: {}", quote_path(old), st.error().message());
            }
        }
    }
    return unwatched;
}

}  // namespace tavvel_lib::services::workspace_roots
