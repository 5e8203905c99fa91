// Child processes: the events in order, the end by exit or signal, bounded lines, kill, what
// the child inherits (environment, descriptors, signal mask) and a handle dropped early.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {
namespace {

using tavvel_lib::engine::process::Child;
using tavvel_lib::engine::process::Command;
using tavvel_lib::engine::process::environment_with;
using tavvel_lib::engine::process::Event;
using tavvel_lib::engine::process::kMaxLineBytes;

// Collects a child's events; waits for its termination with a bound.
class Recorder {
  public:
    // The returned callable holds a bare pointer to this recorder, so the recorder must outlive
    // the last event, even when the child handle goes first. It takes the lock because events are
    // recorded while the test's own thread waits or reads.
    auto handler() {
        return [this](Event e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            changed_.notify_all();
        };
    }
    // Counts over everything recorded so far, so an event that came before the call is not missed.
    // Gives false if fewer than `count` have come after 10 seconds.
    bool wait_for(Event::Kind kind, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<size_t>(
                       std::count_if(events_.begin(), events_.end(),
                                     [&](const Event& e) { return e.kind == kind; })) >= count;
        });
    }
    // Returns a copy, so callers can walk it unlocked while more events arrive.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Takes its lock only through events(); holding the mutex here as well would lock it twice in
    // one thread.
    std::vector<std::string> lines(Event::Kind kind) const {
        std::vector<std::string> out;
        for (const Event& e : events()) {
            if (e.kind == kind) out.push_back(e.text);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Both arguments of environment_with are empty here: nothing is set and nothing is dropped.
Command shell(const std::string& script) {
    return Command{"/bin/sh", {"-c", script}, environment_with({}, {})};
}

TEST(ChildProcess, LinesOfBothStreamsThenTheExit) {
    Recorder r;
    auto child = Child::start(
        shell("echo one; echo two >&2; echo three; printf 'no newline'; exit 3"), r.handler());
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->wait_for_termination(std::chrono::seconds(10)));
    // Each stream is compared on its own, so nothing is asserted about how their lines interleave.
    // The last piece has no newline and must still arrive as a line.
    EXPECT_EQ(r.lines(Event::Kind::Stdout),
              (std::vector<std::string>{"one", "three", "no newline"}));
    EXPECT_EQ(r.lines(Event::Kind::Stderr), (std::vector<std::string>{"two"}));
    const auto events = r.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Event::Kind::Terminated);
    EXPECT_EQ(events.back().termination.code, 3);
    EXPECT_EQ(events.back().termination.signal, std::nullopt);
    EXPECT_TRUE((*child)->has_ended());
    EXPECT_TRUE(process_gone((*child)->pid()));  // reaped, not a zombie
}

TEST(ChildProcess, AnEndBySignalAndAKill) {
    Recorder self_killed;
    // `$$` is the shell's own pid, so the shell itself ends by SIGTERM: the signal is set and the
    // exit code stays empty.
    auto a = Child::start(shell("kill -TERM $$"), self_killed.handler());
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->wait_for_termination(std::chrono::seconds(10)));
    EXPECT_EQ(self_killed.events().back().termination.signal, SIGTERM);
    EXPECT_EQ(self_killed.events().back().termination.code, std::nullopt);
    auto again = (*a)->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the process has already ended");

    Recorder killed;
    // `exec` puts sleep in the shell's place under the same pid, so the kill hits the sleeper and
    // leaves no orphan. The line "ready" proves the script is running before the kill.
    auto b = Child::start(shell("echo ready; exec sleep 60"), killed.handler());
    ASSERT_TRUE(b);
    ASSERT_TRUE(killed.wait_for(Event::Kind::Stdout));
    EXPECT_FALSE((*b)->has_ended());
    ASSERT_TRUE((*b)->kill());
    ASSERT_TRUE((*b)->wait_for_termination(std::chrono::seconds(10)));
    EXPECT_EQ(killed.events().back().termination.signal, SIGKILL);
    EXPECT_TRUE(process_gone((*b)->pid()));
}

TEST(ChildProcess, LongLinesComeInBoundedPieces) {
    Recorder r;
    const size_t total = 3 * kMaxLineBytes + 100;
    auto child = Child::start(
        shell("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; echo; echo after"),
        r.handler());
    ASSERT_TRUE(child);
    ASSERT_TRUE((*child)->wait_for_termination(std::chrono::seconds(10)));
    const auto lines = r.lines(Event::Kind::Stdout);
    // Three full pieces, one of the remaining 100 bytes, then "after": 5 lines. The newline that
    // ends the long line adds no empty line of its own.
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], std::string(kMaxLineBytes, 'x'));
    EXPECT_EQ(lines[3], std::string(100, 'x'));
    EXPECT_EQ(lines[4], "after");
}

TEST(ChildProcess, InheritsOnlyWhatItIsGiven) {
    // A descriptor without close-on-exec and a blocked signal in this thread. The variables
    // have a prefix of their own: the suite's knobs (TAVVEL_TEST_JOBS) may be set around it.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // 0 to 2 are the standard streams; only a higher number would show up as an extra entry in the
    // child's listing.
    ASSERT_GE(leaked, 3);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A signal mask survives fork and exec, so without a reset the child would start with SIGTERM
    // blocked.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    ::setenv("TAVVEL_CHILD_PROBE_DROPPED_VAR", "x", 1);
    ::setenv("TAVVEL_CHILD_PROBE_KEPT", "kept", 1);

    Recorder r;
    Command c = shell(
        "ls /proc/self/fd | tr '\\n' ' '; echo; grep SigBlk /proc/self/status; "
        "env | grep '^TAVVEL_CHILD_PROBE' | sort; exec 0<&-; echo end");
    // The second list holds prefixes: "..._DROP" removes "..._DROPPED_VAR". A set value wins over
    // the inherited one, so KEPT reads "replaced".
    c.environment = environment_with(
        {{"TAVVEL_CHILD_PROBE_SET", "new"}, {"TAVVEL_CHILD_PROBE_KEPT", "replaced"}},
        {"TAVVEL_CHILD_PROBE_DROP"});
    auto child = Child::start(c, r.handler());
    // The mask, descriptor and variables are put back before the first ASSERT on the child, which
    // could leave the test early.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ::unsetenv("TAVVEL_CHILD_PROBE_DROPPED_VAR");
    ::unsetenv("TAVVEL_CHILD_PROBE_KEPT");
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->wait_for_termination(std::chrono::seconds(10)));
    const auto lines = r.lines(Event::Kind::Stdout);
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    // ls itself opens the folder it lists.
    EXPECT_TRUE(lines[0] == "0 1 2 3 " || lines[0] == "0 1 2 ") << lines[0];
    // SIGTERM is signal 15, bit 14, so an inherited mask would read 0000000000004000.
    EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
    EXPECT_EQ(lines[2], "TAVVEL_CHILD_PROBE_KEPT=replaced");
    EXPECT_EQ(lines[3], "TAVVEL_CHILD_PROBE_SET=new");
    EXPECT_EQ(lines[4], "end");
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
    Recorder r;
    // A failed exec comes back from start() itself as the system's error text.
    auto missing = Child::start(Command{"/nonexistent/program", {}, {}}, r.handler());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    const TempDir tmp("tavvel-child");
    write_file(tmp / "plain", "#!/bin/sh\necho never\n");
    // Replaces the whole mode: with no execute bit set, exec is refused.
    std::filesystem::permissions(
        tmp / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto not_executable = Child::start(Command{tmp / "plain", {}, {}}, r.handler());
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().message(), "Permission denied");
}

TEST(ChildProcess, ADroppedHandleLeavesTheProcessRunningAndItIsStillReaped) {
    Recorder r;
    // Must be a real pid before the kill below, since kill(-1) signals every process it may reach;
    // the ASSERTs in the block leave the test first if the start fails.
    pid_t pid = -1;
    {
        auto child = Child::start(shell("echo ready; exec sleep 60"), r.handler());
        ASSERT_TRUE(child);
        ASSERT_TRUE(r.wait_for(Event::Kind::Stdout));
        pid = (*child)->pid();
    }
    EXPECT_FALSE(process_gone(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The reader goes on without the handle: it hands out the end and reaps the zombie.
    ASSERT_TRUE(r.wait_for(Event::Kind::Terminated));
    // A zombie keeps its /proc entry, so only the entry's disappearance shows the reaping, and it
    // is polled for as it may follow the event.
    EXPECT_TRUE(
        eventually([&] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }));
}

}  // namespace
}  // namespace tavvel_test
