// A download cancelled while it runs: it stops with the Cancelled kind, keeps nothing (no
// file left in the temporary folder, nothing to install), and the next download starts clean.
// The package route holds the rest of its bytes until the test lets go, so the cancel lands
// mid-download by construction, never by timing, and the download must end while it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/feed.hpp"
#include "updater/package.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::ErrorKind;
using tavvel_lib::Json;
using namespace tavvel_lib::updater;
using tavvel_test::TarEntry;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateCancel : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        const std::string name = "tavvel-1.7.0-" + platform_key(this_machine("1.6.1")) + ".tar.gz";
        const fs::path file = dir_.path() / name;
        // Bytes that do not pack, so the package comes in many pieces.
        std::string filler(600 * 1024, '\0');
        uint32_t x = 2463534242u;
        for (auto& c : filler) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
        tavvel_test::write_tar_gz(file, {{"tavvel", TarEntry::Folder, "", 0755},
                                         {"tavvel/tavvel", TarEntry::File, filler, 0755}});
        bytes_ = tavvel_test::read_file(file);
        ASSERT_GT(bytes_.size(), 64u * 1024);
        feed_.json("/latest.json",
                   Json{{"version", "1.7.0"},
                        {"url", feed_.url("/pkg/" + name)},
                        {"signature", key_.sign(file, "version:1.7.0 file:" + name)}}
                       .dump());
        feed_.route("/pkg/" + name, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(bytes_.size(), "application/gzip",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(bytes_.data(), 4096);
                                             first_sent_.set_value();
                                             return true;
                                         }
                                         // Bounded: a test that never lets go still ends.
                                         if (hold_) let_go_.wait_for(120s);
                                         sink.write(bytes_.data() + offset, bytes_.size() - offset);
                                         return true;
                                     });
        });
        UpdaterConfig config;
        config.endpoints = {feed_.url("/latest.json")};
        config.key = key_.public_base64();
        config.current_version = "1.6.1";
        config.loopback_http = true;
        config.install_folder = dir_.path() / "not-used";
        updater_ = std::make_unique<Updater>(config, [this](const Json& p) {
            std::lock_guard lock(mutex_);
            phases_.push_back(p["phase"].get<std::string>());
        });
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    std::vector<std::string> phases() {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    bool temporary_folder_empty() const { return fs::is_empty(tmp_.path()); }

    tavvel_test::TempDir dir_{"tavvel-update-cancel"};
    tavvel_test::TempDir tmp_{"tavvel-update-cancel-tmp"};
    tavvel_test::LoopbackFeed feed_;
    tavvel_test::MinisignKey key_;
    std::string bytes_;
    std::promise<void> first_sent_;
    std::shared_future<void> let_go_;
    std::atomic<bool> hold_{true};
    std::unique_ptr<Updater> updater_;
    std::mutex mutex_;
    std::vector<std::string> phases_;
};

TEST_F(UpdateCancel, ACancelledDownloadKeepsNothingAndTheNextOneStartsClean) {
    std::promise<void> release;
    let_go_ = release.get_future().share();
    auto sent = first_sent_.get_future();
    auto running = std::async(std::launch::async, [&] { return updater_->run("download"); });
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);

    auto cancelled = updater_->run("cancel");
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(*cancelled, (Json{{"cancelled", true}}));
    // A second cancel of the same download changes nothing.
    EXPECT_EQ(*updater_->run("cancel"), (Json{{"cancelled", true}}));
    // It stops while the server still holds the rest: the cancel does not wait for bytes.
    ASSERT_EQ(running.wait_for(90s), std::future_status::ready);
    release.set_value();
    auto done = running.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(done.error().message(), kDownloadCancelled);
    EXPECT_EQ(phases().back(), "cancelled");
    EXPECT_TRUE(temporary_folder_empty());
    auto install = updater_->run("install");
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().message(),
              "There is no downloaded update to install; download it first.");

    // Nothing is under way now: a cancel says so, and it does not reach the next download.
    EXPECT_EQ(*updater_->run("cancel"), (Json{{"cancelled", false}}));
    hold_ = false;
    first_sent_ = std::promise<void>();
    auto again = updater_->run("download");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, (Json{{"version", "1.7.0"}, {"size", bytes_.size()}}));
    EXPECT_EQ(phases().back(), "finished");
}

}  // namespace
