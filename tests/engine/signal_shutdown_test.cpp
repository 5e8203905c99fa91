// The termination-signal listener inside this process: the first signal stops the engines and
// asks the front to exit with 0, a later one ends the process with 128 + its number (watched
// here instead of taken), a failed registration keeps no handler, and the handlers that were
// there before come back once the listener has gone.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/installed.hpp"
#include "engine/signal_shutdown.hpp"
#include "runtime/runtime.hpp"
#include "shell/exit_request.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace engine = tavvel_lib::engine;
using tavvel_lib::runtime::Notifier;

// Raises real signals inside the test process and checks what the listener from
// listen_for_termination makes of them. Its two outcomes are recorded by the fixture: an exit
// request lands in exit_, and a forced end, which would otherwise take the test process down,
// lands in exit_codes_. Both come about while the test goes on, so each test waits on a Notifier
// before it checks the result. Signal handlers belong to the whole process, so a listener has to
// be gone before its test ends. The last test starts a separate program instead and judges it by
// its output, its exit code and the fate of its two servers.
constexpr auto kBound = std::chrono::seconds(10);

struct RecordedExit : tavvel_lib::shell::ExitRequest {
    void request_exit(int code) override {
        {
            // The inner block releases the mutex before notify, so a test woken by asked does not
            // run into a lock still held here.
            std::lock_guard lock(mutex);
            codes.push_back(code);
        }
        asked.notify();
    }
    // Returns a copy made under the lock, so the test can inspect it while another thread may
    // still be adding a code.
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
    Notifier asked;
};

// What each handler of a signal is now.
void (*handler_of(int sig))(int) {
    // With a null new action, sigaction only reports the current one and changes nothing. The word
    // struct is needed because a function has the same name.
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

class SignalShutdown : public ::testing::Test {
  protected:
    // tmp_ is declared before app_, whose folders lie under it. exit_ is built by the time this
    // body runs, and it is registered under the ExitRequest interface rather than under its own
    // type.
    SignalShutdown() : app_(tavvel_lib::shell::Folders::under(tmp_.path())) {
        app_.app().manage<tavvel_lib::shell::ExitRequest>(exit_);
    }

    // Keeps the default options and replaces only exit_now, which here returns instead of ending
    // the process. The lambda holds this, so no listener made with these options may outlive the
    // fixture.
    engine::SignalShutdownOptions watched() {
        engine::SignalShutdownOptions o = engine::default_signal_options();
        o.exit_now = [this](int code) {
            exit_codes_.push_back(code);
            ended_.notify();
        };
        return o;
    }

    TempDir tmp_{"tavvel-signals"};
    tavvel_lib::shell::HeadlessApp app_;
    std::shared_ptr<RecordedExit> exit_ = std::make_shared<RecordedExit>();
    std::vector<int> exit_codes_;  // written by the listener's thread before ended_ fires
    Notifier ended_;
};

TEST_F(SignalShutdown, TheFirstSignalStopsTheEnginesAndASecondEndsTheProcess) {
    struct Case {
        int first, second;
        std::string first_name, second_name;
        int code;
    };
    // The expected code follows the second signal, not the first: 128 + 2 for SIGINT is 130, 128 +
    // 15 for SIGTERM is 143. The last case sends SIGHUP twice, 128 + 1 = 129, so a repeat of the
    // same signal must count as a second one too.
    const std::vector<Case> cases = {
        {SIGTERM, SIGINT, "SIGTERM", "SIGINT", 130},
        {SIGINT, SIGTERM, "SIGINT", "SIGTERM", 143},
        {SIGHUP, SIGHUP, "SIGHUP", "SIGHUP", 129},
    };
    // Read before any listener exists and compared after each case, so a handler left behind by
    // one case is noticed before the next.
    const auto before = handler_of(SIGTERM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_name + " then " + c.second_name);
        // exit_codes_ belongs to the fixture and would otherwise carry the code of the previous
        // case into this one.
        exit_codes_.clear();
        std::atomic<int> stops{0};
        Notifier stopped;
        tavvel_lib::log::Capture log;
        auto listener = engine::listen_for_termination(
            app_.app(),
            [&] {
                ++stops;
                stopped.notify();
            },
            watched());
        ASSERT_TRUE(listener);
        // With the default action still in place, the raise below would end the test process
        // itself.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_NE(handler_of(sig), SIG_DFL);

        // exit_ is not cleared between cases, so it already holds 0, 1 and then 2 codes here. The
        // check is therefore for exactly one more.
        const auto asked_before = exit_->seen().size();
        ASSERT_EQ(::raise(c.first), 0);
        ASSERT_TRUE(stopped.wait_for(kBound));
        ASSERT_TRUE(exit_->asked.wait_for(kBound));
        EXPECT_EQ(exit_->seen().size(), asked_before + 1);
        EXPECT_EQ(exit_->seen().back(), 0);
        EXPECT_TRUE(log.contains("WARN [engine] " + c.first_name +
                                 " received; stopping sidecars before exit"));
        // The first signal must leave by the exit request alone and not reach exit_now.
        EXPECT_TRUE(exit_codes_.empty());

        ASSERT_EQ(::raise(c.second), 0);
        ASSERT_TRUE(ended_.wait_for(kBound));
        EXPECT_EQ(exit_codes_, std::vector<int>{c.code});
        EXPECT_EQ(stops.load(), 1);  // the engines are stopped once
        EXPECT_TRUE(
            log.contains("WARN [engine] " + c.second_name + " received again; exiting now"));
        // Dropped by hand so that the restored handler can be checked while still inside the case.
        listener.reset();
        EXPECT_EQ(handler_of(SIGTERM), before);
    }
}

TEST_F(SignalShutdown, WithoutAFrontToAskTheProcessEndsWithZero) {
    TempDir other("tavvel-signals-tool");
    // Nothing is registered in this second app, so the listener finds no ExitRequest there. The
    // fixture's exit_ sits in app_, which this listener does not know, and so has to stay empty.
    tavvel_lib::shell::HeadlessApp tool(tavvel_lib::shell::Folders::under(other.path()));
    std::atomic<int> stops{0};
    auto listener = engine::listen_for_termination(
        tool.app(), [&] { ++stops; }, watched());
    ASSERT_TRUE(listener);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(ended_.wait_for(kBound));
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    EXPECT_EQ(stops.load(), 1);  // the engines went first
    EXPECT_TRUE(exit_->seen().empty());
}

TEST_F(SignalShutdown, AHandlerThatCannotBeRegisteredLeavesNoneOfThem) {
    const auto term = handler_of(SIGTERM);
    const auto hup = handler_of(SIGHUP);
    tavvel_lib::log::Capture log;
    auto options = watched();
    // Catchable and uncatchable signals alternate, so the undoing is tested for one signal ahead
    // of the first failure and one after it.
    options.signals = {SIGTERM, SIGKILL, SIGHUP, SIGSTOP};  // the two that no one may catch
    auto listener = engine::listen_for_termination(
        app_.app(), [] {}, options);
    EXPECT_FALSE(listener);
    // On Linux 9 is SIGKILL and 19 is SIGSTOP. Both appear in one message, so the first failure
    // must not hide the second.
    EXPECT_TRUE(
        log.contains("WARN [engine] signal shutdown not installed: signal 9: Invalid "
                     "argument; signal 19: Invalid argument"));
    EXPECT_EQ(handler_of(SIGTERM), term);
    EXPECT_EQ(handler_of(SIGHUP), hup);
}

TEST_F(SignalShutdown, TheNewestListenerHearsTheSignalAndTheOlderOneTakesOverAgain) {
    std::atomic<int> first{0}, second{0};
    Notifier heard;
    auto older = engine::listen_for_termination(
        app_.app(),
        [&] {
            ++first;
            heard.notify();
        },
        watched());
    ASSERT_TRUE(older);
    {
        // The block sets the life of the newer listener: at its end the listener goes first, then
        // its app, then the folder, and the signal after the block finds only the older one.
        TempDir other("tavvel-signals-other");
        tavvel_lib::shell::HeadlessApp app(tavvel_lib::shell::Folders::under(other.path()));
        // Without an ExitRequest of its own, this app would make the newer listener call exit_now
        // with 0, and the check for empty exit_codes_ at the end would fail.
        app.app().manage<tavvel_lib::shell::ExitRequest>(std::make_shared<RecordedExit>());
        auto newer = engine::listen_for_termination(
            app.app(),
            [&] {
                ++second;
                heard.notify();
            },
            watched());
        ASSERT_TRUE(newer);
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_TRUE(heard.wait_for(kBound));
        EXPECT_EQ(first.load(), 0);
        EXPECT_EQ(second.load(), 1);
    }
    // For the older listener this is a first signal. Had it counted the one the newer took, it
    // would end with 143 instead of asking for an exit.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(heard.wait_for(kBound));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    EXPECT_TRUE(exit_codes_.empty());
}

// A process of its own running both engines: the signals reach it as they would the program.
TEST(SignalShutdownProcess, TheFirstSignalStopsBothServersAndASecondEndsAtOnce) {
    struct Case {
        int first;
        std::optional<int> second;
        std::string first_name, second_name;
        int code;
    };
    // Without a second signal the process ends in order with 0; with one, the code is again 128
    // plus the second number.
    const std::vector<Case> cases = {
        {SIGTERM, std::nullopt, "SIGTERM", "", 0},   {SIGHUP, std::nullopt, "SIGHUP", "", 0},
        {SIGTERM, SIGINT, "SIGTERM", "SIGINT", 130}, {SIGINT, SIGTERM, "SIGINT", "SIGTERM", 143},
        {SIGHUP, SIGHUP, "SIGHUP", "SIGHUP", 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_name + (c.second ? " then " + c.second_name : std::string()));
        TempDir root("tavvel-signals-process");
        const auto models = root.path() / "data" / tavvel_lib::shell::kAppIdentifier / "models";
        install_model(models, sample_record("chat-model", "Q4_K_M"), gguf_header(), 1 << 20);
        install_model(models,
                      sample_record("embed-model", "Q8_0",
                                    tavvel_lib::engine::installed::ModelRole::Embedding),
                      "GGUF", 4096);
        std::vector<std::string> args = {root.path().string()};
        // Passed only when a second signal follows, since that signal needs a process that is
        // still there after the first.
        if (c.second) args.push_back("--hold");
        auto p = BackgroundProcess::start(bin_path("engine-signals"), args);
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.wait_for_output("ready\n", std::chrono::seconds(60))) << p.output();
        pid_t chat = -1, embed = -1;
        // Other output may come before the line with the two process ids, so the scan starts where
        // that line is found. Both numbers must be read.
        const auto at = p.output().find("servers ");
        ASSERT_NE(at, std::string::npos) << p.output();
        ASSERT_EQ(std::sscanf(p.output().c_str() + at, "servers %d %d", &chat, &embed), 2);
        ASSERT_GT(chat, 0);
        ASSERT_GT(embed, 0);
        // Both servers must be alive now, or finding them gone at the end would prove nothing
        // about the signal.
        ASSERT_FALSE(process_gone(chat));
        ASSERT_FALSE(process_gone(embed));

        p.signal(c.first);
        if (c.second) {
            // Waiting for this line puts the second signal after the engines have stopped serving,
            // so it cannot overtake the first.
            ASSERT_TRUE(p.wait_for_output("serving chat=0 embed=0", std::chrono::seconds(60)))
                << p.output();
            p.signal(*c.second);
        }
        const auto result = p.finish(std::chrono::seconds(60));
        EXPECT_EQ(result.exit_code, c.code) << result.out;
        EXPECT_NE(result.out.find("[engine] " + c.first_name +
                                  " received; stopping sidecars before exit"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("exit requested 0"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("serving chat=0 embed=0"), std::string::npos) << result.out;
        if (c.second) {
            EXPECT_NE(result.out.find("[engine] " + c.second_name + " received again; exiting now"),
                      std::string::npos)
                << result.out;
            EXPECT_EQ(result.out.find("still running"), std::string::npos) << result.out;
        }
        // Checked for forced ends as well: an exit at once must not leave a server behind.
        EXPECT_TRUE(process_gone(chat));
        EXPECT_TRUE(process_gone(embed));
    }
}

}  // namespace
}  // namespace tavvel_test
