// Many threads changing and reading settings.yaml at once lose nothing; a process killed
// in the middle of a save leaves the old or the new complete file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "filesystem/config.hpp"
#include "fixture.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::filesystem;
using namespace tavvel_test;
namespace fs = std::filesystem;

class SettingsConcurrency : public ConfigDirTest {};

// Writers each add their own items through load-change-save while readers keep reading;
// some start from a file whose editor section still needs its migration save.
TEST_F(SettingsConcurrency, NoChangeIsLost) {
    for (const bool start_with_old_editor : {false, true}) {
        fs::remove(settings());
        if (start_with_old_editor) write_file(settings(), "editor:\n  theme: dark\n");
        constexpr int kWriters = 8;
        constexpr int kChanges = 40;
        std::atomic<bool> writing{true};
        std::atomic<int> failures{0};

        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&, r] {
                while (writing.load()) {
                    auto read = r == 0 ? config().load_user_config()
                                       : config().load_user_config_with_recovery();
                    if (!read) failures.fetch_add(1);
                }
            });
        }
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // A copy of the handle, as each command receives one.
                const TavvelConfig handle = config();
                for (int i = 0; i < kChanges; ++i) {
                    auto done = handle.update_user_config([&](UserConfig& c) -> Status {
                        c.tavvels_ui.quick_actions.items.push_back("w" + std::to_string(w) + "-" +
                                                                   std::to_string(i));
                        c.workspaces.roots.push_back({"/w/" + std::to_string(w * 1000 + i), false});
                        return ok();
                    });
                    if (!done) failures.fetch_add(1);
                }
            });
        }
        for (auto& t : writers) t.join();
        writing.store(false);
        for (auto& t : readers) t.join();

        EXPECT_EQ(failures.load(), 0);
        auto final = config().load_user_config();
        ASSERT_TRUE(final) << final.error().message();
        std::set<std::string> items(final->tavvels_ui.quick_actions.items.begin(),
                                    final->tavvels_ui.quick_actions.items.end());
        for (int w = 0; w < kWriters; ++w) {
            for (int i = 0; i < kChanges; ++i) {
                EXPECT_TRUE(items.count("w" + std::to_string(w) + "-" + std::to_string(i)))
                    << "lost change w" << w << "-" << i;
            }
        }
        EXPECT_EQ(final->workspaces.roots.size(), std::size_t{kWriters * kChanges});
        EXPECT_EQ(final->editor.defaults_version, 2u);
        EXPECT_EQ(final->editor.theme, start_with_old_editor ? "dark" : "system");
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(config().config_recovery_state());
        for (const auto& e : fs::directory_iterator(data_)) {
            EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        }
    }
}

// Threads that all meet the same broken file move it aside once: the backup keeps the
// broken bytes, never the defaults another thread wrote.
TEST_F(SettingsConcurrency, BrokenFileIsMovedAsideOnce) {
    const std::string broken = "workspaces:\n  roots:\n    - path: /w/a\n\t- path: /w/b\n";
    for (int round = 0; round < 20; ++round) {
        fs::remove(backup());
        config().set_recovery(std::nullopt);
        write_file(settings(), broken);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                if (!config().load_user_config_with_recovery()) failures.fetch_add(1);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(read_file(backup()), broken) << "round " << round;
        EXPECT_FALSE(fs::exists(data_ / "settings.yaml.backup.1")) << "round " << round;
        ASSERT_TRUE(config().config_recovery_state());
        EXPECT_EQ(config().config_recovery_state()->salvageable_roots, 2u);
        EXPECT_EQ(*config().load_user_config(), UserConfig{});
    }
}

// The child saves two large configurations in turn until it is killed; whatever moment the
// kill lands on, settings.yaml must read as one of them.
TEST_F(SettingsConcurrency, KilledSaveLeavesOldOrNewFile) {
    // Long paths make the write itself a large share of each save, so many kills land in it.
    auto big = [](const std::string& tag) {
        UserConfig c;
        c.editor.font_prose = tag;
        for (int i = 0; i < 60; ++i) {
            c.workspaces.roots.push_back(
                {"/workspace/" + tag + "/" + std::string(4000, 'a' + i % 26) + std::to_string(i),
                 i % 2 == 0});
        }
        return c;
    };
    const UserConfig a = big("alpha");
    const UserConfig b = big("beta");
    ASSERT_TRUE(config().save_user_config(a));

    // Kill delays span a few saves as measured here, so slow builds are hit mid-save too.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(config().save_user_config(a));
    const auto save_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int64_t> delay_us(0, std::max<int64_t>(2000, 3 * save_us));
    // The loop ends once enough kills landed mid-write (each leaves the save's temporary
    // behind), after a few rounds at least, or at a bound on rounds that the check below
    // catches: what ends it is kills that landed, never time.
    constexpr int kMinRounds = 20;
    constexpr int kMidSaveKills = 5;
    constexpr int kMaxRounds = 400;
    int saw_a = 0, saw_b = 0, mid_save_kills = 0;
    for (int round = 0;
         round < kMaxRounds && (round < kMinRounds || mid_save_kills < kMidSaveKills); ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (bool flip = false;; flip = !flip) {
                if (!config().save_user_config(flip ? a : b)) ::_exit(3);
                // Ready once a whole save has run: from here on the child does nothing but
                // save, so the delay below lands inside one however slow the machine is.
                if (ready[1] >= 0) {
                    const char go = 1;
                    (void)!::write(ready[1], &go, 1);
                    ::close(ready[1]);
                    ready[1] = -1;
                }
            }
        }
        ::close(ready[1]);
        char go = 0;
        (void)!::read(ready[0], &go, 1);  // the end of the child ends the wait too
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status))
            << "the saving child stopped on its own, status " << status;

        auto read = config().load_user_config();
        ASSERT_TRUE(read) << "round " << round << ": " << read.error().message();
        const bool is_a = *read == a;
        const bool is_b = *read == b;
        ASSERT_TRUE(is_a || is_b) << "round " << round << ": a mixed or partial file";
        saw_a += is_a;
        saw_b += is_b;
        EXPECT_FALSE(fs::exists(backup()));

        // A kill during a save leaves that save's temporary file behind, which the next
        // start removes, the process being gone.
        auto temp_files = [&] {
            int n = 0;
            for (const auto& e : fs::directory_iterator(data_)) n += e.path().extension() == ".tmp";
            return n;
        };
        const bool left_temp = temp_files() > 0;
        config().remove_stale_temp_files();
        ASSERT_EQ(temp_files(), 0) << "round " << round;
        mid_save_kills += left_temp;
    }
    // Otherwise the kills never hit a save in progress and the test proved nothing.
    EXPECT_GE(mid_save_kills, kMidSaveKills);
    RecordProperty("old_new_midsave", std::to_string(saw_a) + "/" + std::to_string(saw_b) + "/" +
                                          std::to_string(mid_save_kills));
}

}  // namespace
