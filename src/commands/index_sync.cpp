#include "commands/index_sync.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "commands/args.hpp"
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
#include "util/log.hpp"

namespace tavvel_lib::commands::file_first {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
namespace queue = services::indexing_queue;
using database::Connection;
using database::Database;
using database::models::DocumentIndex;
using database::models::DocumentInfo;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using services::file_scanner::FileScanner;
using services::file_scanner::IdCollision;

namespace {

constexpr int32_t kSyncChunkPriority = 5;
constexpr int32_t kAutoEmbedPriority = 5;

Result<std::optional<std::string>> id_at_path(const Database& db, const std::string& path) {
    return services::file_scanner::indexed_id_for_path(db, path);
}

void schedule_unchunked(Database& db, const filesystem::WorkspaceConfig& workspaces) {
    auto enabled = database::indexing_switch::read(db);
    if (!enabled || !*enabled) return;
    struct Row {
        std::string id, path;
    };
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
            if (id && path) out.push_back({std::move(*id), std::move(*path)});
        }
        return out;
    });
    if (!rows) return;
    const auto roots = filesystem::resolve_workspace_roots(workspaces);
    std::size_t scheduled = 0;
    for (const auto& row : *rows) {
        if (!roots.is_indexing(row.path)) continue;
        auto queued = queue::enqueue_document(db, row.id, queue::kOpChunk, kSyncChunkPriority);
        if (!queued) {
            log::warn("Failed to enqueue chunk job for {}: {}", row.path, queued.error().message());
            continue;
        }
        ++scheduled;
    }
    if (scheduled > 0) log::info("Sync: scheduled {} unchunked documents for indexing", scheduled);
}

// A moved id lands on this path; another row already holding the path wins.
Status rebind_moved_id(Database& db, const std::string& id, const std::string& path) {
    auto other = TRY(db.with_conn([&](const Connection& conn) {
        return conn.query_optional<std::string>(
            "SELECT id FROM document_index WHERE file_path = ?1 AND id != ?2", path, id);
    }));
    if (other) {
        log::warn("cannot rebind moved id '{}' onto {} — already indexed as '{}'; skipping", id,
                  path, *other);
        return fail("path " + filesystem::paths::display_name(path) +
                    " already indexed under id '" + *other + "'; skipped");
    }
    TRY(db.with_conn([&](const Connection& conn) {
        return conn.execute("UPDATE document_index SET file_path = ?1 WHERE id = ?2", path, id);
    }));
    log::info("Rebound moved document {} → {}", id, path);
    return ok();
}

// The id after collisions are settled: kept, rebound from a stale row, or re-minted.
Result<std::string> settle_collision(Database& db, const TavvelConfig& config,
                                     const WriteGuard& guard, const fs::path& file,
                                     const std::string& path, std::string id,
                                     bool mint_if_missing) {
    const auto verdict = TRY(db.with_conn([&](const Connection& conn) {
        return services::file_scanner::classify_id_collision_conn(conn, id, path);
    }));
    switch (verdict.kind) {
        case IdCollision::Kind::Free:
            return id;
        case IdCollision::Kind::StaleMove:
            TRY(rebind_moved_id(db, id, path));
            return id;
        case IdCollision::Kind::LiveDuplicate:
            break;
    }
    if (!mint_if_missing || !fm::is_remintable_id(id)) {
        log::warn("duplicate frontmatter id '{}' shared by {} and {}; skipping {}", id,
                  verdict.holder, path, path);
        return fail("duplicate frontmatter id '" + id + "' (also at " + verdict.holder +
                    "); skipped");
    }
    TRY(guard.check_writes({file}, config));
    const fm::WriteScope scope{guard, config};
    auto fresh = TRY(services::file_scanner::remint_collided_newcomer(db, file, scope));
    if (!fresh) {
        return fail("could not re-mint duplicate id '" + id + "' for " +
                    filesystem::paths::display_name(file) + "; skipped");
    }
    return std::move(*fresh);
}

Status upsert_row(const Database& db, const std::string& id, const fs::path& file,
                  const std::string& path) {
    const auto parsed = TRY(services::document_parser::parse_file(file));
    const auto info = TRY(FileScanner::get_file_info(file));
    const auto hash = TRY(FileScanner::hash_file(file));
    std::optional<std::string> tags;
    if (parsed.frontmatter.tags) tags = Json(*parsed.frontmatter.tags).dump();
    const std::string modified =
        info.modified_at.empty() ? filesystem::utc_now_with_offset() : info.modified_at;
    const std::string now = filesystem::utc_now_with_offset();
    return db.with_conn([&](const Connection& conn) -> Status {
        TRY(conn.execute(
            "INSERT INTO document_index (id, file_path, file_name, file_hash, file_size, "
            "file_modified_at, title, category, tags, summary, word_count, index_status, "
            "last_indexed_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10, ?11, 'indexed', ?12, ?12, ?12) "
            "ON CONFLICT(file_path) DO UPDATE SET file_hash = excluded.file_hash, "
            "file_size = excluded.file_size, file_modified_at = excluded.file_modified_at, "
            "title = excluded.title, category = excluded.category, tags = excluded.tags, "
            "summary = excluded.summary, word_count = excluded.word_count, "
            "index_status = 'indexed', last_indexed_at = excluded.last_indexed_at, "
            "updated_at = excluded.updated_at",
            id, path, services::file_scanner::file_name_or_unknown(file), hash,
            static_cast<int64_t>(info.size), modified, filesystem::paths::file_label(file),
            parsed.frontmatter.category, tags, parsed.frontmatter.summary, parsed.word_count, now));
        return ok();
    });
}

void auto_chunk(Database& db, const TavvelConfig& config, const fs::path& file,
                const std::string& path, const std::string& id) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (is_staged(file, ec ? fs::path() : temp)) return;
    auto enabled = database::indexing_switch::read(db);
    if (!enabled || !*enabled) return;
    auto user = config.load_user_config();
    if (!user || !user->workspaces.is_indexing(path)) return;

    const std::string text =
        filesystem::read_whole_file(file, filesystem::kMaxDocumentBytes).value_or(std::string());
    if (services::chunking::trim_unicode(text).empty()) return;
    auto synced =
        services::chunking::sync_document_chunks(db, id, text, filesystem::paths::file_label(file));
    if (!synced) {
        log::warn("Auto-chunk failed for {}: {}", path, synced.error().message());
        return;
    }
    log::info("Auto-chunked {}: {} chunks ({} new)", path, synced->chunk_count,
              synced->new_ids.size());
    if (!synced->new_ids.empty()) {
        (void)queue::enqueue_document(db, id, queue::kOpEmbed, kAutoEmbedPriority);
    }
}

}  // namespace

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

bool is_staged(const fs::path& path, const fs::path& temp_folder) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) real = path;
    if (!temp_folder.empty()) {
        fs::path temp = fs::weakly_canonical(temp_folder, ec);
        if (ec) temp = temp_folder;
        if (filesystem::paths::path_contains(temp, real) ||
            filesystem::paths::path_contains(temp_folder, path)) {
            return true;
        }
    }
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
        return out;
    }
    const auto user = config.load_user_config().value_or(filesystem::UserConfig{});

    std::vector<database::models::FileInfo> scanned;
    for (const auto& root : user.workspaces.roots) {
        if (!filesystem::exists_following_links(root.path)) continue;
        auto files = FileScanner(root.path).scan_documents();
        if (!files) {
            log::warn("Failed to scan workspace root {}: {}", root.path, files.error().message());
            continue;
        }
        for (auto& f : *files) scanned.push_back(std::move(f));
    }

    const auto indexed_list = TRY(db.with_conn([](const Connection& conn) {
        return conn.query_map("SELECT file_path FROM document_index",
                              [](const database::Row& row) { return row.get<std::string>(0); });
    }));
    const std::unordered_set<std::string> indexed(indexed_list.begin(), indexed_list.end());

    std::unordered_set<std::string> seen;
    for (const auto& file : scanned) {
        seen.insert(file.path);
        if (!indexed.count(file.path)) {
            out.new_files.push_back(file.path);
            continue;
        }
        const std::string hash = FileScanner::hash_file(file.path).value_or(std::string());
        auto stored = db.with_conn([&](const Connection& conn) {
            return conn.query_optional<std::string>(
                "SELECT file_hash FROM document_index WHERE file_path = ?1", file.path);
        });
        if (!stored || !*stored || **stored != hash) out.changed_files.push_back(file.path);
    }
    for (const auto& path : indexed) {
        if (is_sync_deleted(path, seen)) out.deleted_files.push_back(path);
    }

    schedule_unchunked(db, user.workspaces);
    return out;
}

Result<std::string> resolve_index_file_id(Database& db, const TavvelConfig& config,
                                          const WriteGuard& guard, const fs::path& path,
                                          bool mint_if_missing) {
    if (auto id = fm::read_frontmatter_id(path)) return std::move(*id);
    const std::string text = filesystem::paths::norm(path);
    const auto row = TRY(id_at_path(db, text));
    if (!mint_if_missing) {
        if (row) return *row;
        return fail(
            "index_file: no frontmatter.id and no document_index entry, mint_if_missing=false: " +
            filesystem::paths::display_name(path));
    }
    TRY(guard.check_writes({path}, config));
    const fm::WriteScope scope{guard, config};
    if (row) {
        auto healed =
            TRY(services::file_scanner::try_heal_missing_frontmatter_id(path, *row, scope));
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

    if (const auto row = TRY(id_at_path(db, path)); row && *row != id) {
        auto kept = services::file_scanner::reconcile_document_identity(db, id, path, *row);
        if (!kept) log::warn("identity reconcile failed for {}: {}", path, kept.error().message());
    }
    id = TRY(settle_collision(db, config, guard, file, path, std::move(id), mint_if_missing));

    TRY(upsert_row(db, id, file, path));
    // After a conflict on the path the row keeps its old id.
    const auto stored = TRY(id_at_path(db, path));
    if (!stored) return fail(std::string(database::Connection::kNoRows));

    auto_chunk(db, config, file, path, *stored);

    auto row = TRY(get_document_by_path(db, path));
    if (!row) return fail("Failed to retrieve indexed document");
    return std::move(*row);
}

Result<std::optional<DocumentIndex>> get_document_by_path(const Database& db,
                                                          std::string_view path) {
    return db.with_conn([&](const Connection& conn) -> Result<std::optional<DocumentIndex>> {
        auto stmt = TRY(conn.prepare("SELECT " + DocumentIndex::columns() +
                                     " FROM document_index WHERE file_path = ?1"));
        TRY(stmt.bind_all(path));
        if (!TRY(stmt.step())) return std::optional<DocumentIndex>{};
        return std::optional<DocumentIndex>{TRY(DocumentIndex::from_row(stmt.row()))};
    });
}

Result<std::vector<DocumentInfo>> list_indexed_documents(const Database& db) {
    return db.with_conn([](const Connection& conn) -> Result<std::vector<DocumentInfo>> {
        auto stmt = TRY(conn.prepare("SELECT " + DocumentInfo::columns() +
                                     " FROM document_index ORDER BY file_modified_at DESC"));
        std::vector<DocumentInfo> out;
        while (TRY(stmt.step())) {
            if (auto info = DocumentInfo::from_row(stmt.row())) out.push_back(std::move(*info));
        }
        return out;
    });
}

}  // namespace tavvel_lib::commands::file_first

namespace tavvel_lib::commands {

namespace {

namespace ff = file_first;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

Result<Json> sync_document_index_command(shell::Invocation& inv) {
    auto db = TRY(state<Database>(inv, "db"));
    auto config = TRY(state<TavvelConfig>(inv, "fsConfig"));
    return Json(TRY(ff::sync_document_index(*db, *config)));
}

Result<Json> index_file_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto mint = TRY(arg<bool>(inv, "mintIfMissing"));
    auto db = TRY(state<Database>(inv, "db"));
    auto config = TRY(state<TavvelConfig>(inv, "fsConfig"));
    auto guard = TRY(state<WriteGuard>(inv, "writeGuard"));
    return Json(TRY(ff::index_file(*db, *config, *guard, path, mint)));
}

Result<Json> get_document_by_path_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    auto db = TRY(state<Database>(inv, "db"));
    auto row = TRY(ff::get_document_by_path(*db, path));
    return row ? Json(*row) : Json(nullptr);
}

Result<Json> list_indexed_documents_command(shell::Invocation& inv) {
    auto db = TRY(state<Database>(inv, "db"));
    return Json(TRY(ff::list_indexed_documents(*db)));
}

}  // namespace

void register_index_sync_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("sync_document_index", ws, async, sync_document_index_command);
    table.add("index_file", ws, async, index_file_command);
    table.add("get_document_by_path", ws, async, get_document_by_path_command);
    table.add("list_indexed_documents", ws, async, list_indexed_documents_command);
}

}  // namespace tavvel_lib::commands
