// Left-over servers: a server whose owner was killed hard is found and stopped, whoever its
// parent is now; a server of another folder, one whose owner lives, and one without our marker
// are never signalled.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/child_process.hpp"
#include "engine/orphan_sidecars.hpp"
#include "engine/sidecar.hpp"
#include "support/owner_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace sc = tavvel_lib::engine::sidecar;
using tavvel_lib::engine::process::Child;
using tavvel_lib::engine::process::Command;
using tavvel_lib::engine::process::environment_with;
using tavvel_lib::engine::process::Event;

fs::path fake_program() { return fs::canonical(bin_path("fake-llama-server")); }

// A copy of the fake server in a folder of this test: other test processes reaping at the same
// time (rightly) stop any orphan of the shared program, never one of this copy.
fs::path private_copy(const TempDir& tmp, const std::string& folder) {
    const fs::path copy = tmp / folder / "llama-server";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fake_program(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    return fs::canonical(copy);
}

TEST(OrphanSidecars, AServerLeftByAKilledOwnerIsStopped) {
    const TempDir tmp("tavvel-orphan");
    const fs::path program = private_copy(tmp, "bin");
    OwnerProcess owner(program);
    const pid_t server = owner.server_pid();
    ASSERT_GT(server, 0);
    owner.kill_owner();
    ASSERT_FALSE(process_gone(server));  // it outlived its owner

    tavvel_lib::log::Capture log;
    sc::reap_orphan_sidecars(program);
    EXPECT_TRUE(log.contains("WARN [engine] reaping orphaned sidecar pid " +
                             std::to_string(server) + " (" + program.string() + ")"));
    EXPECT_TRUE(eventually([&] { return process_gone(server); }));
    kill_process(server);
}

TEST(OrphanSidecars, ServersOfOtherFoldersLiveOwnersOrWithoutOurMarkAreLeftAlone) {
    const TempDir tmp("tavvel-orphans");
    const fs::path program = private_copy(tmp, "ours");
    OwnerProcess elsewhere(private_copy(tmp, "elsewhere"));
    const pid_t other_folder = elsewhere.server_pid();
    ASSERT_GT(other_folder, 0);
    elsewhere.kill_owner();

    OwnerProcess alive(program);
    const pid_t live_owner = alive.server_pid();
    ASSERT_GT(live_owner, 0);

    // Our own server: its owner is this process, which lives.
    sc::SpawnRequest mine;
    mine.program = program;
    mine.label = "embed-engine";
    auto own = sc::spawn(mine);
    ASSERT_TRUE(own) << own.error().error.full_message();

    // The same program without our marker, started as anyone else would.
    auto plain =
        Child::start(Command{program, {"--port", "0"}, environment_with({}, {})}, [](Event) {});
    ASSERT_TRUE(plain);

    tavvel_lib::log::Capture log;
    sc::reap_orphan_sidecars(program);
    EXPECT_FALSE(log.contains("reaping orphaned sidecar"));
    EXPECT_TRUE(log.contains("DEBUG [engine] sidecar pid " + std::to_string(live_owner) +
                             " has a live owner; left alone"));
    EXPECT_TRUE(log.contains("DEBUG [engine] sidecar pid " + std::to_string(own->pid()) +
                             " has a live owner; left alone"));
    EXPECT_TRUE(log.contains("DEBUG [engine] sidecar pid " + std::to_string((*plain)->pid()) +
                             " was not started by Tavvel; left alone"));
    for (pid_t pid : {other_folder, live_owner, own->pid(), (*plain)->pid()}) {
        EXPECT_FALSE(process_gone(pid)) << pid;
    }

    kill_process(other_folder);
    kill_process(live_owner);  // its owner's end would leave it behind
    std::move(*own).kill("embed-engine");
    ASSERT_TRUE((*plain)->kill());
    ASSERT_TRUE((*plain)->wait_for_termination(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return process_gone(other_folder) && process_gone(live_owner); }));
}

// The pid a marker names may belong to another process by now: only the same pid with the
// same start time is the owner.
TEST(OrphanSidecars, AMarkerWhoseStartTimeIsNotThePidsNamesNoOwner) {
    const TempDir tmp("tavvel-orphan-reused");
    const fs::path program = private_copy(tmp, "bin");
    const std::string own_marker = sc::owner_marker();
    const std::string start = own_marker.substr(own_marker.find(':') + 1);
    const std::string reused =
        std::to_string(::getpid()) + ":" + std::to_string(std::stoull(start) + 1);
    const auto server_with = [&](const std::string& marker) {
        return Child::start(
            Command{program,
                    {"--port", "0"},
                    environment_with({{std::string(sc::kOwnerVariable), marker}}, {})},
            [](Event) {});
    };
    auto stale = server_with(reused);
    ASSERT_TRUE(stale);
    auto owned = server_with(own_marker);
    ASSERT_TRUE(owned);
    const pid_t stale_pid = (*stale)->pid();
    const pid_t owned_pid = (*owned)->pid();

    tavvel_lib::log::Capture log;
    sc::reap_orphan_sidecars(program);
    EXPECT_TRUE(
        log.contains("WARN [engine] reaping orphaned sidecar pid " + std::to_string(stale_pid)))
        << "a marker naming a live pid with another start time kept its server";
    EXPECT_TRUE((*stale)->wait_for_termination(std::chrono::seconds(10)));
    EXPECT_FALSE(log.contains("reaping orphaned sidecar pid " + std::to_string(owned_pid)));
    EXPECT_FALSE(process_gone(owned_pid));

    ASSERT_TRUE((*owned)->kill());
    ASSERT_TRUE((*owned)->wait_for_termination(std::chrono::seconds(10)));
    if (!process_gone(stale_pid)) {
        EXPECT_TRUE((*stale)->kill());
        EXPECT_TRUE((*stale)->wait_for_termination(std::chrono::seconds(10)));
    }
}

TEST(OrphanSidecars, TheMarkerNamesThisProcess) {
    const std::string marker = sc::owner_marker();
    EXPECT_EQ(marker.rfind(std::to_string(::getpid()) + ":", 0), 0u) << marker;
    EXPECT_NE(marker.substr(marker.find(':') + 1), "0");
    EXPECT_EQ(marker, sc::owner_marker());
}

}  // namespace
}  // namespace tavvel_test
