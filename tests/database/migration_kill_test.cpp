// A process killed at any moment of an upgrade leaves the file at its old version or at
// the current one, never in between: all pending scripts run in one transaction.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "database/database.hpp"
#include "database/migrations.hpp"
#include "support/database_support.hpp"

// Fills a database at an old version, upgrades one copy undisturbed to learn the target state and
// the run time, then starts the upgrade on further copies in child processes and kills each after
// a random delay. read_state takes the same picture of a file each time, which must equal either
// the old or the new one. The child's log shows whether a kill came after the upgrade had begun.
// Each killed file is then opened normally and must reach the current version.
extern char** environ;

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::database;
using namespace tavvel_test::db;

// At version 7 the rows still live in documents, so the upgrade has to move them and not only add
// tables.
constexpr int kOldVersion = 7;
// With six chunks each this gives 18000 chunks. Fewer rows shorten the upgrade and make a kill
// inside it less likely.
constexpr int kDocuments = 3000;
constexpr int kChunksPerDocument = 6;
// At least kRounds kills, and more (up to kMaxRounds) until some landed inside the upgrade.
constexpr int kRounds = 16;
constexpr int kMaxRounds = 64;

// The child's log goes to `log`, which tells how far it came before the kill.
pid_t spawn_open(const fs::path& file, const fs::path& log) {
    // argv needs writable char pointers, so the arguments are held in named strings that outlive
    // the spawn call.
    std::string tool = tavvel_test::bin_path("database-open");
    std::string arg_vec = "--vec";
    std::string arg_file = file.string();
    char* argv[] = {tool.data(), arg_vec.data(), arg_file.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The log is a file and not a pipe, so what the child wrote before SIGKILL can still be read
    // afterwards.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number directly, and pid is not meaningful on failure, hence
    // the explicit -1. On success the caller has to reap the child with waitpid.
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

struct State {
    int version = -1;
    std::vector<std::string> schema;
    int64_t documents = -1;
    int64_t chunks = -1;
    std::string integrity;
};

State read_state(const fs::path& file) {
    State s;
    // Must not run the upgrade itself, or the state left by the kill would be gone. The first read
    // is where SQLite discards an uncommitted transaction.
    auto conn = raw_connection(file);
    s.version = *migrations::schema_version(conn);
    // Vector tables are left out, so the schema comparison does not depend on whether the child
    // got as far as making them.
    s.schema = schema_objects(conn, /*include_vec_tables=*/false);
    // The version decides where documents are counted: at 7 in the old table, at the current
    // version in document_index.
    const char* docs =
        s.version >= 8 ? "SELECT COUNT(*) FROM document_index" : "SELECT COUNT(*) FROM documents";
    s.documents = *conn.query_value<int64_t>(docs);
    s.chunks = *conn.query_value<int64_t>("SELECT COUNT(*) FROM chunks");
    s.integrity = *conn.query_value<std::string>("PRAGMA integrity_check");
    return s;
}

TEST(MigrationKill, OldVersionOrCurrentNeverBetween) {
    TempDir dir;
    const auto base = dir / "base.db";
    make_file_at_version(base, kOldVersion);
    {
        // The block closes the connection before base is copied; copy_file takes only the main
        // file, not a journal or WAL beside it.
        auto conn = raw_connection(base);
        // The first n counts 1 to 3000, one document each. The second counts 0 to 5 and is cross
        // joined with documents, giving each document chunk indexes 0 to 5.
        auto r = conn.execute_batch(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
            "INSERT INTO documents (id, title, content, file_path) "
            "SELECT 'doc_' || i, 'Title ' || i, hex(randomblob(300)), '/ws/notes/d' || i || '.md' "
            "FROM n;"
            "INSERT INTO messages (id, document_id, role, content) "
            "SELECT 'm_' || id, id, 'user', 'question about ' || title FROM documents;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1) "
            "INSERT INTO chunks (document_id, chunk_index, content, content_hash) "
            "SELECT d.id, n.i, hex(randomblob(150)), hex(randomblob(16)) FROM documents d, n;"
            "INSERT INTO indexing_queue (document_id, operation, model_id) "
            "SELECT id, 'embed', 1 FROM documents;",
            kDocuments, kChunksPerDocument));
        ASSERT_TRUE(r) << r.error().message();
    }
    const State old_state = read_state(base);
    ASSERT_EQ(old_state.version, kOldVersion);
    ASSERT_EQ(old_state.chunks, kDocuments * kChunksPerDocument);

    // One uninterrupted run gives the current state and a sense of how long the run takes.
    const auto full = dir / "full.db";
    fs::copy_file(base, full);
    // Times the whole process, including its start, because the delays below are also counted from
    // the spawn.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = spawn_open(full, dir / "full.log");
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    auto run_time = std::chrono::steady_clock::now() - started;
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so the order of the two matters.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const State new_state = read_state(full);
    ASSERT_EQ(new_state.version, migrations::kSchemaVersion);
    ASSERT_EQ(new_state.documents, kDocuments);
    ASSERT_EQ(new_state.chunks, kDocuments * kChunksPerDocument);

    // A fixed seed repeats the delays, but where a kill lands still depends on the machine's
    // speed.
    std::mt19937 random(20260115);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(run_time).count();
    // Delays reach a quarter past the measured run: for 400 ms they lie between 0 and 500 ms, so
    // some children finish first.
    std::uniform_int_distribution<long> delay_us(0, span + span / 4);
    int stayed_old = 0, reached_new = 0, mid_upgrade = 0;
    // Runs 16 rounds at least; from then on it continues only while no kill has landed
    // mid-upgrade, and stops at 64.
    for (int round = 0; round < kMaxRounds && (round < kRounds || mid_upgrade == 0); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto file = dir / ("round" + std::to_string(round) + ".db");
        const auto log = dir / ("round" + std::to_string(round) + ".log");
        fs::copy_file(base, file);
        pid_t child = spawn_open(file, log);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // A child that has already exited keeps its pid until waitpid, so the signal cannot hit
        // another process. The wait also makes sure the child is gone before its file is read.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);

        const State s = read_state(file);
        EXPECT_EQ(s.integrity, "ok");
        if (s.version == kOldVersion) {
            // An old version together with the integrity line in the log means the child died
            // after the check but before the commit; that adds 1 to mid_upgrade.
            ++stayed_old;
            // The check is the last step before the upgrade takes the write lock.
            mid_upgrade +=
                read_file(log).find("Database integrity verified OK") != std::string::npos;
            EXPECT_TRUE(s.schema == old_state.schema) << "schema differs from the old version's";
            EXPECT_EQ(s.documents, old_state.documents);
            EXPECT_EQ(s.chunks, old_state.chunks);
        } else {
            // Any other version lands here, so a file stopped at 8, say, fails the next
            // comparison.
            ++reached_new;
            EXPECT_EQ(s.version, migrations::kSchemaVersion);
            EXPECT_TRUE(s.schema == new_state.schema) << "schema differs from the current one";
            EXPECT_EQ(s.documents, new_state.documents);
            EXPECT_EQ(s.chunks, new_state.chunks);
        }
        // Whatever the kill left, the next start finishes the job.
        auto db = Database::open(file);
        ASSERT_TRUE(db) << db.error().message();
        auto version =
            (*db)->with_conn([](const Connection& c) { return migrations::schema_version(c); });
        EXPECT_EQ(*version, migrations::kSchemaVersion);
    }
    // Otherwise no kill hit an upgrade in progress and the test proved nothing.
    EXPECT_GT(mid_upgrade, 0);
    std::printf(
        "[ kills    ] %d left the old version (%d of them mid-upgrade), %d the current one\n",
        stayed_old, mid_upgrade, reached_new);
}

}  // namespace
