/*
 * Keeps secrets as rows of a private SQLite file. Opening runs in a fixed order: the folder is
 * made private, the file is checked and tightened, and only then does SQLite open it and create
 * the table. After that each operation takes the mutex, prepares its own short-lived statement on
 * the one shared connection and turns an SQLite failure into an error with SQLite's message as the
 * cause. Values are encoded on the way in, then decoded and checked as UTF-8 on the way out.
 */
#include "secrets/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/hash.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::secrets {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates the folder and its missing parents; the last one, ours, is tightened to 0700
// whether it was made now or found wider.
Status ensure_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(Error::from_errno(ec.value(), "Failed to create the secrets folder \"" +
                                                      folder.string() + "\": " + ec.message()));
    struct stat st {};
    // A linked folder (kept with other dotfiles, say) is followed; the file itself never is.
    if (::stat(folder.c_str(), &st) != 0) {
        return fail(Error::from_errno(errno, "Failed to read the secrets folder \"" +
                                                 folder.string() + "\": " + std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("The secrets folder \"" + folder.string() + "\" is not a folder.");
    }
    // The mask 07777 covers setuid, setgid and sticky as well as the permission bits, so both 0755
    // and 02700 lead to a chmod, while an exact 0700 skips it.
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) {
        return fail(Error::from_errno(errno, "Failed to restrict the secrets folder \"" +
                                                 folder.string() + "\": " + std::strerror(errno)));
    }
    return ok();
}

// Makes sure a regular file stands at `path`, created 0600 when missing and tightened when
// found wider. A link or any other kind of file is refused, so the store never writes
// through a link or blocks on a FIFO.
Status ensure_private_file(const fs::path& path) {
    int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return fail("Failed to open secrets database: " + path.string(),
                    Error::from_errno(errno, std::strerror(errno)));
    }
    struct stat st {};
    Status out = ok();
    // The checks and the mode change go through the descriptor, so they concern the very file that
    // was opened, even if the name is given to another file meanwhile.
    if (::fstat(fd, &st) != 0) {
        out = fail("Failed to open secrets database: " + path.string(),
                   Error::from_errno(errno, std::strerror(errno)));
    } else if (!S_ISREG(st.st_mode)) {
        out = fail("Failed to open secrets database: " + path.string(),
                   Error("it is not a regular file"));
    } else if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
        out = fail("Failed to open secrets database: " + path.string(),
                   Error::from_errno(
                       errno, std::string("could not restrict its mode: ") + std::strerror(errno)));
    }
    ::close(fd);
    return out;
}

// Call it before any other SQLite call on the same connection: sqlite3_errmsg describes the most
// recent one. The store's methods still hold the mutex when they use it.
Error sqlite_error(std::string message, sqlite3* db) {
    return Error(std::move(message), Error(sqlite3_errmsg(db)));
}

// One prepared statement, finalized on every way out.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    // Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text at once, so a
    // temporary string may be bound.
    bool bind(int index, std::string_view text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    int step() { return sqlite3_step(stmt_); }
    std::string column_text(int index) const {
        // The text is asked for before its byte count, as SQLite advises, because fetching the
        // text may convert the value and change its length. A NULL column reads as an empty
        // string. Valid only after step returned a row.
        const auto* p = sqlite3_column_text(stmt_, index);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
                 : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

}  // namespace

Result<fs::path> default_secrets_path(const shell::Folders& folders) {
    fs::path base = folders.user_config;
    if (base.empty()) {
        if (folders.home.empty()) return fail("Could not determine config directory");
        base = folders.home / ".config";
    }
    return base / "tavvel" / "secrets.db";
}

Result<std::unique_ptr<SqliteSecretStore>> SqliteSecretStore::open(const fs::path& path) {
    if (path.has_parent_path()) TRY(ensure_private_folder(path.parent_path()));
    TRY(ensure_private_file(path));
    // SQLite refuses a link anywhere in the name; the folder's own links are resolved here,
    // so only a link in place of the file itself is refused.
    std::error_code ec;
    // A bare file name has no parent path, so "." stands for it: "secrets.db" resolves to the
    // working directory plus that name. The folder must exist by now, since canonical fails on a
    // missing one.
    const fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : ".", ec);
    if (ec) return fail("Failed to open secrets database: " + path.string(), Error(ec.message()));
    const fs::path resolved = folder / path.filename();

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        resolved.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a connection even when the open failed. Its message is read before
        // the close, and the close accepts null.
        Error cause(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return fail("Failed to open secrets database: " + path.string(), std::move(cause));
    }
    // When another connection holds a lock, a statement waits up to 5000 ms before it fails as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    const char* schema =
        "CREATE TABLE IF NOT EXISTS secrets ("
        "key TEXT PRIMARY KEY, "
        "value TEXT NOT NULL, "
        "created_at TEXT DEFAULT CURRENT_TIMESTAMP, "
        "updated_at TEXT DEFAULT CURRENT_TIMESTAMP)";
    char* msg = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e("Failed to create the secrets table", Error(msg ? msg : sqlite3_errmsg(db)));
        sqlite3_free(msg);
        sqlite3_close(db);
        return fail(std::move(e));
    }
    // The constructor is private, out of reach of make_unique. The store takes over the connection
    // and remembers the path as the caller gave it, not the resolved one.
    return std::unique_ptr<SqliteSecretStore>(new SqliteSecretStore(path, db));
}

// sqlite3_close refuses while statements are open; none are, because each method's Statement ends
// with the call.
SqliteSecretStore::~SqliteSecretStore() { sqlite3_close(db_); }

Result<std::optional<std::string>> SqliteSecretStore::get(std::string_view key) {
    // The lock is declared before the statement, so the statement is finalized first, while the
    // mutex is still held. The other methods rely on the same order.
    util::MutexLock lock(mutex_);
    Statement st(db_, "SELECT value FROM secrets WHERE key = ?");
    if (!st.ok() || !st.bind(1, key)) return fail(sqlite_error("Failed to query secret", db_));
    int rc = st.step();
    // No row is a success without a value, which keeps a missing key apart from a failed query.
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return fail(sqlite_error("Failed to query secret", db_));
    auto decoded = util::base64_decode(st.column_text(0));
    if (!decoded) return fail("Failed to decode secret");
    if (!util::valid_utf8(*decoded)) return fail("Invalid UTF-8 in secret");
    return std::optional<std::string>{std::move(*decoded)};
}

Status SqliteSecretStore::set(std::string_view key, std::string_view value) {
    util::MutexLock lock(mutex_);
    Statement st(db_,
                 "INSERT INTO secrets (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
                 "CURRENT_TIMESTAMP");
    // The chain stops at the first failure, so nothing is bound to or run on a statement that was
    // not prepared. An insert returns no rows, hence SQLITE_DONE is its success.
    if (!st.ok() || !st.bind(1, key) || !st.bind(2, util::base64_encode(value)) ||
        st.step() != SQLITE_DONE) {
        return fail(sqlite_error("Failed to store secret", db_));
    }
    return ok();
}

Status SqliteSecretStore::remove(std::string_view key) {
    util::MutexLock lock(mutex_);
    Statement st(db_, "DELETE FROM secrets WHERE key = ?");
    if (!st.ok() || !st.bind(1, key) || st.step() != SQLITE_DONE) {
        return fail(sqlite_error("Failed to delete secret", db_));
    }
    return ok();
}

Result<std::vector<std::string>> SqliteSecretStore::list() {
    util::MutexLock lock(mutex_);
    Statement st(db_, "SELECT key FROM secrets ORDER BY key");
    if (!st.ok()) return fail(sqlite_error("Failed to list secrets", db_));
    std::vector<std::string> keys;
    for (;;) {
        int rc = st.step();
        if (rc == SQLITE_DONE) break;
        // An error halfway drops the keys read so far: the caller gets the full list or an error.
        if (rc != SQLITE_ROW) return fail(sqlite_error("Failed to list secrets", db_));
        keys.push_back(st.column_text(0));
    }
    return keys;
}

}  // namespace tavvel_lib::secrets
