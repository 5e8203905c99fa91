/*
 * Takes a batch of file changes, reports it to the front end and brings the document index into
 * step with it. dispatch resolves the roots, gathers row ids from the database and facts from the
 * disk, writes the ids into the batch and hands each change to a BatchRun, deletions last. The run
 * discovers, re-keys or removes rows and collects ids whose chunks need rebuilding, which are
 * queued together at its end; moved documents are queued as they are handled. Statistics follow
 * once all that is done. rescan_changes derives changes by comparing disk and index, and
 * merge_changes joins them to a batch without repeating a path.
 */
#include "services/workspace/fs_dispatch.hpp"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "services/index/folder_filter.hpp"
#include "services/index/index_stats.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/index/indexing_snapshot.hpp"
#include "services/index/vector_rows.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/parallel_for.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::fs_dispatch {
namespace fs = std::filesystem;
using filesystem::exists_following_links;
using filesystem::is_folder;
namespace fm = filesystem::frontmatter;
using database::Connection;
using database::Database;
namespace document_rows = database::document_rows;
using database::in_transaction;
using filesystem::ResolvedRoots;
using filesystem::watcher::FileChangeType;
using filesystem::watcher::wire_name;

namespace {

// The index still holds a moved file under its old path when ids are looked up, so a move is keyed
// by its source; a move without one falls back to its destination.
const fs::path& key_path(const FileChange& c) {
    return c.change_type == FileChangeType::Moved && c.from ? *c.from : c.path;
}

// One text form serves for index lookups, path comparisons and the event payload, so all of them
// must go through here to match.
std::string text_of(const fs::path& p) { return filesystem::paths::norm(p); }

bool is_markdown(const fs::path& p) { return file_scanner::is_markdown_path(p); }

// `path` is the value at the time of reading. Later steps pass it back as the expected path, so a
// row that has moved since is left alone.
struct FolderRow {
    std::string id;
    std::string path;
};

// The rows strictly below `folder`, compared byte for byte at a "/" boundary.
Result<std::vector<FolderRow>> folder_rows_conn(const Connection& conn, std::string_view folder) {
    // Built once and reused; its placeholder 1 is bound to the folder's prefix below.
    static const std::string sql = "SELECT id, file_path FROM document_index WHERE " +
                                   folder_filter::below_folder_condition("file_path", 1);
    return conn.query_map(
        sql,
        [](const database::Row& row) -> Result<FolderRow> {
            return FolderRow{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
        },
        folder_filter::below_folder_prefix(folder));
}

std::vector<FolderRow> folder_rows(const Database& db, std::string_view folder) {
    auto rows =
        db.with_conn([&](const Connection& conn) { return folder_rows_conn(conn, folder); });
    // A failed query is logged and reads as a folder without rows, so callers then do nothing for
    // it.
    if (!rows) {
        log::warn("Listing the index rows under {} failed: {}", folder, rows.error().message());
        return {};
    }
    return std::move(*rows);
}

// The vectors and chunks of a document that left indexed space; its row stays.
Status clear_document_chunks(const Connection& conn, std::string_view id) {
    // Both steps use the caller's connection, so it takes the caller's transaction to make them
    // succeed or fail together.
    TRY(chunk_embeddings::delete_document_chunks(conn, id));
    TRY(document_rows::forget_embedding(conn, id));
    return ok();
}

std::optional<std::string> id_at(const Database& db, const std::optional<std::string>& given,
                                 std::string_view path) {
    // A given id wins without a query. Otherwise a failed lookup and a missing row both come back
    // as nothing.
    if (given) return given;
    auto id = document_rows::id_at_path(db, path);
    return id ? *id : std::nullopt;
}

// What follows once a row carries its new path: queued again inside indexed space, its
// chunks and vectors dropped when it left it.
void after_row_moved(Database& db, const ResolvedRoots& roots,
                     const std::optional<std::string>& document_id, std::string_view old_path,
                     std::string_view new_path) {
    // The destination decides first: a move into or within indexed space queues the document, a
    // move out of it clears the chunks, and a move wholly outside only logs.
    if (roots.is_indexing(new_path)) {
        // The lookup uses the new path because the row already carries it; the old one would find
        // nothing.
        if (auto id = id_at(db, document_id, new_path)) {
            log_if_failed(
                indexing_queue::enqueue_document(db, *id, indexing_queue::kOpChunk, kChunkPriority),
                "Queueing the moved document " + *id + " for indexing");
        }
    } else if (roots.is_indexing(old_path)) {
        if (auto id = id_at(db, document_id, new_path)) {
            const auto cleared = in_transaction(db, [&](Connection& conn) -> Status {
                TRY(clear_document_chunks(conn, *id));
                return ok();
            });
            log_if_failed(cleared,
                          "Clearing the chunks of " + *id + " after it left the indexed roots");
        }
    }
    log::info("Updated path for moved file: {} → {}", old_path, new_path);
}

// Nothing can mean two things: with `error` filled the discovery failed, with `error` untouched it
// gave no id without failing. Callers pass an empty string and log only when it was filled.
std::optional<std::string> discover(Database& db, const fs::path& path, const fm::WriteScope& scope,
                                    std::string& error) {
    auto found = file_scanner::discover_and_index_file(db, path, true, scope);
    if (!found) {
        error = found.error().message();
        return std::nullopt;
    }
    return *found;
}

// `first` and `second` side by side when `together`, else one after the other; what either
// throws comes out here, on the calling thread, once both are done.
template <class First, class Second>
void run_both(bool together, First&& first, Second&& second) {
    // Each part writes only its own slot, so no lock is needed. An exception in the first does not
    // keep the second from running; when both throw, the first one's is rethrown and the other is
    // dropped.
    std::exception_ptr thrown[2];
    util::parallel_for(2, together ? 2 : 1, [&](std::size_t part) {
        try {
            part == 0 ? first() : second();
        } catch (...) {
            thrown[part] = std::current_exception();
        }
    });
    for (const auto& e : thrown) {
        if (e) std::rethrow_exception(e);
    }
}

// What a created or modified change needs from the disk, read for the whole batch on several
// threads before the run: whether its path lies in indexed space (links resolved), whether it
// is a folder, and a Markdown file's front-matter id. The reads and link lookups are most of
// a large batch's time.
struct DiskLook {
    // Stays false for deletions and moves, which are not looked at beforehand.
    bool indexing = false;
    // Set for created paths only; a modified folder keeps false here.
    bool folder = false;
    // Empty for anything but a looked-at Markdown file in indexed space, and also when the read
    // gave no id.
    std::optional<std::string> disk_id;
};

// Below this many changes the batch is looked at on the calling thread alone.
constexpr std::size_t kLookParallelFrom = 64;
constexpr std::size_t kLookThreads = 4;

// Deletions and moves check the roots and the disk themselves when their turn comes, since earlier
// changes in the run can alter the answer.
bool is_looked_at(const FileChange& c) {
    return c.change_type == FileChangeType::Created || c.change_type == FileChangeType::Modified;
}

// The canonical form of each looked-at change's folder, resolved once per folder; none where
// it does not resolve.
using CanonicalFolders = std::unordered_map<std::string, std::optional<fs::path>>;

CanonicalFolders canonical_folders(const std::vector<FileChange>& batch) {
    CanonicalFolders out;
    for (const auto& c : batch) {
        // Relative paths get no entry, which sends them through the whole resolution in
        // indexing_at.
        if (!is_looked_at(c) || !c.path.is_absolute()) continue;
        // The slot starts out empty and is filled only on success, so a folder that does not
        // resolve is remembered as such and not tried again. A hundred files in one folder cost
        // one resolution.
        auto [it, added] = out.try_emplace(c.path.parent_path().native());
        if (!added) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(c.path.parent_path(), ec);
        if (!ec) it->second = std::move(canonical);
    }
    return out;
}

// As ResolvedRoots::is_indexing: a file that is no link, in a folder that resolves, is its
// folder's canonical form and its name; anything else takes the whole resolution.
bool indexing_at(const ResolvedRoots& roots, const CanonicalFolders& folders,
                 const fs::path& path) {
    const fs::path name = path.filename();
    const auto folder =
        path.is_absolute() ? folders.find(path.parent_path().native()) : folders.end();
    struct stat st {};
    // lstat looks at the link itself, so a linked file is caught here and resolved in full, as is
    // one that has already gone. For a plain "/w/link/a.md" where "/w/link" leads to "/data", the
    // shortcut below tests "/data/a.md".
    if (folder == folders.end() || !folder->second || name.empty() || name == "." || name == ".." ||
        ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        return roots.is_indexing(text_of(path));
    }
    return roots.is_indexing_canonical(*folder->second / name);
}

// By the change's place in the batch.
std::vector<DiskLook> look_at_disk(const std::vector<FileChange>& batch,
                                   const ResolvedRoots& roots) {
    // Sized before the threads start: each one writes only the slot of its own change, so the
    // results need no lock.
    std::vector<DiskLook> out(batch.size());
    // Filled here on one thread and only read by the workers afterwards.
    const CanonicalFolders folders = canonical_folders(batch);
    const std::size_t threads = batch.size() < kLookParallelFrom ? 1 : kLookThreads;
    util::Mutex mu;
    std::exception_ptr thrown;
    util::parallel_for(batch.size(), threads, [&](std::size_t i) {
        const FileChange& c = batch[i];
        if (!is_looked_at(c)) return;
        DiskLook& look = out[i];
        try {
            look.indexing = indexing_at(roots, folders, c.path);
            // Nothing further is read for a path outside indexed space, because
            // created_or_modified drops such a change at once.
            if (!look.indexing) return;
            look.folder = c.change_type == FileChangeType::Created && is_folder(c.path);
            // Read for every indexed Markdown file: which ones have a row is asked meanwhile.
            if (!look.folder && is_markdown(c.path)) look.disk_id = fm::read_frontmatter_id(c.path);
        } catch (...) {
            // Several threads may fail together; the lock lets exactly one exception be kept, and
            // it is rethrown after all have finished.
            util::MutexLock lock(mu);
            if (!thrown) thrown = std::current_exception();
        }
    });
    if (thrown) std::rethrow_exception(thrown);
    return out;
}

// The index's id of every Markdown key path in the batch that has a row; none when the
// lookup fails.
std::unordered_map<std::string, std::string> indexed_ids(const Database& db,
                                                         const std::vector<FileChange>& batch) {
    std::vector<std::string> keys;
    for (const auto& c : batch) {
        if (is_markdown(key_path(c))) keys.push_back(text_of(key_path(c)));
    }
    std::unordered_map<std::string, std::string> ids;
    // Keys go out in slices of at most kLookupChunk, which bounds the number of placeholders in a
    // statement. If the chunk were 500, then 1200 keys would take three queries, of 500, 500 and
    // 200.
    for (std::size_t start = 0; start < keys.size(); start += kLookupChunk) {
        const std::size_t n = std::min(kLookupChunk, keys.size() - start);
        std::string sql = "SELECT file_path, id FROM document_index WHERE file_path IN (";
        // Three keys give "?,?,?". The paths themselves are bound, so quotes in a file name cannot
        // disturb the statement.
        for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
        auto rows = db.with_conn([&](const Connection& conn) -> Status {
            auto stmt = TRY(conn.prepare(sql));
            for (std::size_t i = 0; i < n; ++i) {
                // Parameters count from 1 while the keys count from `start`, hence the two
                // different offsets.
                TRY(stmt.bind(static_cast<int>(i + 1), keys[start + i]));
            }
            return stmt.for_each([&](const database::Row& row) -> Status {
                ids[TRY(row.get<std::string>(0))] = TRY(row.get<std::string>(1));
                return ok();
            });
        });
        if (!rows) {
            log::warn("Watcher batch path lookup failed: {}", rows.error().message());
            // Ids from earlier slices are dropped as well, so the batch is not left half matched;
            // its changes then keep whatever id they arrived with.
            return {};
        }
    }
    return ids;
}

// One pass over a batch, used by one thread at a time: handle for the changes, then queue_chunks
// once. It holds references, so the context, the roots and the looks must outlive it.
class BatchRun {
  public:
    BatchRun(const Context& ctx, const ResolvedRoots& roots, const std::vector<DiskLook>& looks)
        : ctx_(ctx), roots_(roots), looks_(looks) {}

    // `at` is the change's place in the batch and must be the one look_at_disk used, so the batch
    // may not be reordered or shortened in between.
    void handle(const FileChange& c, std::size_t at) {
        switch (c.change_type) {
            case FileChangeType::Created:
            case FileChangeType::Modified:
                created_or_modified(c, looks_[at]);
                break;
            case FileChangeType::Deleted:
                deleted(c);
                break;
            case FileChangeType::Moved:
                moved(c);
                break;
        }
    }

    void queue_chunks() {
        if (chunk_ids_.empty()) return;
        auto batch = indexing_queue::enqueue_documents_batch(
            ctx_.db, chunk_ids_, indexing_queue::kOpChunk, kChunkPriority);
        if (batch) return;
        log::warn("Batch enqueue failed ({} docs): {} — retrying individually", chunk_ids_.size(),
                  batch.error().message());
        // Queued one by one after a failed batch, so a single document that cannot be queued does
        // not hold back the rest.
        for (const auto& id : chunk_ids_) {
            auto one = indexing_queue::enqueue_document(ctx_.db, id, indexing_queue::kOpChunk,
                                                        kChunkPriority);
            if (!one) log::warn("Failed to enqueue re-index for {}: {}", id, one.error().message());
        }
    }

  private:
    void created_or_modified(const FileChange& c, const DiskLook& look) {
        if (!look.indexing) return;
        const std::string p = text_of(c.path);
        // A folder is scanned whatever its name: one called "2024.md" holds documents too.
        if (look.folder) {
            new_folder(c.path);
            return;
        }
        if (is_markdown(c.path)) {
            // A path with a row is checked against the id in its front matter. One without a row
            // is indexed only when it was created; a modification alone is passed over here.
            if (c.document_id) {
                // Once the run wrote a front matter, the id is read again: the file written
                // may be this one under another name.
                known_changed(c.path, p, *c.document_id,
                              ids_fresh_ ? look.disk_id : fm::read_frontmatter_id(c.path));
            } else if (c.change_type == FileChangeType::Created) {
                std::string error;
                // Cleared before the call, since discovery receives the write scope and may change
                // front matter on disk; later changes then read their ids anew.
                ids_fresh_ = false;
                if (auto id = discover(ctx_.db, c.path, ctx_.scope, error)) {
                    log::info("Auto-discovered new file: {}", p);
                    chunk_ids_.push_back(*id);
                } else if (!error.empty()) {
                    log::warn("Failed to index new file {}: {}", p, error);
                }
            }
        }
    }

    // Settles which id the document goes by. No id on disk: the index's is written back and
    // queued. Equal ids: just queued. With "A" in the index and "B" on disk, reconciliation
    // decides: true queues "A", false queues "B", and a failure falls back to "A".
    void known_changed(const fs::path& path, const std::string& p, const std::string& index_id,
                       const std::optional<std::string>& disk_id) {
        if (!disk_id) {
            ids_fresh_ = false;
            file_scanner::heal_missing_frontmatter_id(path, index_id, ctx_.scope);
            chunk_ids_.push_back(index_id);
        } else if (*disk_id == index_id) {
            chunk_ids_.push_back(index_id);
        } else {
            ids_fresh_ = false;
            auto kept = file_scanner::reconcile_document_identity(ctx_.db, *disk_id, p, index_id);
            if (!kept) {
                log::warn("identity reconcile failed for {}: {}", p, kept.error().message());
                chunk_ids_.push_back(index_id);
            } else {
                chunk_ids_.push_back(*kept ? index_id : *disk_id);
            }
        }
        log::debug("Queued re-index for changed file: {}", p);
    }

    // The change names only the folder, so the documents inside are found by scanning it. A scan
    // that fails indexes nothing, whereas a single file that fails is logged and the others go on.
    void new_folder(const fs::path& folder) {
        ids_fresh_ = false;
        auto files = file_scanner::FileScanner(folder).scan_documents();
        if (!files) {
            log::warn("Failed to scan new folder {}: {}", filesystem::quote_path(folder),
                      files.error().message());
            return;
        }
        std::size_t found = 0;
        for (const auto& file : *files) {
            const fs::path path(file.path);
            // The scan also returns text files, which get no row.
            if (!is_markdown(path)) continue;
            std::string error;
            if (auto id = discover(ctx_.db, path, ctx_.scope, error)) {
                chunk_ids_.push_back(*id);
                ++found;
            } else if (!error.empty()) {
                log::warn("Failed to index {}: {}", filesystem::quote_path(path), error);
            }
        }
        if (found > 0) {
            log::info("Discovered {} files under new folder {}", found,
                      filesystem::quote_path(folder));
        }
    }

    void deleted(const FileChange& c) {
        const std::string p = text_of(c.path);
        if (!roots_.is_indexing(p)) return;
        // A Markdown name is taken for a file and needs the id found by the lookup; without one
        // there is no row to remove.
        if (is_markdown(c.path)) {
            if (c.document_id && remove_index_row_if_still_at(ctx_.db, *c.document_id, p)) {
                log::info("Cleaned up index for deleted file: {}", p);
            }
            return;
        }
        // A path that is gone can no longer be asked whether it was a folder, so any other name is
        // treated as one. For a deleted "a.png" the query simply finds no rows below it.
        std::size_t removed = 0;
        for (const auto& row : folder_rows(ctx_.db, p)) {
            // A file that is back on disk, for instance because the folder was created again,
            // keeps its row.
            if (exists_following_links(row.path)) continue;
            if (remove_index_row_if_still_at(ctx_.db, row.id, row.path)) ++removed;
        }
        if (removed > 0) {
            log::info("Cleaned up {} index rows under deleted folder: {}", removed, p);
        }
    }

    void moved(const FileChange& c) {
        // A move can end in discovery, which may write front matter, so ids read before the run
        // are no longer relied on.
        ids_fresh_ = false;
        if (!c.from) return;
        const std::string from = text_of(*c.from);
        const std::string to = text_of(c.path);
        // Asked of the destination, because the source no longer exists after a move.
        if (is_folder(c.path)) {
            moved_folder(from, to);
        } else if (is_markdown(c.path)) {
            react_moved(ctx_.db, roots_, ctx_.scope, c.document_id, from, to);
        } else if (is_markdown(*c.from)) {
            // Renaming "a.md" to "a.txt" takes the document out of the index, so its row is
            // removed at the old path.
            if (c.document_id && roots_.is_indexing(from) &&
                remove_index_row_if_still_at(ctx_.db, *c.document_id, from)) {
                log::info("Cleaned up index for renamed-away file: {}", to);
            }
        }
    }

    // Every row below the old folder takes its new path in one transaction, so nobody sees
    // the folder half moved; a failure falls back to one move per row.
    void moved_folder(const std::string& from, const std::string& to) {
        struct Moved {
            std::string id, old_path, new_path;
        };
        const std::string old_prefix = folder_filter::below_folder_prefix(from);
        const std::string new_prefix = folder_filter::below_folder_prefix(to);
        // Swaps the leading folder and keeps the rest: moving "/w/a" to "/w/b" turns "/w/a/x/n.md"
        // into "/w/b/x/n.md". It expects a path below the old folder, which the row query
        // guarantees.
        const auto new_path_of = [&](const std::string& old_path) {
            return new_prefix + old_path.substr(old_prefix.size());
        };
        auto rekeyed = in_transaction(ctx_.db, [&](Connection& conn) -> Result<std::vector<Moved>> {
            std::vector<Moved> done;
            for (auto& row : TRY(folder_rows_conn(conn, from))) {
                std::string new_path = new_path_of(row.path);
                const document_rows::PathMove move{new_path,
                                                   file_scanner::file_name_or_unknown(new_path)};
                // A row that has left the path it was read with is not touched and does not enter
                // the list, so it gets no follow-up either.
                if (TRY(document_rows::move_if_still_at(conn, row.id, row.path, move))) {
                    done.push_back({row.id, row.path, std::move(new_path)});
                }
            }
            return done;
        });
        std::size_t count = 0;
        if (rekeyed) {
            // The follow-up waits until the transaction is over, because after_row_moved goes to
            // the database on its own for queueing and clearing.
            for (const auto& m : *rekeyed) {
                after_row_moved(ctx_.db, roots_, m.id, m.old_path, m.new_path);
                ++count;
            }
        } else {
            log::warn(
                "Re-keying the index rows for moved folder {} failed: {} — moving them one "
                "by one",
                from, rekeyed.error().message());
            // The rows are read afresh under the old folder, and each then moves and fails on its
            // own.
            for (const auto& row : folder_rows(ctx_.db, from)) {
                react_moved(ctx_.db, roots_, ctx_.scope, row.id, row.path, new_path_of(row.path));
                ++count;
            }
        }
        if (count > 0) {
            log::info("Re-keyed {} index rows for moved folder {} → {}", count, from, to);
        }
    }

    const Context& ctx_;
    const ResolvedRoots& roots_;
    const std::vector<DiskLook>& looks_;
    // No front matter written yet in this run, so the ids read before it still hold.
    bool ids_fresh_ = true;
    // Ids wait here in the order they were found, and nothing in the run filters out repeats.
    std::vector<std::string> chunk_ids_;
};

// While the queue holds work, its state; after a removal or a move, the recounted state.
// Every record is the snapshot of its moment, with the worker's own flags.
void emit_stats(const Context& ctx, bool removal_or_move) {
    namespace stats = indexing_stats;
    // Up to two records are gathered, in order: the state before the recount if work is queued,
    // then the state after it. A batch without removals or moves and with an idle queue sends
    // none.
    std::vector<stats::IndexingStats> records;
    const auto* worker = ctx.worker.get();
    auto queued = stats::snapshot(ctx.db, worker);
    if (queued && (queued->queue_pending > 0 || queued->queue_processing > 0))
        records.push_back(*queued);
    if (removal_or_move) {
        auto recount = ctx.db.with_conn(
            [](const Connection& conn) { return stats::recalculate_with_conn(conn); });
        if (!recount) {
            log::warn("Failed to recalculate indexing stats: {}", recount.error().message());
        }
        // Taken after the recount so that it shows the new totals. A failed recount still leads
        // here, and if the snapshot fails too, the worker's flags alone are sent.
        auto after = stats::snapshot(ctx.db, worker);
        records.push_back(after ? *after : stats::worker_flags(worker));
    }
    for (const auto& r : records) {
        log_if_failed(ctx.emit(kIndexingStatsEvent, Json(r)), "Sending the indexing statistics");
    }
}

}  // namespace

Json changes_payload(const std::vector<FileChange>& batch) {
    Json out = Json::array();
    for (const auto& c : batch) {
        // Written in sorted key order.
        Json item = Json::object();
        item["change_type"] = std::string(wire_name(c.change_type));
        // Optional keys are left out rather than sent as null. The id is there only once dispatch
        // has written it into the batch, so the payload must be built after that.
        if (c.document_id) item["document_id"] = *c.document_id;
        if (c.change_type == FileChangeType::Moved && c.from) item["from"] = text_of(*c.from);
        item["path"] = text_of(c.path);
        out.push_back(std::move(item));
    }
    return out;
}

// Takes its own copy of the batch, because the ids found in the index are written into it.
void dispatch(const Context& ctx, std::vector<FileChange> batch) {
    if (batch.empty()) return;
    log::info("File watcher detected {} changes", batch.size());
    // A configuration that cannot be loaded is replaced by a default one, so the front end still
    // hears of the changes.
    const auto config = ctx.config.load_user_config().value_or(filesystem::UserConfig{});

    // Resolved once, so the whole batch is judged against the same roots.
    const ResolvedRoots roots = filesystem::resolve_workspace_roots(config.workspaces);
    std::unordered_map<std::string, std::string> ids;
    std::vector<DiskLook> looks;
    // Decides for both pairs of steps below whether they run side by side: 63 changes go one after
    // the other, 64 in parallel.
    const bool large = batch.size() >= kLookParallelFrom;
    // The disk is looked at while the index gives the ids of the batch's paths.
    run_both(
        large, [&] { ids = indexed_ids(ctx.db, batch); },
        [&] { looks = look_at_disk(batch, roots); });
    for (auto& c : batch) {
        if (!is_markdown(key_path(c))) continue;
        // Written only after both lookups are done, since they read the batch. A path without a
        // row keeps the id it came with.
        if (auto it = ids.find(text_of(key_path(c))); it != ids.end()) c.document_id = it->second;
    }

    // Goes by the kinds of change, not by their outcome: a deletion that removed no row still
    // brings a recount.
    bool removal_or_move = false;
    for (const auto& c : batch) {
        removal_or_move = removal_or_move || c.change_type == FileChangeType::Deleted ||
                          c.change_type == FileChangeType::Moved;
    }

    // The front end's event is built and sent while the run keeps the index in step: the run
    // only reads the batch and sends nothing, and the statistics follow both. A small batch
    // does one after the other.
    BatchRun run(ctx, roots, looks);
    run_both(
        large,
        [&] {
            if (auto sent = ctx.emit(kFsChangesEvent, changes_payload(batch)); !sent) {
                log::warn("Failed to emit fs:changes event: {}", sent.error().message());
            }
        },
        [&] {
            // Moves and re-creations settle first; a deletion then finds a row that already
            // follows a new path and leaves it.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].change_type != FileChangeType::Deleted) run.handle(batch[i], i);
            }
            // Given a deletion of "/w/a.md" and a move of it to "/w/b.md", the move has already
            // re-keyed the row, so the deletion finds it at another path and removes nothing.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch[i].change_type == FileChangeType::Deleted) run.handle(batch[i], i);
            }
            // Part of the run itself, so the queue is filled before emit_stats takes its snapshot.
            run.queue_chunks();
        });
    emit_stats(ctx, removal_or_move);
}

// Re-keys by the old path, not by `document_id`, which only spares the follow-up a lookup. Callers
// may therefore pass no id.
void react_moved(Database& db, const ResolvedRoots& roots, const fm::WriteScope& scope,
                 const std::optional<std::string>& document_id, std::string_view old_path,
                 std::string_view new_path) {
    const document_rows::PathMove move{
        std::string(new_path), file_scanner::file_name_or_unknown(fs::path(std::string(new_path)))};
    auto changed = db.with_conn(
        [&](const Connection& conn) { return document_rows::move_path(conn, old_path, move); });
    // No row at the old path and a failed update are handled alike: inside indexed space the file
    // is discovered at its new path, as for one moved in from outside, and elsewhere nothing is
    // left to do.
    if (!changed || !*changed) {
        if (!roots.is_indexing(new_path)) return;
        std::string error;
        if (auto id = discover(db, fs::path(std::string(new_path)), scope, error)) {
            log_if_failed(
                indexing_queue::enqueue_document(db, *id, indexing_queue::kOpChunk, kChunkPriority),
                "Queueing the moved document " + *id + " for indexing");
            log::info("Auto-discovered moved file: {}", new_path);
        }
        return;
    }
    after_row_moved(db, roots, document_id, old_path, new_path);
}

bool remove_index_row_if_still_at(Database& db, std::string_view document_id,
                                  std::string_view path) {
    // The check, the vectors and the row share one transaction under one hold of the lock:
    // nothing can move the row between them.
    auto removed = in_transaction(db, [&](Connection& conn) -> Result<bool> {
        // Guards against a stale request: if the document now sits at another path, its chunks and
        // row both stay.
        if (TRY(document_rows::path_of(conn, document_id)) != path) return false;
        TRY(chunk_embeddings::delete_document_chunks(conn, document_id));
        if (!TRY(document_rows::remove_if_still_at(conn, document_id, path))) return false;
        return true;
    });
    // False thus covers both a row left alone and a failure; only the failure is logged.
    if (!removed) {
        log::warn("Failed to remove the index row of {}: {}", path, removed.error().message());
        return false;
    }
    return *removed;
}

// Compares each folder with the index: a Markdown file without a row is reported as created, one
// whose content hash differs as modified, and a row whose file is gone as deleted. The ids stay
// empty, for dispatch to look up.
std::vector<FileChange> rescan_changes(const Database& db, const std::vector<fs::path>& folders) {
    struct Indexed {
        std::string hash;
    };
    std::vector<FileChange> out;
    for (const auto& folder : folders) {
        auto files = file_scanner::FileScanner(folder).scan_documents();
        if (!files) {
            log::warn("Failed to rescan {}: {}", filesystem::quote_path(folder),
                      files.error().message());
            // Without a full listing no change is derived for this folder; the remaining folders
            // are still compared.
            continue;
        }
        const std::string folder_text = text_of(folder);
        auto rows = db.with_conn([&](const Connection& conn) {
            static const std::string sql =
                "SELECT file_path, file_hash FROM document_index WHERE " +
                folder_filter::below_folder_condition("file_path", 1);
            return conn.query_map(
                sql,
                [](const database::Row& row) -> Result<std::pair<std::string, std::string>> {
                    return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
                },
                folder_filter::below_folder_prefix(folder_text));
        });
        if (!rows) {
            log::warn("Failed to rescan {}: {}", filesystem::quote_path(folder),
                      rows.error().message());
            continue;
        }
        std::unordered_map<std::string, Indexed> indexed;
        for (auto& [path, hash] : *rows) indexed.emplace(std::move(path), Indexed{std::move(hash)});
        std::unordered_set<std::string> seen;
        for (const auto& file : *files) {
            const fs::path path(file.path);
            if (!is_markdown(path)) continue;
            // Noted before the hash is compared, so a file found on disk cannot also be reported
            // as deleted below.
            seen.insert(file.path);
            const auto it = indexed.find(file.path);
            if (it == indexed.end()) {
                out.push_back({path, FileChangeType::Created, std::nullopt, std::nullopt});
                continue;
            }
            auto hash = file_scanner::FileScanner::hash_file(path);
            // A file that cannot be hashed counts as modified, so it is looked at again instead of
            // being taken as unchanged.
            if (!hash || *hash != it->second.hash) {
                out.push_back({path, FileChangeType::Modified, std::nullopt, std::nullopt});
            }
        }
        for (const auto& [path, row] : indexed) {
            // Being absent from the scan is not enough: a file the scanner passes over, such as
            // one inside "node_modules", still exists and keeps its row.
            if (seen.count(path) || exists_following_links(path)) continue;
            out.push_back({fs::path(path), FileChangeType::Deleted, std::nullopt, std::nullopt});
        }
    }
    return out;
}

// Changes already in the batch win over the extra ones, which are appended in their own order.
void merge_changes(std::vector<FileChange>& batch, std::vector<FileChange> extra) {
    std::unordered_set<std::string> known;
    for (const auto& c : batch) {
        known.insert(c.path.native());
        // A move accounts for both its ends. With "a.md" moved to "b.md" in the batch, a rescan's
        // deletion of "a.md" and creation of "b.md" are both dropped.
        if (c.from) known.insert(c.from->native());
    }
    for (auto& c : extra) {
        // The insert is test and record in one, so a path repeated within `extra` is also added
        // just once. Paths are compared by their exact text.
        if (known.insert(c.path.native()).second) batch.push_back(std::move(c));
    }
}

}  // namespace tavvel_lib::services::fs_dispatch
