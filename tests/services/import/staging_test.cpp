// The import staging folder on a real disk: pruning at the cap, staging, committing beside a
// saved document (killed on the way, or twice at once), discarding and the sweep of stale
// folders.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "convert/assets.hpp"
#include "services/import/place_file.hpp"
#include "services/import/staging.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace staging = tavvel_lib::services::import::staging;
namespace place_file = tavvel_lib::services::import::place_file;
using tavvel_lib::convert::assets::asset_file_name;
using tavvel_lib::convert::assets::ExtractedAsset;
using namespace std::chrono_literals;

// Runs stage, commit, discard and gc_stale against a temporary directory and checks what is left
// on disk. stage writes pictures into a new folder named by an id; commit copies them into assets
// beside a document that already exists, and removes the staging folder once nothing failed.
// Pictures take their names from their bytes and extension through asset_file_name, so tests can
// compare a folder with an exact set of names. The later tests break in on a running commit, by
// killing a forked child or through the waiting and holding hooks.
ExtractedAsset picture(const std::string& bytes, const char* ext = "png") {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    return {asset_file_name(b, ext), b};
}

// A folder that does not exist gives an empty set, which the kill test needs when a child dies
// before it has made assets. Entries of every kind are listed, so comparing with an exact set also
// catches leftover temporaries.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Each test gets its own directory and one clock reading, now_. Folder ages are set from that
// reading and the sweep is given it too, so an age can sit exactly on a limit however long the
// test runs.
class Staging : public ::testing::Test {
  protected:
    fs::path app() const { return dir_.path() / "app"; }
    fs::path area() const { return app() / "import-staging"; }
    // A staging folder with one picture, dated `age` before `now_`.
    std::string folder(std::chrono::seconds age) {
        const std::string id = tavvel_lib::util::uuid_v4();
        const fs::path d = staging::staging_dir(app(), id);
        tavvel_test::write_file(d / "img-0123456789ab.png", "x");
        // The date is set last, because creating the picture inside changes the folder's own
        // modification time. A negative age gives a date after now_.
        fs::last_write_time(d, now_ - age);
        return id;
    }
    fs::path document(const std::string& name = "doc.md") {
        const fs::path p = dir_.path() / "ws" / name;
        tavvel_test::write_file(p, "# d\n");
        return p;
    }

    tavvel_test::TempDir dir_;
    const fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(Staging, StagingWritesEveryPictureUnderAFreshId) {
    const std::vector<ExtractedAsset> pictures = {picture("one"), picture("two", "jpg")};
    auto id = staging::stage(app(), pictures, {});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(tavvel_lib::util::parse_uuid(*id), *id);
    const fs::path d = staging::staging_dir(app(), *id);
    EXPECT_EQ(names_in(d), (std::set<std::string>{pictures[0].name, pictures[1].name}));
    EXPECT_EQ(tavvel_test::read_file(d / pictures[1].name), "two");

    auto other = staging::stage(app(), {picture("one")}, {});
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id);

    // The good picture comes first, so stage may already have made a folder and a file when it
    // reaches the bad name. The listing taken before the call shows whether anything stayed
    // behind.
    std::vector<ExtractedAsset> bad = {picture("fine"), {"../../evil.png", {'x'}}};
    const auto before = names_in(area());
    auto refused = staging::stage(app(), bad, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refusing to stage a non-asset file name");
    EXPECT_EQ(names_in(area()), before);  // the half-made folder is gone
    EXPECT_FALSE(fs::exists(dir_.path() / "evil.png"));
}

TEST_F(Staging, StagingPrunesTheOldestUnreferencedFoldersAtTheCap) {
    // In every case 64 folders remain with the new one included, so 63 of the earlier ones may
    // stay. From 70, the 7 oldest go. From 64, one must go: indexes 0 to 9 are in the keep-set, so
    // it is index 10. With 63 there is already room.
    const struct {
        const char* name;
        int folders;
        int kept_oldest;           // how many of the oldest are in the keep-set
        std::vector<int> removed;  // indexes, oldest first
    } cases[] = {
        {"70 unreferenced", 70, 0, {0, 1, 2, 3, 4, 5, 6}},
        {"64 with the ten oldest kept", 64, 10, {10}},
        {"63 under the cap", 63, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(area());
        std::vector<std::string> ids;
        staging::KeepSet keep;
        for (int i = 0; i < c.folders; ++i) {
            // A lower index is older: folder 0 is 1000 hours old and folder 69 is 931, so removed
            // lists the indexes in order of age.
            ids.push_back(folder(std::chrono::hours(1000 - i)));
            if (i < c.kept_oldest) keep.insert(ids.back());
        }
        // A name that is not an id is logged and left alone, and it takes no place under the cap:
        // the count at the end leaves it out.
        fs::create_directories(area() / "notes");
        tavvel_lib::log::Capture capture;
        auto id = staging::stage(app(), {picture("p")}, keep);
        ASSERT_TRUE(id) << id.error().message();
        for (int i = 0; i < c.folders; ++i) {
            const bool gone = std::find(c.removed.begin(), c.removed.end(), i) != c.removed.end();
            EXPECT_EQ(fs::exists(staging::staging_dir(app(), ids[i])), !gone) << i;
        }
        EXPECT_TRUE(fs::exists(area() / "notes"));
        EXPECT_TRUE(
            capture.contains("import-staging: unexpected entry " + (area() / "notes").string()));
        EXPECT_EQ(staging::staging_dirs_oldest_first(app()).size(),
                  static_cast<std::size_t>(c.folders) - c.removed.size() + 1);
    }
}

TEST_F(Staging, CommitCopiesPicturesBesideTheDocumentWithoutOverwriting) {
    const auto a = picture("a"), b = picture("b", "gif");
    auto id = staging::stage(app(), {a, b}, {});
    ASSERT_TRUE(id);
    const fs::path d = staging::staging_dir(app(), *id);
    // Entries that are not pictures of ours are passed over.
    tavvel_test::write_file(d / "notes.txt", "n");
    // These entries carry picture names but are not regular files. Following the link would copy a
    // file from outside, opening the pipe could block, and reading the endless device would not
    // finish, so commit must look at the kind of entry before reading it.
    fs::create_symlink("/etc/passwd", d / "img-aaaaaaaaaaaa.png");
    tavvel_test::SpecialFile pipe(tavvel_test::SpecialKind::NamedPipe, d / "img-bbbbbbbbbbbb.png");
    tavvel_test::SpecialFile zero(tavvel_test::SpecialKind::EndlessDevice,
                                  d / "img-cccccccccccc.png");
    tavvel_test::SpecialFile folder(tavvel_test::SpecialKind::Folder, d / "img-dddddddddddd.png");
    ASSERT_TRUE(pipe.made() && zero.made() && folder.made());
    const fs::path doc = document();
    tavvel_test::write_file(doc.parent_path() / "assets" / a.name, "already");

    auto stats = staging::commit(app(), *id, doc);
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->written,
              std::vector<fs::path>{fs::canonical(doc.parent_path()) / "assets" / b.name});
    EXPECT_EQ(stats->already_present, 1u);
    // notes.txt, the link, the pipe, the device and the folder make five. Skipped entries are not
    // failures, so they do not keep the staging folder alive.
    EXPECT_EQ(stats->skipped, 5u);
    EXPECT_EQ(stats->failed, 0u);
    EXPECT_EQ(tavvel_test::read_file(doc.parent_path() / "assets" / a.name), "already");
    EXPECT_EQ(tavvel_test::read_file(doc.parent_path() / "assets" / b.name), "b");
    EXPECT_FALSE(fs::exists(doc.parent_path() / "assets" / "img-aaaaaaaaaaaa.png"));
    EXPECT_FALSE(fs::exists(d));  // nothing failed, so the staging folder went

    auto again = staging::commit(app(), *id, doc);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "import staging not found");
}

TEST_F(Staging, CommitRefusesDocumentsAndAssetFoldersItCannotTrust) {
    const fs::path doc = document();
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path linked = document("sub/linked.md");
    fs::create_directory_symlink(elsewhere, linked.parent_path() / "assets");
    fs::create_directories(dir_.path() / "ws/folder.md");
    const fs::path blocked = document("blocked/doc.md");
    tavvel_test::write_file(blocked.parent_path() / "assets", "a file, not a folder");
    tavvel_test::NamedPipe pipe(dir_.path() / "ws/pipe.md");
    ASSERT_TRUE(pipe.made());
    // The last two rows differ in the id: one has the right form but names nothing staged, the
    // other is a path and is refused for its form.
    const struct {
        const char* name;
        fs::path md;
        std::string id;  // empty: a fresh staged import
        std::string error;
    } cases[] = {
        {"assets is a link", linked, "", "the assets folder next to the document points elsewhere"},
        {"assets is a file", blocked, "",
         "could not create the assets folder next to the document"},
        {"no document", dir_.path() / "ws/none.md", "", "document not found"},
        {"a folder", dir_.path() / "ws/folder.md", "", "document path is not a file"},
        {"a named pipe", dir_.path() / "ws/pipe.md", "", "document path is not a file"},
        {"never staged", doc, "11111111-2222-4333-8444-555555555555", "import staging not found"},
        {"not an id", doc, "../../ws", "Invalid import id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = c.id;
        // A fresh import for each document case means that the refusal comes from the document or
        // its assets folder, not from an import that is absent.
        if (id.empty()) id = *staging::stage(app(), {picture("x")}, {});
        auto r = staging::commit(app(), id, c.md);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_F(Staging, DiscardRemovesOneFolderAndToleratesAMissingOne) {
    const std::string keep = folder(0s), gone = folder(0s);
    ASSERT_TRUE(staging::discard(app(), gone));
    EXPECT_FALSE(fs::exists(staging::staging_dir(app(), gone)));
    EXPECT_TRUE(fs::exists(staging::staging_dir(app(), keep)));
    // Discarding twice succeeds both times, so a caller need not know whether the folder is
    // already gone.
    EXPECT_TRUE(staging::discard(app(), gone));
    tavvel_test::write_file(dir_.path() / "victim/file", "v");
    // From app/import-staging this path leads to the victim folder made above, so a discard that
    // joined the id unchecked would delete it.
    auto refused = staging::discard(app(), "../../victim");
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fs::exists(dir_.path() / "victim/file"));
}

TEST_F(Staging, SweepRemovesOnlyOldFoldersNobodyNames) {
    // The limit is strict: a folder of exactly kStaleStagingAge stays and one a second older goes.
    // named is older still but is in the keep-set, and future has a date after now_, so its age is
    // negative.
    const std::string exactly = folder(staging::kStaleStagingAge);
    const std::string older = folder(staging::kStaleStagingAge + 1s);
    const std::string named = folder(staging::kStaleStagingAge + 100s);
    const std::string recent = folder(1h);
    const std::string future = folder(-1h);
    fs::create_directories(area() / "notes");
    fs::last_write_time(area() / "notes", now_ - 400h * 24);

    // Passing now_ keeps the first folder exactly on the limit; a new clock reading would make it
    // a little too old and change the count.
    const std::size_t removed = staging::gc_stale(app(), staging::kStaleStagingAge, {named}, now_);
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(fs::exists(staging::staging_dir(app(), older)));
    for (const std::string& id : {exactly, named, recent, future})
        EXPECT_TRUE(fs::exists(staging::staging_dir(app(), id))) << id;
    EXPECT_TRUE(fs::exists(area() / "notes"));
    EXPECT_EQ(staging::gc_stale(dir_.path() / "no-app", staging::kStaleStagingAge, {}), 0u);
}

// Pictures of random bytes, large enough that a commit spends most of its time writing.
std::vector<ExtractedAsset> large_pictures(int count, std::size_t bytes, unsigned seed) {
    // The seed fixes the bytes, so every run gets the same pictures and the same names.
    std::mt19937 rng(seed);
    std::vector<ExtractedAsset> out;
    for (int i = 0; i < count; ++i) {
        std::string b(bytes, '\0');
        for (char& c : b) c = static_cast<char>(rng());
        out.push_back(picture(b));
    }
    return out;
}

std::string bytes_of(const ExtractedAsset& a) {
    return std::string(a.bytes.begin(), a.bytes.end());
}

std::set<std::string> names_of(const std::vector<ExtractedAsset>& pictures) {
    std::set<std::string> out;
    for (const ExtractedAsset& p : pictures) out.insert(p.name);
    return out;
}

TEST_F(Staging, CommitPutsRightACutShortPictureAndKeepsTheUsersOwn) {
    // What an interrupted write of an earlier version could leave under the final name, and
    // what a person may have put there themselves.
    const auto pic = large_pictures(1, 64 * 1024, 7)[0];
    const std::string whole = bytes_of(pic);
    // A file is replaced only when it is a shorter beginning of the picture. Of 65536 bytes, the
    // cases with the first 0, 32768 and 65535 are completed; the equal file and the one 4 bytes
    // longer are left, and so is the short text, since the picture does not begin with it.
    const struct {
        const char* name;
        std::string existing;
        std::string after;  // the file beside the document after the commit
        bool written;
    } cases[] = {
        {"an empty file", "", whole, true},
        {"the first half", whole.substr(0, whole.size() / 2), whole, true},
        {"all but the last byte", whole.substr(0, whole.size() - 1), whole, true},
        {"the picture itself", whole, whole, false},
        {"the user's own shorter file", "edited by hand", "edited by hand", false},
        {"the user's own longer file", whole + "more", whole + "more", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = document(std::string(c.name) + "/doc.md");
        const fs::path target = doc.parent_path() / "assets" / pic.name;
        tavvel_test::write_file(target, c.existing);
        auto id = staging::stage(app(), {pic}, {});
        ASSERT_TRUE(id);
        auto stats = staging::commit(app(), *id, doc);
        ASSERT_TRUE(stats) << stats.error().message();
        EXPECT_EQ(stats->failed, 0u);
        EXPECT_EQ(stats->written.size(), c.written ? 1u : 0u);
        EXPECT_EQ(stats->already_present, c.written ? 0u : 1u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing tens of kilobytes of random
        // bytes.
        EXPECT_TRUE(tavvel_test::read_file(target) == c.after);
        EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{pic.name});
        EXPECT_FALSE(fs::exists(staging::staging_dir(app(), *id)));
    }
}

// A commit killed at varying moments, then tried again as the next save would: a picture
// under its own name is always whole, the staging copies stay until every picture is in
// place, and all a kill leaves beside the document is temporaries that name the killed
// process, which the next commit clears once that process has ended.
TEST_F(Staging, KilledCommitNeverLeavesATruncatedPicture) {
    const auto pictures = large_pictures(3, 1024 * 1024, 2024);
    const std::set<std::string> names = names_of(pictures);

    // One uninterrupted commit gives the span the kills are spread over.
    std::chrono::microseconds span{0};
    {
        const fs::path doc = document("measure/doc.md");
        auto id = staging::stage(app(), pictures, {});
        ASSERT_TRUE(id);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(staging::commit(app(), *id, doc));
        span = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
    }
    std::mt19937 rng(2024);
    // Delays run a quarter past the measured time: for 8000 microseconds they range from 0 to
    // 10000. Kills can thus fall before, during and after the writing, and some children may
    // finish.
    std::uniform_int_distribution<int64_t> delay_us(0, span.count() + span.count() / 4);

    // The loop ends once enough kills landed while a picture was being written (each leaves
    // the child's temporary behind), or at a bound on rounds that the check below catches.
    constexpr int kMidWriteKills = 3;
    constexpr int kMaxRounds = 200;
    int mid_write_kills = 0;
    for (int round = 0; round < kMaxRounds && mid_write_kills < kMidWriteKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path doc = document("r" + std::to_string(round) + "/doc.md");
        const fs::path assets = doc.parent_path() / "assets";
        auto id = staging::stage(app(), pictures, {});
        ASSERT_TRUE(id);
        const fs::path staged = staging::staging_dir(app(), *id);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child sends its byte just before it commits and leaves through _exit, which skips
        // the exit handlers and static destructors copied from the parent. The fixture is not
        // unwound either, so the temporary directory stays for the parent to inspect.
        if (child == 0) {
            ::close(ready[0]);
            const char go = 1;
            (void)!::write(ready[1], &go, 1);
            (void)staging::commit(app(), *id, doc);
            ::_exit(0);
        }
        ::close(ready[1]);
        // The delay counts from the moment the child begins its commit.
        char go = 0;
        (void)!::read(ready[0], &go, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting comes before looking at the files: after it the child can write nothing more,
        // and the owner of any temporary has ended, as the next commit needs. The status is not
        // checked, because a child that finished before the signal is fine too.
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        int temporaries = 0;
        for (const std::string& entry : names_in(assets)) {
            const auto pic = std::find_if(pictures.begin(), pictures.end(),
                                          [&](const ExtractedAsset& p) { return p.name == entry; });
            if (pic != pictures.end()) {
                ASSERT_TRUE(tavvel_test::read_file(assets / entry) == bytes_of(*pic))
                    << entry << " is under its own name but not whole";
                continue;
            }
            // The temporary's name is tried against every picture, since the entry alone does not
            // say which one it was for. A match must give the child's process id as owner.
            bool named_for_child = false;
            for (const std::string& name : names)
                named_for_child |= place_file::temporary_owner(entry, name) == child;
            ASSERT_TRUE(named_for_child) << "left beside the document: " << entry;
            ++temporaries;
        }
        // If the child removed its staging folder, it must have had every picture in place first;
        // otherwise a kill would lose the only copies.
        if (!fs::exists(staged)) {
            ASSERT_EQ(names_in(assets), names) << "the staging copies went before the pictures";
        }
        mid_write_kills += temporaries > 0;

        if (fs::exists(staged)) {
            auto again = staging::commit(app(), *id, doc);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(again->failed, 0u);
        }
        EXPECT_FALSE(fs::exists(staged));
        // An exact match of names also shows that the second commit cleared the dead child's
        // temporaries.
        ASSERT_EQ(names_in(assets), names);
        for (const ExtractedAsset& p : pictures)
            ASSERT_TRUE(tavvel_test::read_file(assets / p.name) == bytes_of(p)) << p.name;
    }
    // One kill during a write is enough to pass; reaching three only ends the loop early.
    EXPECT_GT(mid_write_kills, 0) << "no kill landed while a picture was being written";
    RecordProperty("mid_write_kills", mid_write_kills);
}

// Two saves of one imported document commit at once: one places the pictures while the
// other waits, and the waiting one finds the work done.
TEST_F(Staging, TwoCommitsOfOneImportAtOnceTakeTurns) {
    const auto pictures = large_pictures(3, 1024 * 1024, 99);
    const fs::path doc = document();
    auto id = staging::stage(app(), pictures, {});
    ASSERT_TRUE(id);

    std::mutex m;
    std::condition_variable cv;
    bool waiter_seen = false;
    bool first_saw_waiter = false;
    std::atomic<int> holders{0};
    staging::CommitHooks hooks;
    hooks.waiting = [&] {
        std::lock_guard lock(m);
        waiter_seen = true;
        cv.notify_all();
    };
    // The first to hold the import goes on only once the other is waiting for it.
    hooks.holding = [&] {
        // Only the first holder waits. The second returns at once, so it cannot overwrite
        // first_saw_waiter.
        if (holders.fetch_add(1) != 0) return;
        std::unique_lock lock(m);
        // The predicate covers a notice that came before the wait began. The 30 second limit turns
        // a second commit that never waits into a failed check instead of a hang.
        first_saw_waiter = cv.wait_for(lock, 30s, [&] { return waiter_seen; });
    };
    std::latch start(2);
    std::optional<tavvel_lib::Result<staging::CommitStats>> results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            start.arrive_and_wait();
            results[i] = staging::commit(app(), *id, doc, hooks);
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(first_saw_waiter) << "the second commit never waited for the first";
    int placed = 0, found_done = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message() : "no result");
        const staging::CommitStats& stats = **r;
        EXPECT_EQ(stats.failed, 0u);
        // Each sum counts whole outcomes: one commit must report 3 written and 0 present, the
        // other 0 and 3. A split such as 2 and 1 meets neither condition, and both totals stay 0.
        placed += stats.written.size() == pictures.size() && stats.already_present == 0;
        found_done += stats.written.empty() && stats.already_present == pictures.size();
    }
    EXPECT_EQ(placed, 1);
    EXPECT_EQ(found_done, 1);
    const fs::path assets = doc.parent_path() / "assets";
    EXPECT_EQ(names_in(assets), names_of(pictures));
    for (const ExtractedAsset& p : pictures)
        EXPECT_TRUE(tavvel_test::read_file(assets / p.name) == bytes_of(p)) << p.name;
    EXPECT_FALSE(fs::exists(staging::staging_dir(app(), *id)));
}

// Discarding, sweeping and pruning pass over a folder a commit holds; the commit removes it
// once its pictures are in place.
TEST_F(Staging, RemovingPassesOverAFolderACommitHolds) {
    const auto pictures = large_pictures(2, 4096, 5);
    const fs::path doc = document();
    auto id = staging::stage(app(), pictures, {});
    ASSERT_TRUE(id);
    const fs::path staged = staging::staging_dir(app(), *id);
    staging::CommitHooks hooks;
    bool checked = false;
    hooks.holding = [&] {
        // discard reports success although it leaves the held folder where it is, so its result
        // alone does not tell that the folder has gone.
        EXPECT_TRUE(staging::discard(app(), *id));
        // With an age limit of 0 and a clock set a day ahead the folder is well past due, so only
        // the hold can be what saves it.
        EXPECT_EQ(staging::gc_stale(app(), 0s, {}, now_ + 24h), 0u);
        EXPECT_TRUE(fs::exists(staged));
        EXPECT_EQ(names_in(staged), names_of(pictures));
        checked = true;
    };
    auto stats = staging::commit(app(), *id, doc, hooks);
    ASSERT_TRUE(stats) << stats.error().message();
    // Without this, a hook that was never called would let the test pass with none of its checks
    // made.
    EXPECT_TRUE(checked);
    EXPECT_EQ(stats->written.size(), pictures.size());
    EXPECT_FALSE(fs::exists(staged));
    // Once no commit holds it, a folder goes as before.
    auto other = staging::stage(app(), pictures, {});
    ASSERT_TRUE(other);
    EXPECT_TRUE(staging::discard(app(), *other));
    EXPECT_FALSE(fs::exists(staging::staging_dir(app(), *other)));
}

}  // namespace
