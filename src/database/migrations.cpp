#include "database/migrations.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "database/in_transaction.hpp"
#include "database/vec_tables.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"

namespace tavvel_lib::database::migrations {

namespace {

constexpr std::string_view kFolder = "migrations/";

Result<std::vector<Migration>> load_list() {
    std::vector<Migration> out;
    for (std::string_view path : resources::list(kFolder)) {
        std::string_view name = path.substr(kFolder.size());
        if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") continue;
        int number = 0;
        std::size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
            number = number * 10 + (name[digits] - '0');
            ++digits;
        }
        int expected = static_cast<int>(out.size()) + 1;
        if (digits == 0 || number != expected) {
            return fail(fmt::format(
                "The built-in database migrations are out of order: expected script {} but "
                "found \"{}\".",
                expected, name));
        }
        out.push_back(Migration{number, name, *resources::find(path)});
    }
    if (static_cast<int>(out.size()) != kSchemaVersion) {
        return fail(fmt::format("The program carries {} database migrations but expects {}.",
                                out.size(), kSchemaVersion));
    }
    return out;
}

// A version outside 0..kSchemaVersion was not written by this program or an older one.
// Below zero no program writes it either; it is refused the same way, untouched.
Status check_known_version(int version) {
    if (version >= 0 && version <= kSchemaVersion) return ok();
    return fail(fmt::format(
        "The database comes from a newer version of Tavvel (schema version {}; this version "
        "knows up to {}) and was not opened.",
        version, kSchemaVersion));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A statement of the form "DROP TABLE [IF EXISTS] vec_chunks_<digits>;", in any case, with
// white space and comments between the words, as the scripts write such drops.
struct VecTableDrop {
    std::string table;
    std::size_t length = 0;  // of the statement, its semicolon included
};

// Reads the statement at the start of `sql` word by word; anything else (a quote, a
// parenthesis, a further word) makes it some other statement.
std::optional<VecTableDrop> vec_table_drop(std::string_view sql) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    while (i < sql.size() && words.size() <= 5) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const std::size_t eol = sql.find('\n', i);
            i = eol == std::string_view::npos ? sql.size() : eol + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const std::size_t close = sql.find("*/", i + 2);
            i = close == std::string_view::npos ? sql.size() : close + 2;
        } else if (is_word(c)) {
            const std::size_t start = i;
            while (i < sql.size() && is_word(sql[i])) ++i;
            words.emplace_back(sql.substr(start, i - start));
        } else {
            break;
        }
    }
    const bool ends = i == sql.size() || sql[i] == ';';
    if (!ends || words.size() < 3 || lower_ascii(words[0]) != "drop" ||
        lower_ascii(words[1]) != "table") {
        return std::nullopt;
    }
    std::size_t name = 2;
    if (words.size() == 5 && lower_ascii(words[2]) == "if" && lower_ascii(words[3]) == "exists") {
        name = 4;
    }
    if (words.size() != name + 1 || !is_vec_table_name(words[name])) return std::nullopt;
    return VecTableDrop{words[name], i < sql.size() ? i + 1 : i};
}

std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        if (end > pos) names.emplace_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return names;
}

Result<std::optional<std::string>> deferred_drops(const Connection& conn) {
    return conn.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1",
                                            kDeferredVecDropsKey);
}

// Without the module, a drop of an existing vector table is recorded instead of run: the
// length of the statement left out, or 0 to run it. Any other statement, and the drop of a
// table that is missing, runs as written.
Result<std::size_t> defer_vec_drop(const Connection& conn, std::string_view sql) {
    const auto drop = vec_table_drop(sql);
    if (!drop) return 0;
    const bool is_virtual = TRY(conn.query_value<bool>(
        "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?1 AND "
        "sql LIKE 'CREATE VIRTUAL TABLE%'",
        drop->table));
    if (!is_virtual) return 0;
    auto names = split_names(TRY(deferred_drops(conn)).value_or(""));
    if (std::find(names.begin(), names.end(), drop->table) == names.end()) {
        names.push_back(drop->table);
    }
    TRY(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                     kDeferredVecDropsKey, fmt::format("{}", fmt::join(names, ","))));
    log::warn(
        "The vector table '{}' cannot be dropped without sqlite-vec; it will be dropped at the "
        "first start that has it.",
        drop->table);
    return drop->length;
}

}  // namespace

Result<std::vector<Migration>> all() {
    static const Result<std::vector<Migration>> list = load_list();
    return list;
}

Result<int> schema_version(const Connection& conn) {
    return conn.query_value<int>("PRAGMA user_version");
}

Status migrate(Connection& conn, VecModule vec) { return migrate_to(conn, kSchemaVersion, vec); }

Status migrate_to(Connection& conn, int target, VecModule vec) {
    if (target < 0 || target > kSchemaVersion) {
        return fail(fmt::format("There is no database migration {}.", target));
    }
    auto scripts = TRY(all());

    // The cheap check first: a current file costs one read and no transaction.
    int version = TRY(schema_version(conn));
    TRY(check_known_version(version));
    if (version >= target) return ok();

    // The write lock is taken up front, and the version read again under it, so two
    // processes opening the same old file cannot both apply the same scripts.
    bool applied_all = false;
    auto migrated =
        in_transaction(conn, Transaction::Behavior::Immediate, [&](Connection& c) -> Status {
            version = TRY(schema_version(c));
            TRY(check_known_version(version));
            if (version >= target) return ok();

            for (int i = version; i < target; ++i) {
                const Migration& m = scripts[static_cast<std::size_t>(i)];
                auto applied = vec == VecModule::Present
                                   ? c.execute_batch(m.sql)
                                   : c.execute_batch(m.sql, [&](std::string_view rest) {
                                         return defer_vec_drop(c, rest);
                                     });
                if (!applied) {
                    return fail(fmt::format("Database migration {} ({}) failed: {}", m.number,
                                            m.name, applied.error().message()),
                                applied.error());
                }
            }
            // The version is a constant of this program, never outside input.
            TRY(c.execute_batch(fmt::format("PRAGMA user_version = {}", target)));
            applied_all = true;
            return ok();
        });
    if (!migrated && applied_all) {
        return fail(migrated.error().prefixed("Saving the database migrations failed: "));
    }
    TRY(migrated);
    if (applied_all) log::info("Database migrated from schema version {} to {}", version, target);
    return ok();
}

Status drop_deferred_vec_tables(Connection& conn) {
    if (!TRY(deferred_drops(conn))) return ok();
    // Under the write lock, read again: another process may have done it meanwhile.
    return in_transaction(conn, Transaction::Behavior::Immediate, [](Connection& c) -> Status {
        const auto listed = TRY(deferred_drops(c));
        if (!listed) return ok();
        for (const auto& name : split_names(*listed)) {
            // The names go into SQL text: only the vector table form is accepted.
            if (!is_vec_table_name(name)) {
                log::warn("Ignoring the deferred drop of '{}', which is no vector table.", name);
                continue;
            }
            TRY(c.execute_batch("DROP TABLE IF EXISTS " + name));
            log::info("Dropped the vector table '{}' left over from an earlier version", name);
        }
        TRY(c.execute("DELETE FROM settings WHERE key = ?1", kDeferredVecDropsKey));
        return ok();
    });
}

Status create_vec_tables(Connection& conn) {
    log::info("Creating sqlite-vec virtual table...");

    int64_t dimensions = 768;
    auto found = conn.query_optional<int64_t>(
        "SELECT dimensions FROM embedding_models WHERE is_default = 1");
    if (found && *found) dimensions = **found;

    std::string name = TRY(vec_table_name(dimensions));
    if (!is_vec_table_name(name)) {
        return fail("Refusing to create a vector table named \"" + name + "\".");
    }

    auto exists = conn.query_value<bool>(
        "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?1", name);
    if (exists && *exists) {
        log::info("Vec table '{}' already exists, skipping creation", name);
    } else {
        TRY(conn.execute_batch(fmt::format(
            "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING vec0(chunk_id INTEGER PRIMARY KEY, "
            "embedding FLOAT[{}] distance_metric=cosine)",
            name, dimensions)));
        log::info("Vec table '{}' created", name);
    }

    // Written only when it changed: a start that writes nothing syncs nothing to disk.
    auto stored = conn.query_optional<std::string>(
        "SELECT value FROM settings WHERE key = 'active_vec_table'");
    if (!stored || !*stored || **stored != name) {
        TRY(conn.execute(
            "INSERT OR REPLACE INTO settings (key, value) VALUES ('active_vec_table', ?1)", name));
    }
    log::info("Active vec table: '{}'", name);
    return ok();
}

}  // namespace tavvel_lib::database::migrations
