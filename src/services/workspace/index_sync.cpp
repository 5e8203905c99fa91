/*
 * Compares the workspace folders with the index and brings single files into it. The sync only
 * sorts paths into new, changed and deleted and queues chunk jobs for rows without chunks; it
 * writes no document rows itself. Indexing one file resolves its id, reconciles that with the row
 * at the path, settles collisions, then reads the file, stores the row and chunks the text. That
 * order matters because the id steps can rewrite the file, and the stored hash must describe the
 * final content. The write guard is asked before each step that changes a file.
 */
#include "services/workspace/index_sync.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "database/document_rows.hpp"
#include "database/indexing_switch.hpp"
#include "filesystem/clock_text.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/paths.hpp"
#include "services/index/chunk_sync.hpp"
#include "services/index/chunker.hpp"
#include "services/index/document_parser.hpp"
#include "services/index/indexing_queue.hpp"
#include "services/workspace/file_scanner.hpp"
#include "services/workspace/identity.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"

namespace tavvel_lib::services::index_sync {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
namespace queue = indexing_queue;
using database::Connection;
using database::Database;
using database::models::DocumentIndex;
using database::models::DocumentInfo;
using file_scanner::FileScanner;
using file_scanner::IdCollision;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
namespace document_rows = database::document_rows;

namespace {

constexpr int32_t kSyncChunkPriority = 5;
constexpr int32_t kAutoEmbedPriority = 5;

// Best effort: if the switch or the rows cannot be read, nothing is queued and the sync still
// returns its result.
void schedule_unchunked(Database& db, const filesystem::WorkspaceConfig& workspaces) {
    auto enabled = database::indexing_switch::read(db);
    if (!enabled || !*enabled) return;
    struct Row {
        std::string id, path;
    };
    // The last two LIKE tests work as a pair: /w/plan.playbook.md is left out, while a file named
    // exactly /w/.playbook.md stays in.
    auto rows = db.with_conn([](const Connection& conn) -> Result<std::vector<Row>> {
        auto stmt = TRY(conn.prepare(
            "SELECT d.id, d.file_path FROM document_index d "
            "WHERE d.file_path NOT LIKE 'tavvel://%' AND d.file_path NOT LIKE '%/.config/%' "
            "AND NOT (d.file_path LIKE '%.playbook.md' AND d.file_path NOT LIKE '%/.playbook.md') "
            "AND d.id NOT IN (SELECT DISTINCT document_id FROM chunks)"));
        std::vector<Row> out;
        while (TRY(stmt.step())) {
            auto id = stmt.row().get<std::string>(0);
            auto path = stmt.row().get<std::string>(1);
            // A row with a null id or path is passed over.
            if (id && path) out.push_back({std::move(*id), std::move(*path)});
        }
        return out;
    });
    if (!rows) return;
    const auto roots = filesystem::resolve_workspace_roots(workspaces);
    std::size_t scheduled = 0;
    for (const auto& row : *rows) {
        // Whether a folder is indexed is a setting and not a column, so it is tested here and not
        // in the SQL. The roots are resolved once, before the loop.
        if (!roots.is_indexing(row.path)) continue;
        auto queued = queue::enqueue_document(db, row.id, queue::kOpChunk, kSyncChunkPriority);
        if (!queued) {
            log::warn("Failed to enqueue chunk job for {}: {}", row.path, queued.error().message());
            // One failed job does not hold back the remaining documents.
            continue;
        }
        ++scheduled;
    }
    if (scheduled > 0) log::info("Sync: scheduled {} unchunked documents for indexing", scheduled);
}

// The columns of a file and of its text, read before any row is written.
Result<document_rows::FileRecord> read_file_record(const fs::path& file) {
    // Any failure to parse, stat or hash fails the whole record, unlike discovery, which falls
    // back to an empty hash and the current time. No row is then written with partial columns.
    const auto parsed = TRY(document_parser::parse_file(file));
    const auto info = TRY(FileScanner::get_file_info(file));
    document_rows::FileRecord r;
    r.path = filesystem::paths::norm(file);
    r.name = file_scanner::file_name_or_unknown(file);
    r.hash = TRY(FileScanner::hash_file(file));
    r.size = static_cast<int64_t>(info.size);
    // A file without a known modification time gets the current time.
    r.modified_at = info.modified_at.empty() ? filesystem::utc_now_with_offset() : info.modified_at;
    r.title = filesystem::paths::file_label(file);
    r.category = parsed.frontmatter.category;
    if (parsed.frontmatter.tags) r.tags = Json(*parsed.frontmatter.tags).dump();
    r.summary = parsed.frontmatter.summary;
    r.word_count = parsed.word_count;
    return r;
}

// A moved id lands on this path with the file's columns; another row already holding the
// path wins.
Status rebind_moved_id(Database& db, const std::string& id, const document_rows::FileRecord& file) {
    const std::string& path = file.path;
    // Example: /w/b.md carries id X, row X names the vanished /w/a.md, and row Y already sits at
    // /w/b.md. The reconcile keeps Y, the verdict for X is StaleMove, and the call ends in the
    // error below, because rebinding X would put two rows on one path.
    auto other = TRY(document_rows::id_at_path(db, path));
    if (other && *other == id) return ok();
    if (other) {
        log::warn("cannot rebind moved id '{}' onto {} — already indexed as '{}'; skipping", id,
                  path, *other);
        return fail("path " + filesystem::paths::display_name(path) +
                    " already indexed under id '" + *other + "'; skipped");
    }
    TRY(db.with_conn(
        [&](const Connection& conn) { return document_rows::rebind_to_file(conn, id, file); }));
    log::info("Rebound moved document {} → {}", id, path);
    return ok();
}

// The id after collisions are settled: kept, rebound from a stale row, or re-minted.
Result<std::string> settle_collision(Database& db, const TavvelConfig& config,
                                     const WriteGuard& guard, const fs::path& file,
                                     const std::string& path, std::string id,
                                     bool mint_if_missing) {
    // Runs after the reconcile, so an id that was just moved onto this path is classified as Free.
    const auto verdict = TRY(db.with_conn([&](const Connection& conn) {
        return file_scanner::classify_id_collision_conn(conn, id, path);
    }));
    switch (verdict.kind) {
        case IdCollision::Kind::Free:
            return id;
        case IdCollision::Kind::StaleMove:
            // The record is read before the row is touched, so an unreadable file leaves the stale
            // row as it was.
            TRY(rebind_moved_id(db, id, TRY(read_file_record(file))));
            return id;
        case IdCollision::Kind::LiveDuplicate:
            break;
    }
    // Discovery skips such a file quietly with an empty result; here the caller asked for this
    // very file and gets an error.
    if (!mint_if_missing || !fm::is_remintable_id(id)) {
        log::warn("duplicate frontmatter id '{}' shared by {} and {}; skipping {}", id,
                  verdict.holder, path, path);
        return fail("duplicate frontmatter id '" + id + "' (also at " + verdict.holder +
                    "); skipped");
    }
    // The re-mint is the first write to the file in this function, so the guard has to agree
    // before it.
    TRY(guard.check_writes({file}, config));
    const fm::WriteScope scope{guard, config};
    auto fresh = TRY(file_scanner::remint_collided_newcomer(db, file, scope));
    if (!fresh) {
        return fail("could not re-mint duplicate id '" + id + "' for " +
                    filesystem::paths::display_name(file) + "; skipped");
    }
    // The file now holds this id and has new content, so anything read from it earlier is out of
    // date.
    return std::move(*fresh);
}

// Nothing here is returned to index_file: the row is already stored, and a failure to chunk or
// queue is only logged.
void auto_chunk(Database& db, const TavvelConfig& config, const fs::path& file,
                const std::string& path, const std::string& id) {
    // Without a temp folder an empty path is passed, and is_staged then checks only for the import
    // folder name.
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (is_staged(file, ec ? fs::path() : temp)) return;
    auto enabled = database::indexing_switch::read(db);
    if (!enabled || !*enabled) return;
    // Unreadable settings mean no chunking, since it cannot be told whether this folder is to be
    // indexed.
    auto user = config.load_user_config();
    if (!user || !user->workspaces.is_indexing(path)) return;

    // A failed read becomes empty text, and blank text returns before the chunk sync, so chunks
    // already stored are left alone.
    const std::string text =
        filesystem::read_whole_file(file, filesystem::kMaxDocumentBytes).value_or(std::string());
    if (text::trim_space(text).empty()) return;
    auto synced = chunking::sync_document_chunks(db, id, text, filesystem::paths::file_label(file));
    if (!synced) {
        log::warn("Auto-chunk failed for {}: {}", path, synced.error().message());
        return;
    }
    log::info("Auto-chunked {}: {} chunks ({} new)", path, synced->chunk_count,
              synced->new_ids.size());
    // Only new chunks call for embedding. One job is queued for the whole document, however many
    // chunks are new.
    if (!synced->new_ids.empty()) {
        log_if_failed(queue::enqueue_document(db, id, queue::kOpEmbed, kAutoEmbedPriority),
                      "Queueing " + id + " for embedding");
    }
}

}  // namespace

// The keys are spelled out apart from the field names, so renaming a field leaves the JSON
// unchanged.
void to_json(Json& j, const SyncResult& r) {
    j = Json::object();
    j["newFiles"] = r.new_files;
    j["changedFiles"] = r.changed_files;
    j["deletedFiles"] = r.deleted_files;
}

bool is_sync_deleted(const std::string& path, const std::unordered_set<std::string>& seen) {
    return !seen.count(path) && path.find("://") == std::string::npos &&
           !filesystem::exists_following_links(path);
}

// Tests the path both as given and with links resolved, since either spelling may lead into a
// staging folder. weakly_canonical also accepts a path whose last parts do not exist; on an error
// the path is used as given.
bool is_staged(const fs::path& path, const fs::path& temp_folder) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) real = path;
    if (!temp_folder.empty()) {
        fs::path temp = fs::weakly_canonical(temp_folder, ec);
        if (ec) temp = temp_folder;
        // On macOS /tmp is a link to /private/tmp, so resolved paths are compared with each other
        // and unresolved ones likewise, without mixing the two.
        if (filesystem::paths::path_contains(temp, real) ||
            filesystem::paths::path_contains(temp_folder, path)) {
            return true;
        }
    }
    // Only whole names of parent folders count: /w/tavvel-imports/7/a.md is staged, while
    // /w/tavvel-imports-old/a.md and a file itself called tavvel-imports are not.
    for (const fs::path& p : {path, real}) {
        const fs::path parent = p.parent_path();
        for (const auto& part : parent) {
            if (part == "tavvel-imports") return true;
        }
    }
    return false;
}

Result<SyncResult> sync_document_index(Database& db, const TavvelConfig& config) {
    SyncResult out;
    if (config.config_recovery_state()) {
        log::warn("Sync skipped: settings recovery pending (index left untouched)");
        // The empty result reads as no changes, so nothing is reported as deleted while the
        // settings are in doubt.
        return out;
    }
    const auto user = config.load_user_config().value_or(filesystem::UserConfig{});

    std::vector<database::models::FileInfo> scanned;
    for (const auto& root : user.workspaces.roots) {
        // A root that is absent or fails to scan is passed over, and the others are still scanned.
        if (!filesystem::exists_following_links(root.path)) continue;
        auto files = FileScanner(root.path).scan_documents();
        if (!files) {
            log::warn("Failed to scan workspace root {}: {}", root.path, files.error().message());
            continue;
        }
        for (auto& f : *files) scanned.push_back(std::move(f));
    }

    // Loaded once into a set, so that telling new files from known ones needs no query per file.
    const auto indexed_list = TRY(db.with_conn(&document_rows::all_paths));
    const std::unordered_set<std::string> indexed(indexed_list.begin(), indexed_list.end());

    std::unordered_set<std::string> seen;
    for (const auto& file : scanned) {
        // Recorded before the early continue, so new files count as seen too.
        seen.insert(file.path);
        if (!indexed.count(file.path)) {
            out.new_files.push_back(file.path);
            continue;
        }
        const std::string hash = FileScanner::hash_file(file.path).value_or(std::string());
        auto stored = db.with_conn(
            [&](const Connection& conn) { return document_rows::hash_at_path(conn, file.path); });
        // Doubt counts as changed: a failed lookup or a row without a hash puts the file in the
        // list, just as a different hash does.
        if (!stored || !*stored || **stored != hash) out.changed_files.push_back(file.path);
    }
    // The set has no defined order, so neither has the list of deleted files.
    for (const auto& path : indexed) {
        if (is_sync_deleted(path, seen)) out.deleted_files.push_back(path);
    }

    // This looks at rows that exist now; the new files found above have none yet and are not
    // queued by this call.
    schedule_unchunked(db, user.workspaces);
    return out;
}

// The id on disk wins, then the id of the row at this path, and only when both are missing is a
// new one made. With mint_if_missing false the file is not written.
Result<std::string> resolve_index_file_id(Database& db, const TavvelConfig& config,
                                          const WriteGuard& guard, const fs::path& path,
                                          bool mint_if_missing) {
    if (auto id = fm::read_frontmatter_id(path)) return std::move(*id);
    const std::string text = filesystem::paths::norm(path);
    const auto row = TRY(document_rows::id_at_path(db, text));
    if (!mint_if_missing) {
        if (row) return *row;
        return fail(
            "index_file: no frontmatter.id and no document_index entry, mint_if_missing=false: " +
            filesystem::paths::display_name(path));
    }
    // Both ways on from here write to the file, so one check covers them.
    TRY(guard.check_writes({path}, config));
    const fm::WriteScope scope{guard, config};
    if (row) {
        // Restoring the row's id instead of minting a new one keeps the chunks and other rows that
        // refer to it attached. This call does not wait for the heal window.
        auto healed = TRY(file_scanner::try_heal_missing_frontmatter_id(path, *row, scope));
        return std::move(healed.id);
    }
    return fm::ensure_frontmatter_id(path, scope);
}

Result<DocumentIndex> index_file(Database& db, const TavvelConfig& config, const WriteGuard& guard,
                                 const fs::path& file, bool mint_if_missing) {
    const std::string path = filesystem::paths::norm(file);
    // Neither readable nor writable: said as it is, before the id and write rules answer.
    if (struct stat st{}; ::stat(file.c_str(), &st) != 0 && errno == ELOOP) {
        return fail(path + " is a loop of links, so there is no file to index.");
    }
    std::string id = TRY(resolve_index_file_id(db, config, guard, file, mint_if_missing));

    // The row at this path has another id than the file. A failed or refused move does not end the
    // call, because the collision step classifies the id again and decides.
    if (const auto row = TRY(document_rows::id_at_path(db, path)); row && *row != id) {
        auto kept = file_scanner::reconcile_document_identity(db, id, path, *row);
        if (!kept) log::warn("identity reconcile failed for {}: {}", path, kept.error().message());
    }
    id = TRY(settle_collision(db, config, guard, file, path, std::move(id), mint_if_missing));

    // Read after the collision is settled: a re-mint rewrote the file.
    const auto record = TRY(read_file_record(file));
    // After a conflict on the path the row keeps its old id.
    const std::string stored = TRY(db.with_conn(
        [&](const Connection& conn) { return document_rows::upsert_from_file(conn, id, record); }));

    // Chunks must name the id the row really has, so the stored id is passed and not the one
    // resolved above.
    auto_chunk(db, config, file, path, stored);

    // Read back from the database, so the caller gets the row as stored.
    auto row = TRY(get_document_by_path(db, path));
    if (!row) return fail("Failed to retrieve indexed document");
    return std::move(*row);
}

// An empty optional means that no row has this path, which is different from an error. The path
// must be spelled as it is stored, in normalised form.
Result<std::optional<DocumentIndex>> get_document_by_path(const Database& db,
                                                          std::string_view path) {
    return db.with_conn(
        [&](const Connection& conn) { return document_rows::row_at_path(conn, path); });
}

Result<std::vector<DocumentInfo>> list_indexed_documents(const Database& db) {
    return db.with_conn(&document_rows::list_entries);
}

}  // namespace tavvel_lib::services::index_sync
