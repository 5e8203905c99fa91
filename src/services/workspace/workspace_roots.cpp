/*
 * Adds, removes, toggles and reorders workspace roots, and registers and queues the documents of a
 * root. Each change is made to the settings inside update_user_config; the watcher and the
 * database follow, using the canonical folder worked out there. index_root_documents takes the
 * scanned files in chunks: they are read and given ids without the mutex of IndexWork, then stored
 * and queued under it. Removing a root and switching it off cancel its runs and then take the same
 * mutex, so a chunk being stored is finished before their cleanup looks for rows.
 */
#include "services/workspace/workspace_roots.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/root_rules.hpp"
#include "services/index/folder_filter.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/vector_rows.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/parallel_for.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::workspace_roots {

namespace fs = std::filesystem;
using database::Connection;
using database::Database;
using database::in_transaction;
using database::Transaction;
using filesystem::quote_path;
using filesystem::TavvelConfig;
using filesystem::UserConfig;
using filesystem::WorkspaceConfig;
using filesystem::WorkspaceRoot;

namespace {

// Compares the text alone, so both sides must already be canonical: "/w/a" and "/w/./a" differ
// here.
bool same_folder(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

// The first configured root that resolves to `canonical`, or nothing.
WorkspaceRoot* find_root(UserConfig& user, const fs::path& canonical) {
    // A root that does not resolve is skipped and so cannot be found. The pointer given back leads
    // into this vector and holds until the vector changes.
    for (auto& root : user.workspaces.roots) {
        auto p = WorkspaceConfig::resolve_path(root.path);
        if (p && same_folder(*p, canonical)) return &root;
    }
    return nullptr;
}

// A failure is logged and not returned, because the cleanup before it has already been committed.
void recount_stats(const Database& db) {
    const auto recounted = db.with_conn(
        [](const Connection& conn) { return indexing_stats::recalculate_with_conn(conn); });
    log_if_failed(recounted, "Recounting the index statistics");
}

// Runs `statements` for every id, each document in a transaction of its own: a document
// whose statements fail keeps all its data and the next one is tried. Vectors always go
// before their chunks, since a chunk id may be reused by a later chunk.
template <class F>
void clean_documents(Database& db, const std::vector<std::string>& ids, F&& statements) {
    for (const auto& id : ids) {
        auto done = in_transaction(db, [&](Connection& conn) -> Status {
            TRY(chunk_embeddings::delete_document_chunks(conn, id));
            return statements(conn, id);
        });
        // The error ends here: callers go on and report success even when some documents kept
        // their index data.
        if (!done) log::warn("Cleaning the index of {} failed: {}", id, done.error().message());
    }
}

Status remove_document_rows(const Connection& conn, const std::string& id) {
    // Only unfinished jobs are matched; queue rows in another state are not touched by this
    // statement.
    TRY(
        conn.execute("DELETE FROM indexing_queue WHERE document_id = ?1 AND status IN ('pending', "
                     "'processing')",
                     id));
    TRY(database::document_rows::remove(conn, id));
    return ok();
}

// The switch-off counterpart of remove_document_rows: the document forgets its embedding where the
// other removes its row, and unfinished jobs go in both.
Status clear_document_index(const Connection& conn, const std::string& id) {
    TRY(database::document_rows::forget_embedding(conn, id));
    TRY(
        conn.execute("DELETE FROM indexing_queue WHERE document_id = ?1 AND status IN ('pending', "
                     "'processing')",
                     id));
    return ok();
}

// The canonical folders of the configured roots that resolve, `except` left out.
std::vector<fs::path> resolved_roots(const UserConfig& user, const fs::path& except = {}) {
    std::vector<fs::path> out;
    for (const auto& root : user.workspaces.roots) {
        auto p = WorkspaceConfig::resolve_path(root.path);
        // The default empty `except` equals no resolved folder, so nothing is left out then.
        if (p && !same_folder(*p, except)) out.push_back(std::move(*p));
    }
    return out;
}

// The roots of `roots` strictly inside `folder`: a document below one of them is that
// root's, whatever the outer root's switch says.
std::vector<fs::path> inner_roots(const std::vector<fs::path>& roots, const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& r : roots) {
        // For the folder "/w" and the roots "/w", "/w/a" and "/x" this picks "/w/a".
        if (!same_folder(r, folder) && filesystem::paths::path_contains(folder, r)) {
            out.push_back(r);
        }
    }
    return out;
}

// False for an empty list, so without nested or remaining roots no document is held back.
bool below_any(const std::vector<fs::path>& folders, const fs::path& path) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
        return filesystem::paths::path_contains(f, path);
    });
}

// The ids of the rows strictly below `folder` whose files lie in none of `kept`.
Result<std::vector<std::string>> ids_under_except(const Database& db, const fs::path& folder,
                                                  const std::vector<fs::path>& kept) {
    // The folder is bound as parameter 1, so the text is the same for each call and is built once.
    static const std::string sql = "SELECT id, file_path FROM document_index WHERE " +
                                   folder_filter::below_folder_condition("file_path", 1);
    const std::string prefix = folder_filter::below_folder_prefix(filesystem::paths::norm(folder));
    auto rows = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_map(
            sql,
            [](const database::Row& row) -> Result<std::pair<std::string, std::string>> {
                return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
            },
            prefix);
    }));
    std::vector<std::string> out;
    for (auto& [id, path] : rows) {
        // With the folder "/w" and "/w/a" kept, "/w/b.md" is returned and "/w/a/c.md" is not.
        if (!below_any(kept, fs::path(path))) out.push_back(std::move(id));
    }
    return out;
}

// One file of a chunk, read before the chunk's transaction.
struct Prepared {
    fs::path path;
    std::string id;
    // found.path is the text looked up in document_index, while `path` is what the one-file
    // discovery gets if the file is deferred.
    file_scanner::DiscoveredFile found;
};

// Stores the chunk's new documents and queues every registered id in one transaction. A
// file whose id turned out held, or whose path got a row meanwhile, is left in `slow` for
// the one-file discovery. Gives how many jobs were queued.
Result<std::size_t> store_chunk(Database& db, const std::vector<Prepared>& fresh,
                                const std::vector<std::string>& known,
                                std::vector<fs::path>& slow) {
    // With the write lock taken at the start, no other writer can add a row between the look-up
    // and the store below.
    constexpr auto kWriteLock = Transaction::Behavior::Immediate;
    std::vector<fs::path> deferred;
    auto queued = in_transaction(db, kWriteLock, [&](Connection& conn) -> Result<std::size_t> {
        // Known documents need a job but no new row, so their ids go in first.
        std::vector<std::string> ids = known;
        for (const auto& p : fresh) {
            // The files were read outside this transaction, so a row may have appeared since
            // indexed_paths looked.
            const auto row = TRY(database::document_rows::id_at_path(conn, p.found.path));
            if (row) {
                deferred.push_back(p.path);
                continue;
            }
            const auto verdict = TRY(file_scanner::store_discovered_file_conn(conn, p.id, p.found));
            // On this verdict the file gets no job here; the one-file discovery has to settle its
            // id first.
            if (verdict.kind == file_scanner::IdCollision::Kind::LiveDuplicate) {
                deferred.push_back(p.path);
            } else {
                ids.push_back(p.id);
            }
        }
        for (const auto& id : ids) {
            // A failure here undoes the whole chunk, new rows included, so no document is stored
            // without its job.
            TRY(indexing_queue::enqueue_document_conn(
                conn, id, indexing_queue::kOpChunk,
                static_cast<int32_t>(indexing_queue::JobPriority::Bulk), std::nullopt));
        }
        // 40 known ids and 60 fresh files, 2 of them deferred, give 98.
        return ids.size();
    });
    // Only a committed chunk hands its left-over files on.
    if (queued) slow.insert(slow.end(), deferred.begin(), deferred.end());
    return queued;
}

// The rare cases (a held id, a row that appeared meanwhile) take the one-file discovery,
// which re-mints or reconciles; each success is queued on its own.
std::size_t register_slowly(Database& db, const std::vector<fs::path>& slow,
                            const filesystem::frontmatter::WriteScope& scope) {
    std::size_t scheduled = 0;
    for (const auto& path : slow) {
        auto found = file_scanner::discover_and_index_file(db, path, true, scope);
        if (!found) {
            log::warn("Failed to index {}: {}", quote_path(path), found.error().message());
            continue;
        }
        // Success without an id: there is nothing to queue and nothing to warn about.
        if (!*found) continue;
        auto queued = indexing_queue::enqueue_document(
            db, **found, indexing_queue::kOpChunk,
            static_cast<int32_t>(indexing_queue::JobPriority::Bulk));
        if (queued) {
            ++scheduled;
        } else {
            log::warn("Queueing {} failed: {}", **found, queued.error().message());
        }
    }
    return scheduled;
}

// What the first read of a chunk's file found: a file already indexed keeps its row (its
// id reconciled as a discovery does) and is only queued; a new one is registered with the id
// it holds, or with one minted into its front matter when it has none.
struct FirstLook {
    // NeedsId is a passing state: prepare_chunk mints the id and makes it Fresh, or Skipped if
    // minting fails. A file still in NeedsId after a halt is neither stored nor queued. Skipped is
    // the default, so a slot that no thread filled counts as left out.
    enum class Kind { Skipped, Known, Fresh, NeedsId };
    Kind kind = Kind::Skipped;
    std::string id;  // Known: the row's; Fresh: the file's
};

// Whether each of `paths` has a row already, with one statement prepared for the chunk.
Result<std::vector<bool>> indexed_paths(const Database& db, const std::vector<fs::path>& paths) {
    return db.with_conn([&](const Connection& conn) -> Result<std::vector<bool>> {
        auto stmt = TRY(conn.prepare("SELECT 1 FROM document_index WHERE file_path = ?1"));
        // Element i answers for paths[i]; prepare_chunk relies on that order.
        std::vector<bool> out;
        out.reserve(paths.size());
        for (const auto& path : paths) {
            // The statement has to be reset before it takes the next path. One step is enough,
            // since it is true as soon as a row matches.
            stmt.reset();
            TRY(stmt.bind(1, filesystem::paths::norm(path)));
            out.push_back(TRY(stmt.step()));
        }
        return out;
    });
}

FirstLook first_look(Database& db, const fs::path& path, bool indexed,
                     const filesystem::frontmatter::WriteScope& scope) {
    // An indexed path goes through the one-file discovery right away. A new one is merely read
    // here, and its row waits for the chunk's transaction.
    if (indexed) {
        auto found = file_scanner::discover_and_index_file(db, path, true, scope);
        if (!found) {
            log::warn("Failed to index {}: {}", quote_path(path), found.error().message());
            return {};
        }
        if (!*found) return {};
        return {FirstLook::Kind::Known, std::move(**found)};
    }
    if (auto id = filesystem::frontmatter::read_frontmatter_id(path)) {
        return {FirstLook::Kind::Fresh, std::move(*id)};
    }
    return {FirstLook::Kind::NeedsId, {}};
}

// Reads a chunk's files, writes the missing ids as one batch and reads the columns of the
// new documents, each step on kIdWriters threads.
void prepare_chunk(Database& db, const std::vector<fs::path>& chosen,
                   const filesystem::frontmatter::WriteScope& scope,
                   const std::function<bool()>& halted, std::vector<Prepared>& fresh,
                   std::vector<std::string>& known) {
    // One slot for each file: the threads write to separate elements and need no lock, and the
    // order of `chosen` is kept.
    std::vector<FirstLook> looks(chosen.size());
    const auto indexed = indexed_paths(db, chosen);
    if (!indexed) {
        log::warn("Failed to index a chunk of {} files: {}", chosen.size(),
                  indexed.error().message());
        // Without the look-up, known and new files cannot be told apart, so both lists stay empty
        // and the run moves on to its next chunk.
        return;
    }
    util::parallel_for(chosen.size(), kIdWriters, [&](std::size_t i) {
        if (!halted()) looks[i] = first_look(db, chosen[i], (*indexed)[i], scope);
    });
    std::vector<fs::path> without_id;
    // slot_of[k] is the place in `chosen` of without_id[k]. If files 1 and 3 of four lack an id,
    // slot_of is {1, 3}, and minted[1] is written to looks[3].
    std::vector<std::size_t> slot_of;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (looks[i].kind != FirstLook::Kind::NeedsId) continue;
        without_id.push_back(chosen[i]);
        slot_of.push_back(i);
    }
    // Checked again because minting writes into the user's files, which a halted run has no more
    // use for.
    if (!without_id.empty() && !halted()) {
        auto minted =
            filesystem::frontmatter::ensure_frontmatter_ids(without_id, scope, kIdWriters);
        for (std::size_t k = 0; k < minted.size(); ++k) {
            FirstLook& look = looks[slot_of[k]];
            if (!minted[k]) {
                log::warn("Failed to index {}: {}", quote_path(without_id[k]),
                          minted[k].error().message());
                look.kind = FirstLook::Kind::Skipped;
                continue;
            }
            look = {FirstLook::Kind::Fresh, std::move(*minted[k])};
        }
    }
    // An empty slot means that the file was not fresh, could not be read or came after a halt; the
    // loop at the end passes over it.
    std::vector<std::optional<Prepared>> read(chosen.size());
    util::parallel_for(chosen.size(), kIdWriters, [&](std::size_t i) {
        if (looks[i].kind != FirstLook::Kind::Fresh || halted()) return;
        auto found = file_scanner::read_discovered_file(chosen[i]);
        if (!found) {
            log::warn("Failed to index {}: {}", quote_path(chosen[i]), found.error().message());
            return;
        }
        // The id is moved out of looks[i]; the loop below takes ids from `looks` for Known files
        // only, so it does not meet the emptied one.
        read[i] = Prepared{chosen[i], std::move(looks[i].id), std::move(*found)};
    });
    // Runs after the threads are done, so the two output lists need no lock and follow the order
    // of `chosen`.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (looks[i].kind == FirstLook::Kind::Known) known.push_back(std::move(looks[i].id));
        if (read[i]) fresh.push_back(std::move(*read[i]));
    }
}

// A refused root as an error of the kind any caller reads; its words unchanged.
Error workspace_error(const filesystem::WorkspaceError& e) {
    using Kind = filesystem::WorkspaceError::Kind;
    switch (e.kind()) {
        case Kind::RootAlreadyExists:
            return Error(ErrorKind::AlreadyExists, e.message());
        case Kind::RootNotFound:
        case Kind::PathDoesNotExist:
            return Error(ErrorKind::NotFound, e.message());
        case Kind::NotADirectory:
            return Error(ErrorKind::NotADirectory, e.message());
        // A nested root has no ErrorKind of its own here and is reported by its message alone.
        case Kind::NestedRoot:
            break;
    }
    return Error(e.message());
}

}  // namespace

Result<fs::path> checked_new_root(const TavvelConfig& config, const UserConfig& user,
                                  std::string_view path) {
    auto valid = user.workspaces.validate_new_root(path);
    if (!valid) return fail(workspace_error(valid.error()));
    // The rules judge the folder that the validation returned, not the text that was given.
    if (auto refused = filesystem::root_rules::refusal(*valid, config.app_data())) {
        return fail(*refused);
    }
    return std::move(*valid);
}

std::string large_root_warning() {
    return "This folder contains over " + std::to_string(kLargeRootFiles) +
           " files. Performance may be affected.";
}

std::size_t count_regular_files(const fs::path& folder, std::size_t limit) {
    std::size_t count = 0;
    // Folders wait on an explicit stack, so a deep tree does not use up the call stack.
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        // A folder that cannot be opened adds nothing and the walk goes on, so the count can be
        // lower than the true number.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // symlink_status does not follow links: a linked file is not counted and a linked
            // folder is not entered, so a cycle of links cannot trap the walk.
            const auto type = it->symlink_status(type_ec).type();
            if (type_ec) continue;
            if (type == fs::file_type::regular) {
                // Stops at one above the limit, which is enough to tell that it was passed: with a
                // limit of 10 and 500 files the result is 11.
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
    const fs::path first = TRY(checked_new_root(config, before, path));
    // Counted before update_user_config is entered, so a long walk does not hold the settings
    // lock.
    const std::size_t files = count_regular_files(first, kLargeRootFiles);

    const fs::path canonical =
        TRY(config.update_user_config([&](UserConfig& user) -> Result<fs::path> {
            const fs::path checked = TRY(checked_new_root(config, user, path));
            // A new root starts with indexing off; toggle_root_inner switches it on.
            user.workspaces.roots.push_back({filesystem::paths::norm(checked), false});
            return checked;
        }));

    std::optional<std::string> size_warning;
    if (files > kLargeRootFiles) size_warning = large_root_warning();
    std::string watch_warning;
    // The root is already saved at this point, so a missing or failing watcher becomes a warning
    // in the result and not an error.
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
    // Both warnings are joined into one text. An empty optional means that the root was added with
    // nothing to report.
    if (size_warning && !watch_warning.empty()) return *size_warning + " " + watch_warning;
    if (size_warning) return size_warning;
    if (!watch_warning.empty()) return std::optional<std::string>(watch_warning);
    return std::optional<std::string>{};
}

Status remove_root_inner(const TavvelConfig& config, Database& db, IndexWork& work,
                         const std::shared_ptr<FileWatcher>& watcher, std::string_view path,
                         RootIndexingRuns* runs) {
    std::vector<fs::path> remaining;
    const fs::path canonical =
        TRY(config.update_user_config([&](UserConfig& user) -> Result<fs::path> {
            const fs::path resolved = TRY(WorkspaceConfig::resolve_path(path));
            // Each entry that resolves to this folder goes, so two spellings of one root are
            // removed together.
            const auto removed = std::erase_if(user.workspaces.roots, [&](const WorkspaceRoot& r) {
                auto p = WorkspaceConfig::resolve_path(r.path);
                return p && same_folder(*p, resolved);
            });
            if (removed == 0) {
                return fail(
                    workspace_error(filesystem::WorkspaceError::root_not_found(std::string(path))));
            }
            // Taken after the erase: if the removed root were still in the list, ids_under_except
            // would hold back all of its documents.
            remaining = resolved_roots(user);
            return resolved;
        }));
    // A run registering the root's files stops before it queues anything more.
    if (runs) runs->cancel_within(canonical);
    // Locked after the cancelling. A chunk being stored finishes first and its rows are then found
    // below; a later one sees the flag under this mutex and stores nothing.
    util::MutexLock held(work.mutex);

    if (watcher) {
        if (auto st = watcher->unwatch_path(canonical); !st) {
            log::warn("Failed to unwatch removed root {}: {}", quote_path(canonical),
                      st.error().message());
        }
    }
    const std::string text = filesystem::paths::norm(canonical);
    // Documents below a root that stays configured (one nested inside this one) keep theirs.
    const auto ids = TRY(ids_under_except(db, canonical, remaining));
    clean_documents(db, ids, remove_document_rows);
    if (!ids.empty()) {
        log::info("Removed workspace root {}: cleaned {} indexed documents", text, ids.size());
        recount_stats(db);
    }
    return ok();
}

Result<bool> toggle_root_inner(const TavvelConfig& config, Database& db, IndexWork& work,
                               std::string_view path, RootIndexingRuns* runs) {
    // Both are filled in by the settings callback and used after it, so that the cleanup works
    // with the folders as they were when the switch was changed.
    fs::path canonical;
    std::vector<fs::path> nested;
    const bool on = TRY(config.update_user_config([&](UserConfig& user) -> Result<bool> {
        canonical = TRY(WorkspaceConfig::resolve_path(path));
        WorkspaceRoot* root = find_root(user, canonical);
        if (!root) {
            return fail(filesystem::WorkspaceError::root_not_found(std::string(path)).message());
        }
        // A folder that may not be a root is never indexed; switching it off stays possible.
        if (!root->indexing) {
            if (auto refused = filesystem::root_rules::refusal(canonical, config.app_data())) {
                return fail(*refused);
            }
        }
        root->indexing = !root->indexing;
        nested = inner_roots(resolved_roots(user), canonical);
        return root->indexing;
    }));
    // Switching on only records the switch here; registering the files is the job of
    // index_root_documents.
    if (on) return true;

    // The order matters as in remove_root_inner: cancel, then wait for the mutex, so that no chunk
    // of the run queues jobs after the cleanup.
    if (runs) runs->cancel_within(canonical);
    util::MutexLock held(work.mutex);
    const std::string text = filesystem::paths::norm(canonical);
    // A root nested inside this one has its own switch.
    const auto ids = TRY(ids_under_except(db, canonical, nested));
    clean_documents(db, ids, clear_document_index);
    log::info("Indexing OFF for {}: cleaned {} documents", text, ids.size());
    recount_stats(db);
    return false;
}

RunOutcome index_root_documents(const RunContext& ctx, IndexWork& work, const fs::path& root,
                                const root_indexing::CancelFlag& cancelled) {
    RunOutcome out;
    const auto stop = [&] {
        if (cancelled.load() || (ctx.stopping && ctx.stopping())) out.cancelled = true;
        return out.cancelled;
    };
    const filesystem::frontmatter::WriteScope scope{*ctx.guard, *ctx.config};
    std::vector<fs::path> nested;
    if (auto user = ctx.config->load_user_config_with_recovery()) {
        nested = inner_roots(resolved_roots(*user), root);
    }
    auto files = file_scanner::FileScanner(root).scan_documents();
    if (!files) {
        log::warn("Failed to scan {}: {}", quote_path(root), files.error().message());
        return out;
    }
    const std::string text = filesystem::paths::norm(root);
    std::size_t next = 0;
    // The worker threads get this check, which only reads. stop also writes to `out`, so it is
    // kept to the thread that runs this function.
    const std::function<bool()> halted = [&] {
        return cancelled.load() || (ctx.stopping && ctx.stopping());
    };
    while (next < files->size() && !stop()) {
        std::vector<fs::path> chosen;
        // The last chunk may be shorter: with a chunk size of 100, 250 files would end their
        // chunks at 100, 200 and 250.
        const std::size_t end = std::min(files->size(), next + kIndexingChunkFiles);
        for (; next < end; ++next) {
            const fs::path path((*files)[next].path);
            std::error_code ec;
            // fs::canonical needs the file to exist, so one deleted since the scan sets `ec` and
            // is skipped below.
            const fs::path real = fs::canonical(path, ec);
            // A file reached through a link out of the root is not the root's document, and
            // one below a nested root is that root's.
            if (ec || !filesystem::paths::path_contains(root, real) || below_any(nested, path)) {
                log::debug("Not registering {}: it is not a document of {}", quote_path(path),
                           quote_path(root));
                continue;
            }
            chosen.push_back(path);
        }
        std::vector<Prepared> fresh;
        std::vector<std::string> known;
        prepare_chunk(*ctx.db, chosen, scope, halted, fresh, known);
        // The switch going off meanwhile wins: its cleanup holds this lock, and a chunk that
        // comes after it queues nothing.
        std::vector<fs::path> slow;
        {
            util::MutexLock held(work.mutex);
            // Asked again because the flag may have been set while the files were read or the lock
            // was awaited. Leaving here also skips the update of `registered`, so this chunk is
            // not counted.
            if (stop()) break;
            auto stored = store_chunk(*ctx.db, fresh, known, slow);
            // A failed chunk leaves `slow` empty and the run goes on with the next one.
            if (!stored) {
                log::warn("Registering documents of {} failed: {}", text, stored.error().message());
            } else {
                out.scheduled += *stored;
            }
            // Done under the same lock, since these files queue jobs too and must not do so after
            // a switch-off has cleaned up.
            out.scheduled += register_slowly(*ctx.db, slow, scope);
        }
        // Counts the files passed, skipped and failed ones included, so a run that is not
        // cancelled ends at the number scanned.
        out.registered = next;
        if (ctx.report) ctx.report();
    }
    if (!stop()) {
        // Rows below the root that the walk does not reach (added one by one) are queued too.
        util::MutexLock held(work.mutex);
        auto ids = ids_under_except(*ctx.db, root, nested);
        // A failed look-up is turned into a Status, so one branch below logs either failure. `ids`
        // is read after that only when the look-up succeeded.
        auto queued = ids ? indexing_queue::enqueue_documents_batch(
                                *ctx.db, *ids, indexing_queue::kOpChunk,
                                static_cast<int32_t>(indexing_queue::JobPriority::Bulk))
                          : Status(tl::unexpected(ids.error()));
        if (!queued) {
            log::warn("Queueing the documents of {} failed: {}", text, queued.error().message());
        } else if (ids->size() > out.scheduled) {
            // The batch covers the documents queued by the chunks as well, so its size replaces
            // the count and is not added to it: 90 scheduled and 95 ids give 95.
            out.scheduled = ids->size();
        }
        if (ctx.report) ctx.report();
    }
    log::info("Indexing ON for {}: scheduled {} documents{}", text, out.scheduled,
              out.cancelled ? " before the run was cancelled" : "");
    return out;
}

Status reorder_roots_inner(const TavvelConfig& config, const std::vector<std::string>& paths) {
    return config.update_user_config([&](UserConfig& user) -> Status {
        std::vector<fs::path> wanted;
        wanted.reserve(paths.size());
        // A path that does not resolve ends the request before the roots are touched.
        for (const auto& p : paths) wanted.push_back(TRY(WorkspaceConfig::resolve_path(p)));

        // Canonical path to root; a later root with the same folder replaces an earlier one.
        std::vector<std::pair<fs::path, WorkspaceRoot>> known;
        for (const auto& root : user.workspaces.roots) {
            auto p = WorkspaceConfig::resolve_path(root.path);
            if (!p) {
                // An error here, where other functions skip such a root: it could not be matched
                // to a wanted path and would be lost when the list is replaced.
                return fail(
                    p.error().prefixed("Failed to resolve existing root '" + root.path + "': "));
            }
            auto it = std::find_if(known.begin(), known.end(),
                                   [&](const auto& k) { return same_folder(k.first, *p); });
            if (it != known.end()) {
                it->second = root;
            } else {
                known.emplace_back(std::move(*p), root);
            }
        }
        // Equal length, no duplicates and only known folders together make the request a mere
        // rearrangement. With the roots A and B, {A} fails on length, {A, A} as a duplicate and
        // {A, C} as unknown.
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
            // The whole entry is copied, so a root keeps its indexing switch when it moves.
            ordered.push_back(it->second);
        }
        user.workspaces.roots = std::move(ordered);
        return ok();
    });
}

// Takes each row below the folder, nested roots included. The text is handed on as given, without
// the paths::norm that ids_under_except applies first.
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
        // Added before the watch is tried, so a folder in both lists is not unwatched below even
        // when watching it anew failed.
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
    // Old folders are let go only after the restored ones were handled, because `kept` has to be
    // complete for the comparison.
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
    // Three restored roots, one that does not resolve and one that the watcher refused, give 2.
    // Failed unwatching is logged but not counted.
    return unwatched;
}

}  // namespace tavvel_lib::services::workspace_roots
