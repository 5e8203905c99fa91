// An error's kind is how a caller tells one failure from another: set by the code that writes
// the sentence, kept by every wrapping, never read from the words. The producers live in the
// libraries above util; each is reached here as its callers reach it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "filesystem/beneath.hpp"
#include "filesystem/config.hpp"
#include "filesystem/guarded_replace.hpp"
#include "filesystem/private_files.hpp"
#include "filesystem/write_guard.hpp"
#include "net/redirects.hpp"
#include "runtime/runtime.hpp"
#include "services/index/provider_factory.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/log_if_failed.hpp"
#include "util/result.hpp"
#include "util/yaml.hpp"

namespace {
namespace fs = std::filesystem;
using tavvel_lib::Error;
using tavvel_lib::ErrorKind;
using tavvel_lib::fail;
using tavvel_lib::Result;
using tavvel_lib::Status;
using tavvel_test::TempDir;
using tavvel_test::write_file;

// Follows an error's kind through the ways it can travel: a prefix, a cause, an explicit renaming
// and the TRY macros. The table of producers then makes one real failure for each listed kind, and
// a single parameterized test runs them all, checking the kind as returned and after two sorts of
// wrapping. A counter-test shows that similar failures get a different kind, and the last test
// covers how failures are written to the log.
TEST(ErrorKind, IsKeptByEveryWrapping) {
    // An error made from words alone has no kind to inherit and is Other.
    const Error plain("plain words");
    EXPECT_EQ(plain.kind(), ErrorKind::Other);

    const Error cancelled(ErrorKind::Cancelled, "download cancelled");
    EXPECT_TRUE(cancelled.is(ErrorKind::Cancelled));
    EXPECT_FALSE(cancelled.is(ErrorKind::Other));

    // prefixed gives back a new error and leaves the original as it was, which is why it can be
    // used on a const one.
    const Error prefixed = cancelled.prefixed("Outer: ");
    EXPECT_EQ(prefixed.message(), "Outer: download cancelled");
    EXPECT_EQ(prefixed.kind(), ErrorKind::Cancelled);

    // A wrapping error with a cause is of the cause's kind, however deep.
    const Error wrapped("fetching", Error("middle", cancelled));
    EXPECT_EQ(wrapped.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(wrapped.full_message(), "fetching: middle: download cancelled");

    // An owner may name the kind of what a lower layer reported; the words and chain stay.
    const Error named = Error("outer", plain).with_kind(ErrorKind::ModelUnavailable);
    // The cause here is of kind Other, which outer would otherwise have inherited, so this shows
    // that a kind named explicitly wins over the one from the cause.
    EXPECT_EQ(named.kind(), ErrorKind::ModelUnavailable);
    EXPECT_EQ(named.full_message(), "outer: plain words");

    // TRY and TRY_WITH hand the kind on.
    const auto inner = []() -> Status { return fail(ErrorKind::TimedOut, "slow"); };
    // The macro returns from the function it stands in, so it needs a lambda with a Status result.
    // In the test body itself it would have nothing to return to.
    const auto through_try = [&]() -> Status {
        TRY(inner());
        return tavvel_lib::ok();
    };
    const auto through_try_with = [&]() -> Status {
        TRY_WITH(inner(), "Loading: ");
        return tavvel_lib::ok();
    };
    EXPECT_TRUE(through_try().error().is(ErrorKind::TimedOut));
    EXPECT_TRUE(through_try_with().error().is(ErrorKind::TimedOut));
    EXPECT_EQ(through_try_with().error().message(), "Loading: slow");
}

// One failure of each producer, made as its callers meet it.
struct ProducerCase {
    // Also becomes part of the test's name, so it must still differ from the others once its
    // spaces and signs are turned into underscores.
    const char* name;
    ErrorKind kind;
    // Sets up and triggers the failure inside the folder it is given. A setup step that fails
    // through TRY is returned as well, and the comparison of kinds is what tells it from the
    // failure meant.
    std::function<Status(const TempDir&)> make;
};

// Building the list touches no file: the lambdas run later, inside the test.
std::vector<ProducerCase> producer_cases() {
    return {
        {"guarded replace of a file changed since its snapshot", ErrorKind::ChangedOnDisk,
         [](const TempDir& dir) -> Status {
             const fs::path file = dir / "a.md";
             write_file(file, "first");
             // Must come before the rename, as it records the file the writer believes it is
             // replacing. Afterwards another file lies under the same name, and the replace has to
             // stop instead of putting "ours" over someone else's text.
             const auto snapshot = tavvel_lib::filesystem::frontmatter::snapshot_mtime(file);
             const fs::path side = dir / "side.md";
             write_file(side, "someone else's");
             fs::rename(side, file);
             return tavvel_lib::filesystem::frontmatter::replace_file_guarded(file, "ours",
                                                                              snapshot);
         }},
        {"a wait that runs out", ErrorKind::TimedOut,
         [](const TempDir&) -> Status {
             // Has to outlive the wait. A promise destroyed without a value makes its future ready
             // with an error, and the wait would then end for another reason than time.
             std::promise<void> never;
             auto future = never.get_future();
             return tavvel_lib::runtime::wait_for(future, std::chrono::milliseconds(1), "a wait");
         }},
        {"a folder beneath a root that does not exist", ErrorKind::NotFound,
         [](const TempDir& dir) -> Status {
             // The root does exist, so NotFound can only come from the folder asked for beneath
             // it.
             auto root = TRY(tavvel_lib::filesystem::beneath::open_dir_path(dir.path()));
             TRY(tavvel_lib::filesystem::beneath::open_dir_beneath(root.get(), "missing"));
             return tavvel_lib::ok();
         }},
        {"a document opened where a device lies", ErrorKind::NotRegularFile,
         [](const TempDir& dir) -> Status {
             // A link to a device can be made without special rights, unlike a device itself. The
             // name ends in .md, so the name gives no reason to refuse it. What it leads to must
             // decide.
             fs::create_symlink("/dev/zero", dir / "zero.md");
             const auto judge = tavvel_lib::filesystem::private_files::PrivateFiles::load(
                 dir / "data", dir / "config");
             TRY(tavvel_lib::filesystem::private_files::open_for_reading(dir / "zero.md", judge));
             return tavvel_lib::ok();
         }},
        {"the bounded reader given a device", ErrorKind::NotRegularFile,
         [](const TempDir& dir) -> Status {
             // /dev/zero never ends, so a reader that simply started would run into the limit of
             // 1024 bytes. The kind expected shows that the file's type is judged first.
             fs::create_symlink("/dev/zero", dir / "zero.txt");
             TRY(tavvel_lib::util::read_regular_file(dir / "zero.txt", 1024));
             return tavvel_lib::ok();
         }},
        {"a write outside every root", ErrorKind::Refused,
         [](const TempDir& dir) -> Status {
             // The data folder is dir/data, and outside.md lies next to it, not in it.
             const tavvel_lib::filesystem::TavvelConfig config(dir / "data");
             const tavvel_lib::filesystem::write_guard::WriteGuard guard;
             return guard.check_writes({dir / "outside.md"}, config);
         }},
        {"a row whose reference is gone", ErrorKind::ForeignKey,
         [](const TempDir& dir) -> Status {
             auto conn = TRY(tavvel_lib::database::Connection::open(dir / "fk.db"));
             TRY(conn.execute_batch(
                 "PRAGMA foreign_keys = ON;"
                 "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                 "CREATE TABLE child (parent_id INTEGER NOT NULL REFERENCES parent(id));"));
             return conn.execute_batch("INSERT INTO child (parent_id) VALUES (7)");
         }},
        {"an embedding model that is not downloaded", ErrorKind::ModelUnavailable,
         [](const TempDir& dir) -> Status {
             // Nothing was put under dir/models, so there is no such model to load.
             TRY(tavvel_lib::services::embedding_providers::create_provider(
                 dir / "models", "absent-model", nullptr));
             return tavvel_lib::ok();
         }},
        {"a redirect to no http(s) URL", ErrorKind::UnreadableRedirect,
         [](const TempDir&) -> Status {
             // The target is a complete URL of its own, so the https of the base does not carry
             // over and the scheme to judge is file.
             TRY(tavvel_lib::net::resolve_url("https://example.test/a", "file:///etc/passwd"));
             return tavvel_lib::ok();
         }},
        {"a YAML mapping with a key twice", ErrorKind::DuplicateKey,
         [](const TempDir&) -> Status {
             // Each line is good YAML by itself. Only the repeated key is wrong, which sets this
             // apart from the broken syntax tested further down.
             TRY(tavvel_lib::util::yaml::parse("a: 1\na: 2\n"));
             return tavvel_lib::ok();
         }},
    };
}

class Producers : public ::testing::TestWithParam<ProducerCase> {};

TEST_P(Producers, EachFailureCarriesItsKindAlsoWhenWrapped) {
    const auto& c = GetParam();
    // A folder of its own for each case, so files made by one producer cannot affect another.
    const TempDir dir("tavvel-kind");
    const Status got = c.make(dir);
    ASSERT_FALSE(got) << "the producer did not fail";
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().full_message();
    // The two usual ways to add words, a prefix and a new error with this one as its cause, must
    // both hand the kind on.
    EXPECT_EQ(got.error().prefixed("Outer: ").kind(), c.kind);
    EXPECT_EQ(Error("Outer", got.error()).kind(), c.kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Producers, ::testing::ValuesIn(producer_cases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so "a
                             // redirect to no http(s) URL" becomes a_redirect_to_no_http_s__URL.
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can have, hence the cast.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// A like failure of another cause is of no kind: the kinds are not handed out by words.
TEST(ErrorKind, OtherFailuresOfTheSameProducersAreOfNoKind) {
    const TempDir dir("tavvel-kind");
    write_file(dir / "folder" / "keep", "x");
    auto root = tavvel_lib::filesystem::beneath::open_dir_path(dir.path());
    ASSERT_TRUE(root);
    // A file where a folder is asked for: the system says so, and that is no NotFound but
    // the kind its errno stands for.
    auto not_a_folder =
        tavvel_lib::filesystem::beneath::open_dir_beneath(root->get(), "folder/keep");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().kind(), ErrorKind::NotADirectory);

    auto unique = tavvel_lib::database::Connection::open(dir / "u.db");
    ASSERT_TRUE(unique);
    ASSERT_TRUE(
        unique->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY);"
                              "INSERT INTO t VALUES (1);"));
    // The row 1 is there already, so this breaks the primary key. SQLite reports that as a
    // constraint failure too, as it does a missing reference, but it must not be taken for
    // ForeignKey.
    auto twice = unique->execute_batch("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), ErrorKind::Other) << twice.error().message();

    // The bracket is never closed: the same parser fails, but over syntax and not over a key given
    // twice.
    auto bad_yaml = tavvel_lib::util::yaml::parse("a: [1\n");
    ASSERT_FALSE(bad_yaml);
    EXPECT_EQ(bad_yaml.error().kind(), ErrorKind::Other);
}

TEST(LogIfFailed, SaysTheWhatAndTheMessageOnlyOfAFailure) {
    // Set up before the first call so that it catches all the lines written below.
    tavvel_lib::log::Capture log;
    // A success leaves no line, with or without a value in it.
    tavvel_lib::log_if_failed(Status(tavvel_lib::ok()), "Doing nothing");
    tavvel_lib::log_if_failed(Result<int>(3), "Counting");
    EXPECT_TRUE(log.lines().empty());

    // Only the outer words reach the log line. The cause "inner words" is left out, as the
    // expected text below shows.
    tavvel_lib::log_if_failed(Result<int>(fail("Outer words", Error("inner words"))),
                              "Recounting the index statistics");
    // The level can be given as a last argument. Without it, as in the call before, a failure is
    // logged as WARN.
    tavvel_lib::log_if_failed(Status(fail("gone")), "Removing a stale file",
                              tavvel_lib::log::Level::Debug);
    // The extra parentheses keep the commas of the list from being read as separate macro
    // arguments.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN Recounting the index statistics failed: Outer words",
                                        "DEBUG Removing a stale file failed: gone"}));
}

}  // namespace
