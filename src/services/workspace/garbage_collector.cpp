/*
 * Clears rows out of the document database that no longer have anything behind them, and reports
 * counts on its state. classify_roots splits the workspace folders into reachable and unreachable,
 * and run_gc uses that split so a missing folder is not mistaken for deleted files. run_gc
 * alternates short database sections with file checks made outside them, then evicts documents
 * unused for the retention period. gc_virtual_orphans handles drafts: it expires closed snapshots,
 * has their import folders discarded, and wipes virtual documents without an open snapshot.
 * Follow-up steps such as statistics after an eviction only log their failures, while the main
 * queries return theirs to the caller.
 */
#include "services/workspace/garbage_collector.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "database/document_rows.hpp"
#include "database/vec_tables.hpp"
#include "filesystem/paths.hpp"
#include "services/index/ephemeral_index.hpp"
#include "services/index/index_stats.hpp"
#include "text/trim.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::garbage_collector {

namespace fs = std::filesystem;
using database::ColumnType;
using database::Connection;
using database::Database;
using database::models::GCStats;

namespace {

constexpr std::string_view kVirtualPrefix = "virtual://";

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text length, so a text shorter than the prefix compares unequal instead
    // of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// Opening the folder asks more than existence: one that exists but may not be read also counts as
// not listable, and its rows are then left alone.
bool is_listable_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    ::closedir(dir);
    return true;
}

// An empty folder list gives false, so with no unreachable roots no path is skipped.
bool under_any(const fs::path& path, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        if (filesystem::paths::path_contains(folder, path)) return true;
    }
    return false;
}

// Only a file that is plainly not there is missing; a permission or I/O failure says
// nothing about the file, so its row stays.
bool file_is_missing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return false;
    // ENOTDIR means a parent in the path is now a plain file, so nothing can exist below it. stat
    // follows links, so a link whose target is gone also reads as missing.
    return errno == ENOENT || errno == ENOTDIR;
}

// The table whose vectors are current, or nothing when neither the setting nor a default
// model names one.
Result<std::optional<std::string>> active_table(const Connection& conn) {
    // The setting wins over the default model. No row, a NULL, or a value that fails the checks
    // falls through to the model lookup below.
    auto stmt = TRY(conn.prepare("SELECT value FROM settings WHERE key = 'active_vec_table'"));
    if (TRY(stmt.step())) {
        const database::Row row = stmt.row();
        if (row.type(0) == ColumnType::Text) {
            auto value = TRY(row.get<std::string>(0));
            // The name is later joined into SQL text, where it cannot be bound as a parameter, so
            // only a name that passes this check may leave the function.
            if (database::is_vec_table_name(value)) return std::optional<std::string>(value);
            log::warn("GC: invalid active_vec_table value {} — ignoring",
                      util::debug_quoted(value));
        } else if (row.type(0) != ColumnType::Null) {
            log::warn("GC: invalid active_vec_table value of type {} — ignoring",
                      database::column_type_name(row.type(0)));
        }
    }
    auto dims = TRY(conn.query_optional<std::optional<int64_t>>(
        "SELECT dimensions FROM embedding_models WHERE is_default = 1"));
    // Two levels of optional: the outer is empty when no default model exists, the inner when its
    // dimensions column is NULL. Either way there is no active table, which is a normal result and
    // not an error.
    if (!dims || !*dims) return std::optional<std::string>();
    auto name = database::vec_table_name(**dims);
    if (!name) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*name));
}

// For callers that hold no connection. Code already inside with_conn calls recalculate_with_conn
// directly on the connection it has.
Status recalculate(const Database& db) {
    return db.with_conn(
        [](const Connection& conn) { return indexing_stats::recalculate_with_conn(conn); });
}

}  // namespace

// Builds the SQLite date modifier bound as ?1 in the age queries; a retention of 30 would give
// "-30 days", so datetime('now', ?1) is the cutoff.
std::string retention_modifier() { return "-" + std::to_string(kRetentionDays) + " days"; }

// Puts each root in one of two lists. Only a root that resolves and can be listed is reachable;
// the rest still matter, because their paths protect rows from removal and eviction.
WorkspaceRoots classify_roots(const filesystem::WorkspaceConfig& config) {
    WorkspaceRoots out;
    for (const filesystem::WorkspaceRoot& root : config.roots) {
        auto resolved = filesystem::WorkspaceConfig::resolve_path(root.path);
        if (resolved && is_listable_folder(*resolved)) {
            out.reachable.push_back(*resolved);
            continue;
        }
        // An unreachable root can be recorded under two spellings, the resolved one and the
        // configured one with the tilde expanded, so a path under either is recognised. The second
        // is added only when it differs or when nothing resolved.
        if (resolved) out.unreachable.push_back(*resolved);
        const fs::path configured =
            filesystem::WorkspaceConfig::expand_tilde(root.path).lexically_normal();
        if (!resolved || configured != *resolved) out.unreachable.push_back(configured);
        log::warn("GC: workspace root {} cannot be reached — leaving its rows alone",
                  util::debug_quoted(root.path));
    }
    return out;
}

// Returns nothing when the configuration cannot be relied on. That differs from two empty lists:
// nothing makes run_gc skip the file check and root-based eviction, while empty lists would put
// every idle file outside the roots and so up for eviction.
std::optional<WorkspaceRoots> roots_for_collection(const filesystem::TavvelConfig& config,
                                                   std::string_view who) {
    if (config.config_recovery_state()) {
        log::warn("{}: settings recovery pending — skipping external eviction", who);
        return std::nullopt;
    }
    auto user = config.load_user_config();
    if (!user) {
        log::warn("{}: user config unreadable — skipping external eviction: {}", who,
                  user.error().message());
        return std::nullopt;
    }
    return classify_roots(user->workspaces);
}

// Without roots, the orphan cleanup and the eviction of idle virtual documents still run; only the
// steps that depend on folder locations are skipped.
Result<GCStats> run_gc(const Database& db, bool check_files,
                       const std::optional<WorkspaceRoots>& roots) {
    GCStats stats;
    const std::vector<fs::path> no_paths;
    // Both branches are named objects, so the reference binds without a copy. no_paths has to
    // outlive it, which is why it is a local of its own.
    const std::vector<fs::path>& away = roots ? roots->unreachable : no_paths;

    TRY(db.with_conn([&](const Connection& conn) -> Status {
        stats.orphaned_embeddings_removed = TRY(conn.execute(
            "DELETE FROM chunk_embeddings WHERE chunk_id NOT IN (SELECT id FROM chunks)"));
        // A chunk goes only when neither its document id nor its file path matches an indexed
        // document. The IS NULL test is needed because NULL NOT IN (...) is not true in SQL and
        // would keep chunks without a path.
        stats.orphaned_chunks_removed = TRY(conn.execute(
            "DELETE FROM chunks WHERE document_id NOT IN (SELECT id FROM document_index) AND "
            "(file_path IS NULL OR file_path NOT IN (SELECT file_path FROM document_index))"));
        return ok();
    }));

    // The file checks run without the database lock: a file on a slow or network disk must
    // not hold every other command up.
    std::vector<std::string> stale;
    if (check_files && !roots) {
        // Without the roots an unmounted root looks just like deleted files.
        log::info("GC: workspace roots unknown — skipping the missing-file check");
    } else if (check_files) {
        auto paths = TRY(db.with_conn([](const Connection& conn) {
            return conn.query_map(
                "SELECT file_path FROM document_index WHERE file_path NOT LIKE 'tavvel://%' AND "
                "file_path NOT LIKE 'virtual://%'",
                [](const database::Row& row) { return row.get<std::string>(0); });
        }));
        for (std::string& path : paths) {
            // Tested before the stat call: below an unmounted root each file would look deleted,
            // and its row would be lost.
            if (under_any(fs::path(path), away)) continue;
            if (file_is_missing(path)) stale.push_back(std::move(path));
        }
    }

    TRY(db.with_conn([&](const Connection& conn) -> Status {
        for (const std::string& path : stale) {
            // A failure here ends the run with that error, so none of the later steps happen.
            TRY(database::document_rows::remove_at_path(conn, path));
        }
        stats.stale_index_entries_removed = static_cast<int64_t>(stale.size());

        const auto active = TRY(active_table(conn));
        if (active) {
            // Deliberately not wrapped in TRY: the named table may not have been created yet, and
            // the remaining cleanup should still run.
            auto removed = conn.execute("DELETE FROM " + *active +
                                        " WHERE chunk_id NOT IN (SELECT id FROM chunks)");
            if (removed) {
                stats.orphaned_vectors_removed = *removed;
                if (*removed > 0)
                    log::info("GC: removed {} orphaned vectors from {}", *removed, *active);
            } else {
                log::debug("GC: skipping vec cleanup (table may not exist): {}",
                           removed.error().message());
            }
        }

        // The second pattern filters out helper tables that belong to a vector table:
        // vec_chunks_384 is listed, vec_chunks_384_rowids is not. The names are read into a list
        // first, so no query is open on the schema while tables are dropped.
        const auto tables = TRY(conn.query_map(
            "SELECT name FROM sqlite_master WHERE type='table' AND name GLOB 'vec_chunks_[0-9]*' "
            "AND name NOT GLOB 'vec_chunks_*_*'",
            [](const database::Row& row) { return row.get<std::string>(0); }));

        // Comes after the stale rows are removed, so jobs left behind for those documents match
        // too. Jobs in any other status are not touched.
        stats.orphaned_queue_jobs_removed = TRY(conn.execute(
            "DELETE FROM indexing_queue WHERE document_id NOT IN (SELECT id FROM document_index) "
            "AND status IN ('pending', 'failed')"));

        // With no active table nothing tells which vectors are current, so dropping would risk the
        // ones in use.
        if (!active) {
            if (!tables.empty()) {
                log::warn(
                    "GC: no active vector table (no active_vec_table setting and no default "
                    "embedding model) — keeping every vector table");
            }
        } else {
            for (const std::string& name : tables) {
                if (name == *active || !database::is_vec_table_name(name)) continue;
                log::info("GC: dropping inactive vec table {}", name);
                // A failed drop is neither counted nor fatal; the table is still listed on the
                // next run.
                if (conn.execute("DROP TABLE IF EXISTS " + name))
                    ++stats.inactive_vec_tables_dropped;
            }
        }

        // Only removed rows trigger the recalculation. Dropped queue jobs and inactive tables
        // alone do not.
        if (stats.orphaned_chunks_removed + stats.orphaned_embeddings_removed +
                stats.orphaned_vectors_removed + stats.stale_index_entries_removed >=
            1) {
            TRY(indexing_stats::recalculate_with_conn(conn));
        }
        return ok();
    }));

    struct Candidate {
        std::string id;
        std::string path;
    };
    // The age comes from the first timestamp that is set: last access, then update, then creation.
    // A row with none of them compares as NULL and is not selected.
    const auto idle = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_map(
            "SELECT id, file_path FROM document_index WHERE file_path NOT LIKE 'tavvel://%' AND "
            "COALESCE(last_accessed, updated_at, created_at) < datetime('now', ?1)",
            [](const database::Row& row) -> Result<Candidate> {
                return Candidate{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
            },
            retention_modifier());
    }));
    std::vector<std::string> evict;
    for (const Candidate& c : idle) {
        // Virtual documents lie under no folder, so age alone decides and unknown roots do not
        // hold them back.
        if (starts_with(c.path, kVirtualPrefix)) {
            evict.push_back(c.id);
        } else if (roots) {
            const fs::path path(c.path);
            // A document under any configured root stays however long it was unused, even if that
            // root is unreachable now. Only files opened from elsewhere are evicted.
            if (!under_any(path, roots->reachable) && !under_any(path, roots->unreachable)) {
                evict.push_back(c.id);
            }
        }
    }
    // Called outside with_conn because it is handed the database itself. The count below is the
    // number of ids passed on.
    for (const std::string& id : evict) embed_on_open::rollback_ephemeral_index(db, id);
    stats.ephemeral_docs_evicted = static_cast<int64_t>(evict.size());
    if (!evict.empty()) {
        log::info("GC: evicted {} ephemeral docs unused for {} days", evict.size(), kRetentionDays);
        if (auto st = recalculate(db); !st) {
            log::warn("GC: stats recalculation after eviction failed: {}", st.error().message());
        }
    }
    stats.vacuum_run = false;
    return stats;
}

// Two independent passes: a failure in the snapshot pass is logged and the document pass still
// runs. The result counts wiped documents, not dropped snapshots.
Result<int64_t> gc_virtual_orphans(const Database& db, const DiscardImport& discard_import) {
    auto expired = db.with_conn([](const Connection& conn) -> Result<std::vector<std::string>> {
        // The import ids must be read before the delete, since the rows being deleted are what
        // names the folders.
        auto ids = TRY(conn.query_map(
            "SELECT import_id FROM draft_snapshots WHERE closed_at IS NOT NULL AND closed_at < "
            "datetime('now', ?1) AND import_id IS NOT NULL",
            [](const database::Row& row) { return row.get<std::string>(0); },
            retention_modifier()));
        const int64_t dropped = TRY(
            conn.execute("DELETE FROM draft_snapshots WHERE closed_at IS NOT NULL AND closed_at < "
                         "datetime('now', ?1)",
                         retention_modifier()));
        if (dropped > 0) log::info("GC: dropped {} expired closed draft snapshots", dropped);
        return ids;
    });
    if (expired) {
        for (const std::string& raw : *expired) {
            const auto id = util::parse_uuid(text::trim_space(raw));
            // Blank, malformed and nil ids are skipped, so discard_import is only called with a
            // proper UUID in the form parse_uuid returns.
            if (!id || util::is_nil_uuid(*id)) continue;
            log_if_failed(discard_import(*id), "GC: discarding the import staging folder " + *id);
        }
    } else {
        log::warn("GC: draft snapshot retention pass failed: {}", expired.error().message());
    }

    // Only an open snapshot keeps a virtual document. Once a draft is closed its index entry goes
    // on the next pass, while the snapshot row itself stays until the retention period is over.
    const auto ids = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_map(
            "SELECT id FROM document_index WHERE file_path LIKE 'virtual://%' AND file_path NOT "
            "IN (SELECT virtual_path FROM draft_snapshots WHERE closed_at IS NULL)",
            [](const database::Row& row) { return row.get<std::string>(0); });
    }));
    for (const std::string& id : ids) embed_on_open::rollback_ephemeral_index(db, id);
    if (!ids.empty()) {
        log::info("GC: wiped {} orphaned virtual:// docs (no live draft snapshot)", ids.size());
        if (auto st = recalculate(db); !st) {
            log::warn("GC: stats recalculation after virtual wipe failed: {}",
                      st.error().message());
        }
    }
    return static_cast<int64_t>(ids.size());
}

std::set<std::string> referenced_import_ids(const Database& db) {
    auto ids = db.with_conn([](const Connection& conn) {
        return conn.query_map("SELECT import_id FROM draft_snapshots WHERE import_id IS NOT NULL",
                              [](const database::Row& row) { return row.get<std::string>(0); });
    });
    std::set<std::string> out;
    if (!ids) {
        log::warn("GC: could not read referenced import ids: {}", ids.error().message());
        return out;
    }
    for (std::string& id : *ids) {
        // The folder carries the canonical spelling; a stored id in another spelling keeps it.
        if (auto canonical = util::parse_uuid(text::trim_space(id))) out.insert(*canonical);
        // Must follow the parse above, because the move empties id. An id stored in another
        // spelling yields two entries; one already canonical collapses to a single entry in the
        // set.
        out.insert(std::move(id));
    }
    return out;
}

// Updates the timestamp that run_gc looks at first when it picks idle documents. The first failing
// id ends the loop, and the caller only sees a log line.
void touch_last_accessed(const Database& db, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    auto st = db.with_conn([&](const Connection& conn) -> Status {
        for (const std::string& id : ids) {
            TRY(database::document_rows::touch_last_accessed(conn, id));
        }
        return ok();
    });
    if (!st) log::warn("GC: touch_last_accessed failed: {}", st.error().message());
}

namespace {

// Hides a failed query behind the fallback, so one unreadable table does not spoil the other
// figures.
int64_t count_or(const Connection& conn, std::string_view sql, int64_t fallback) {
    auto v = conn.query_value<int64_t>(sql);
    return v ? *v : fallback;
}

}  // namespace

DbStats get_db_stats(const Database& db) {
    DbStats out;
    auto counted = db.with_conn([&](const Connection& conn) -> Status {
        out.document_count = count_or(conn, "SELECT COUNT(*) FROM document_index", 0);
        out.chunk_count = count_or(conn, "SELECT COUNT(*) FROM chunks", 0);
        out.embedding_count = count_or(conn, "SELECT COUNT(*) FROM chunk_embeddings", 0);
        out.message_count = count_or(conn, "SELECT COUNT(*) FROM chat_messages", 0);
        auto pages = conn.query_value<int64_t>("PRAGMA page_count");
        const int64_t page_size = count_or(conn, "PRAGMA page_size", 4096);
        // Size is pages times page size: 1000 pages of 4096 bytes give 4096000. It covers the
        // whole database file, free pages included. If the page count cannot be read, the size is
        // 0.
        out.db_size_bytes = pages ? *pages * page_size : 0;
        return ok();
    });
    log_if_failed(counted, "GC: counting the database rows");
    return out;
}

// Read-only counterpart of run_gc: the two orphan counts use the same conditions as its deletes,
// so they have to be changed together or the report and the cleanup will disagree.
IntegrityReport check_integrity(const Database& db) {
    IntegrityReport out;
    auto counted = db.with_conn([&](const Connection& conn) -> Status {
        out.orphaned_chunks = count_or(
            conn,
            "SELECT COUNT(*) FROM chunks WHERE document_id NOT IN (SELECT id FROM "
            "document_index) AND (file_path IS NULL OR file_path NOT IN (SELECT file_path FROM "
            "document_index))",
            0);
        out.orphaned_embeddings = count_or(
            conn,
            "SELECT COUNT(*) FROM chunk_embeddings WHERE chunk_id NOT IN (SELECT id FROM chunks)",
            0);
        out.pending_indexing =
            count_or(conn, "SELECT COUNT(*) FROM document_index WHERE index_status = 'pending'", 0);
        out.indexing_errors =
            count_or(conn, "SELECT COUNT(*) FROM document_index WHERE index_status = 'error'", 0);
        return ok();
    });
    log_if_failed(counted, "GC: the integrity check");
    // Pending and failed documents are reported but do not count as issues; only orphaned rows do.
    out.has_issues = out.orphaned_chunks > 0 || out.orphaned_embeddings > 0;
    return out;
}

// The keys are written out by hand, so renaming a struct field leaves the JSON that readers see
// unchanged.
void to_json(Json& j, const DbStats& s) {
    j = Json{{"documentCount", s.document_count},
             {"chunkCount", s.chunk_count},
             {"embeddingCount", s.embedding_count},
             {"messageCount", s.message_count},
             {"dbSizeBytes", s.db_size_bytes}};
}

void to_json(Json& j, const IntegrityReport& r) {
    j = Json{{"orphanedChunks", r.orphaned_chunks},
             {"orphanedEmbeddings", r.orphaned_embeddings},
             {"pendingIndexing", r.pending_indexing},
             {"indexingErrors", r.indexing_errors},
             {"hasIssues", r.has_issues}};
}

}  // namespace tavvel_lib::services::garbage_collector
