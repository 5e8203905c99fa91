// The updater in this process: one step at a time (a second one is told to wait, ordered by
// latches on a feed that holds its answer), and the program's own settings, which never
// admit http.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/manifest.hpp"
#include "support/update_release.hpp"
#include "updater/service.hpp"
#include "updater/updater.hpp"

using namespace tavvel_lib::updater;

namespace {

TEST(UpdaterSteps, OneStepRunsAtATime) {
    tavvel_test::LoopbackFeed feed;
    tavvel_test::MinisignKey key;
    std::promise<void> asked, answer;
    auto answer_given = answer.get_future().share();
    feed.route("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        asked.set_value();
        // Bounded: a test that never lets go still ends.
        answer_given.wait_for(std::chrono::seconds(30));
        res.status = 204;
    });
    UpdaterConfig config;
    config.endpoints = {feed.url("/latest.json")};
    config.key = key.public_base64();
    config.current_version = "1.6.1";
    config.loopback_http = true;
    Updater updater(config, [](const tavvel_lib::Json&) {});
    auto first = std::async(std::launch::async, [&] { return updater.run("check"); });
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto second = updater.run("download");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kBusy);
    answer.set_value();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->is_null());
    // Once it is over the next one runs.
    feed.status("/latest.json", 204);
    auto third = updater.run("check");
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_FALSE(updater.take_restart());
}

TEST(UpdaterSteps, TheProgramUsesItsConfigurationAndNeverHttp) {
    const auto manifest = tavvel_lib::shell::build_manifest();
    const auto config = program_config(manifest);
    EXPECT_EQ(config.endpoints, manifest.updater.endpoints);
    EXPECT_EQ(config.key, manifest.updater.key);
    EXPECT_EQ(config.current_version, "1.6.1");
    EXPECT_FALSE(config.loopback_http);
    EXPECT_TRUE(config.install_folder.empty());
    for (const auto& endpoint : config.endpoints)
        EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
}

}  // namespace
