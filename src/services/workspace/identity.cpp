/*
 * Keeps the id in a file's front matter and the id of its index row in step. For a path that
 * already has a row, discovery compares the two ids, then heals a missing disk id or re-keys the
 * row to the disk id. For a path without a row, it reads the file first, then classifies the id
 * and stores the row on one connection, and re-mints the id of a copy if allowed. Heal writes
 * share one process-wide log, which spaces out repeated writes to the same file.
 */
#include "services/workspace/identity.hpp"

#include <sys/stat.h>

#include <vector>

#include "database/document_rows.hpp"
#include "database/in_transaction.hpp"
#include "filesystem/clock_text.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/lossy_text.hpp"
#include "filesystem/paths.hpp"
#include "services/index/document_parser.hpp"
#include "services/workspace/file_scanner.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::file_scanner {
namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
using database::Connection;
using database::Database;
namespace document_rows = database::document_rows;
using database::in_transaction;

namespace {

// The marker the re-mint log lines show for a file without an id.
constexpr std::string_view kNoId = "<none>";

// stat resolves links, so a link whose target is gone counts as absent.
bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file's own columns; a file that cannot be hashed or stat'ed keeps an empty hash and
// the current time.
void gather_file_columns(const fs::path& path, DiscoveredFile& c) {
    // Lookups by path use the same normalised spelling, so the row stored here is found again by
    // id_at_path.
    c.path = filesystem::paths::norm(path);
    c.name = file_name_or_unknown(path);
    c.title = filesystem::paths::file_label(path);
    auto hash = FileScanner::hash_file(path);
    c.hash = hash ? std::move(*hash) : std::string();
    if (auto info = FileScanner::get_file_info(path)) {
        c.size = static_cast<int64_t>(info->size);
        c.modified_at = std::move(info->modified_at);
    } else {
        c.size = 0;
        c.modified_at = filesystem::utc_now_with_offset();
    }
}

// The size limit and the UTF-8 check come before parsing, so the parser gets only bounded, valid
// text.
Status gather_text_columns(const fs::path& path, DiscoveredFile& c) {
    auto text = TRY(filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes));
    if (!util::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    const auto parsed = document_parser::parse_content(text);
    c.category = parsed.frontmatter.category;
    c.summary = parsed.frontmatter.summary;
    // Tags are stored as JSON text, and the column stays unset when the front matter gives none.
    if (parsed.frontmatter.tags) c.tags = Json(*parsed.frontmatter.tags).dump();
    c.word_count = parsed.word_count;
    return ok();
}

// Check and write use the same connection, so a caller's open transaction covers both. A
// LiveDuplicate verdict means that nothing was written, and the caller has to act on it.
Result<IdCollision> classify_and_store(const Connection& conn, std::string_view id,
                                       const DiscoveredFile& f) {
    auto verdict = TRY(classify_id_collision_conn(conn, id, f.path));
    switch (verdict.kind) {
        case IdCollision::Kind::Free:
            TRY(document_rows::upsert_from_file(conn, id, f));
            break;
        case IdCollision::Kind::StaleMove:
            // The id does not change, so rows in other tables that name it stay valid.
            TRY(document_rows::rebind_to_file(conn, id, f));
            log::info("Rebound moved document {} → {}", id, f.path);
            break;
        case IdCollision::Kind::LiveDuplicate:
            break;
    }
    return verdict;
}

}  // namespace

// The text step runs first because it is the one that can fail; an unreadable file is given up
// before it is hashed.
Result<DiscoveredFile> read_discovered_file(const fs::path& path) {
    DiscoveredFile out;
    TRY(gather_text_columns(path, out));
    gather_file_columns(path, out);
    return out;
}

Result<IdCollision> store_discovered_file_conn(const Connection& conn, std::string_view id,
                                               const DiscoveredFile& found) {
    return classify_and_store(conn, id, found);
}

// Paths are compared as text, so `path` must be normalised like the stored one. Say id X is stored
// at /w/a.md and asked for /w/b.md: while a.md exists the verdict is LiveDuplicate with a.md as
// holder, and once a.md is gone it is StaleMove.
Result<IdCollision> classify_id_collision_conn(const Connection& conn, std::string_view id,
                                               std::string_view path) {
    auto stored = TRY(document_rows::path_of(conn, id));
    if (!stored || *stored == path) return IdCollision{};
    if (exists_following_links(*stored)) {
        return IdCollision{IdCollision::Kind::LiveDuplicate, std::move(*stored)};
    }
    return IdCollision{IdCollision::Kind::StaleMove, {}};
}

Result<bool> reconcile_document_identity(Database& db, std::string_view disk_id,
                                         std::string_view path, std::string_view index_id) {
    // Every failure rolls back; a kept id has only been read, so its commit writes nothing.
    const bool kept = TRY(in_transaction(db, [&](Connection& conn) -> Result<bool> {
        const auto verdict = TRY(classify_id_collision_conn(conn, disk_id, path));
        if (verdict.kind == IdCollision::Kind::LiveDuplicate) {
            log::warn(
                "not adopting disk id {} for {} — id is held by live file {} (genuine "
                "duplicate); keeping DB id {}",
                disk_id, path, verdict.holder, index_id);
            return true;
        }
        // The stale row still occupies the disk id, so re-keying onto it would give two rows one
        // id.
        if (verdict.kind == IdCollision::Kind::StaleMove) {
            log::warn(
                "not adopting disk id {} for {} — id belongs to a stale moved-file row; keeping "
                "DB id {}",
                disk_id, path, index_id);
            return true;
        }
        // The children point at the old id until their own updates run.
        TRY(conn.execute_batch("PRAGMA defer_foreign_keys = 1"));
        const int64_t changed = TRY(document_rows::rekey(conn, index_id, disk_id));
        // The caller looked up index_id before this transaction began, so the row may have gone
        // since. Failing here rolls back before a child row is touched.
        if (changed != 1) {
            return fail("reconcile aborted: expected exactly 1 document_index row for id " +
                        std::string(index_id) + " (" + std::string(path) + "), updated " +
                        std::to_string(changed));
        }
        // A table name cannot be a bound parameter, so it is joined in from the constant list,
        // while the ids are bound. A new table with a document_id column must join that list, or
        // this loop leaves its rows on the old id.
        for (const std::string_view table : kIdChildTables) {
            TRY(conn.execute(
                "UPDATE " + std::string(table) + " SET document_id = ?1 WHERE document_id = ?2",
                disk_id, index_id));
        }
        return false;
    }));
    // Logged after the transaction has returned without error, so a rolled-back move is not
    // reported as done.
    if (!kept)
        log::info(
            "reconciled document identity for {}: index re-keyed {} → {} (disk frontmatter is "
            "authoritative)",
            path, index_id, disk_id);
    return kept;
}

// Changes only the file; the caller has to store the row under the returned id. A failure to get
// an unused id is an error, whereas a failed or unconfirmed write gives an empty optional.
Result<std::optional<std::string>> remint_collided_newcomer(Database& db, const fs::path& path,
                                                            const WriteScope& scope) {
    // Read before the write replaces it, and used only for the log line.
    const auto old_id = fm::read_frontmatter_id(path);
    const std::string shown = filesystem::paths::norm(path);
    std::optional<std::string> fresh = TRY(document_rows::unused_id(db));

    if (auto written = fm::force_set_frontmatter_id(path, *fresh, scope); !written) {
        log::warn("re-mint write failed for {}: {} — skipping", shown, written.error().message());
        return std::optional<std::string>{};
    }
    const auto read_back = fm::read_frontmatter_id(path);
    // An id that cannot be read back is an empty optional and so also differs from the fresh one.
    if (read_back != fresh) {
        log::warn("re-mint not confirmed on disk for {} (read back {}); skipping", shown,
                  read_back ? *read_back : std::string(kNoId));
        return std::optional<std::string>{};
    }
    log::warn("re-minted duplicate id {} → {} for {}", old_id ? *old_id : std::string(kNoId),
              *fresh, shown);
    return fresh;
}

// With mint_if_missing false the file itself is not written on any path through here, though the
// index may still change.
Result<std::optional<std::string>> discover_and_index_file(Database& db, const fs::path& path,
                                                           bool mint_if_missing,
                                                           const WriteScope& scope) {
    const std::string text_path = filesystem::paths::norm(path);
    using Found = std::optional<std::string>;

    // This branch settles the id only; the row's hash, size and text columns are not refreshed.
    if (auto index_id = TRY(document_rows::id_at_path(db, text_path))) {
        const auto disk_id = fm::read_frontmatter_id(path);
        if (!disk_id) {
            // The heal reports nothing back, so the index id is the answer whether or not the
            // write succeeded.
            if (mint_if_missing) heal_missing_frontmatter_id(path, *index_id, scope);
            return index_id;
        }
        if (*disk_id == *index_id) return index_id;
        auto kept = reconcile_document_identity(db, *disk_id, text_path, *index_id);
        if (!kept) {
            log::warn("identity reconcile failed for {}: {}", text_path, kept.error().message());
            // The failed reconcile was rolled back, so the row still carries the index id.
            return index_id;
        }
        // True means that the index id was kept. With A in the row and a free B on disk, the row
        // is re-keyed, the flag is false and B is returned.
        return *kept ? index_id : disk_id;
    }

    auto disk_id = fm::read_frontmatter_id(path);
    if (!disk_id) {
        if (!mint_if_missing) return Found{};
        disk_id = TRY(fm::ensure_frontmatter_id(path, scope));
    }
    // Read after an id may have been written, so that hash and size describe the file with its id
    // in place.
    DiscoveredFile found = TRY(read_discovered_file(path));
    const auto verdict = TRY(db.with_conn(
        [&](const Connection& conn) { return store_discovered_file_conn(conn, *disk_id, found); }));
    // For the other two verdicts the row has already been written.
    if (verdict.kind != IdCollision::Kind::LiveDuplicate) return disk_id;

    if (!mint_if_missing || !fm::is_remintable_id(*disk_id)) {
        // An id a person typed is theirs to change.
        log::warn("duplicate frontmatter id '{}' shared by {} and {}; skipping {}", *disk_id,
                  verdict.holder, text_path, text_path);
        return Found{};
    }
    auto fresh = TRY(remint_collided_newcomer(db, path, scope));
    if (!fresh) return Found{};
    // The file was just rewritten: its hash, size and time are new.
    gather_file_columns(path, found);
    // The text columns keep their first reading. The id returned is the one the upsert reports,
    // not simply the fresh one.
    return TRY(db.with_conn([&](const Connection& conn) {
        return document_rows::upsert_from_file(conn, *fresh, found);
    }));
}

// The window is half open: a file healed at second 100 is recent at 129 and no longer at 130. The
// test in record() is the exact opposite, so an entry is dropped just when it stops counting.
bool HealWriteLog::recently_healed(const std::string& path) const {
    util::MutexLock lock(mutex_);
    const auto it = written_.find(path);
    return it != written_.end() && clock_() - it->second < kHealWindow;
}

void HealWriteLog::record(const std::string& path) {
    const auto now = clock_();
    util::MutexLock lock(mutex_);
    // Without this sweep the map would keep an entry for each file ever healed.
    std::erase_if(written_, [&](const auto& entry) { return now - entry.second >= kHealWindow; });
    written_[path] = now;
}

std::size_t HealWriteLog::size() const {
    util::MutexLock lock(mutex_);
    return written_.size();
}

HealWriteLog& heal_write_log() {
    // Built on first use, which C++ makes thread-safe for a local static.
    static HealWriteLog log;
    return log;
}

// Does not consult the back-off window, so a direct call may write again at once; the wrapper
// below applies the window. Use the returned id, which is the one found or written in the file.
Result<HealResult> try_heal_missing_frontmatter_id(const fs::path& path, std::string_view index_id,
                                                   const WriteScope& scope, HealWriteLog& writes) {
    if (auto present = fm::read_frontmatter_id(path)) {
        return HealResult{HealResult::Kind::AlreadyPresent, std::move(*present)};
    }
    auto outcome = TRY(fm::ensure_frontmatter_id_with_candidate(path, index_id, scope));
    // Stamped only after a successful write, so a failed heal can be retried immediately. The key
    // is the native path, the same spelling the wrapper looks up.
    writes.record(path.native());
    return HealResult{HealResult::Kind::Healed, std::move(outcome.id)};
}

void heal_missing_frontmatter_id(const fs::path& path, std::string_view index_id,
                                 const WriteScope& scope, HealWriteLog& writes) {
    const std::string shown = filesystem::paths::norm(path);
    if (writes.recently_healed(path.native())) {
        log::debug("Skipping frontmatter heal for {} — healed <{}s ago (write ping-pong back-off)",
                   shown, kHealWindow.count());
        return;
    }
    auto healed = try_heal_missing_frontmatter_id(path, index_id, scope, writes);
    if (!healed) {
        log::warn("Failed to heal on-disk frontmatter for {}: {}", shown, healed.error().message());
    } else if (healed->kind == HealResult::Kind::Healed) {
        log::info("Healed missing frontmatter id for {} (restored {})", shown, index_id);
    }
}

}  // namespace tavvel_lib::services::file_scanner
