#pragma once
// The fallback store: secrets.db, one SQLite file with the table `secrets`, values kept as
// Base64 (obfuscated, not encrypted). The file is the owner's alone: created 0600 in a 0700
// folder, and tightened again when found wider. One connection behind one mutex.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "secrets/secret_store.hpp"
#include "shell/folders.hpp"
#include "util/thread_annotations.hpp"

struct sqlite3;

namespace tavvel_lib::secrets {

// <user configuration folder>/tavvel/secrets.db; without one, <home>/.config/tavvel/secrets.db.
Result<std::filesystem::path> default_secrets_path(const shell::Folders& folders);

class SqliteSecretStore final : public SecretStore {
  public:
    // Opens (creating when missing) the file at `path` and its table. Anything but a regular
    // file at the path (a link, a folder, a FIFO) is refused.
    static Result<std::unique_ptr<SqliteSecretStore>> open(const std::filesystem::path& path);
    ~SqliteSecretStore() override;

    Result<std::optional<std::string>> get(std::string_view key) override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;
    Result<std::vector<std::string>> list() override;

    const std::filesystem::path& path() const { return path_; }

  private:
    SqliteSecretStore(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

    std::filesystem::path path_;
    util::Mutex mutex_;
    sqlite3* db_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::secrets
