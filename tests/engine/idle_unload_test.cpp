// The chat engine's idle unload on the fake server with the engine's clock in the test's hand:
// the check and what holds it back, the ticker with a shortened period, the idle-limit setting
// and the settings hydration.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/settings_table.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/idle_unload.hpp"
#include "engine/installed.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/engine_events.hpp"
#include "support/installed_models.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace ls = tavvel_lib::engine::llama_server;
namespace compat = tavvel_lib::engine::compat;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Drives the idle check of a chat engine handle whose clock is an atomic the test sets, so hours
// of idleness pass without waiting. The fixture installs one model, m1, and each test that needs a
// server calls load(), which rewinds the clock, then at() to jump ahead. The check is run directly
// through unload_if_idle() or by the ticker on the app's runtime, and is judged by the server
// process, the handle's current model, the status events and the log. The last two tests go
// through a real settings database instead: one reads the limit alone, the other copies the stored
// settings into the handle.
class IdleUnload : public ::testing::Test {
  protected:
    IdleUnload() {
        ls::ChatEngineOptions o;
        o.program = bin_path("fake-llama-server");
        o.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        // An hour between watchdog ticks keeps its work out of a test that lasts seconds, so the
        // status events seen here come from the load and the idle check.
        o.watchdog_tick = std::chrono::hours(1);
        o.memory = std::make_shared<compat::FixedMemory>(compat::FixedMemory::gib(64, 48));
        // The engine reads the time through this callback. It captures the fixture, so clock_ has
        // to outlive chat_; chat_ is declared last and is therefore destroyed first.
        o.now = [this] { return Clock::time_point(Clock::duration(clock_.load())); };
        chat_.emplace(app_, o);
        install_model(*tavvel_lib::engine::models_dir(app_), sample_record("m1", "Q4_K_M"),
                      gguf_header(), 1 << 20);
    }
    // The engine goes down before the app it was built on, while app_'s runtime is still there for
    // it.
    ~IdleUnload() override {
        chat_->shutdown();
        app_.shutdown();
    }

    // Times are offsets from start_, not from the previous call: at(minutes(2)) after
    // at(minutes(1)) is two minutes after the start, and a smaller offset moves the clock back.
    void at(Clock::duration since_start) { clock_ = (start_ + since_start).count(); }
    void load() {
        // Rewinds before loading, because an earlier case may have left the clock far ahead. After
        // the 500 hour case, a load stamped at that time followed by at(31 min) would put the
        // check before the load.
        at({});
        auto r = chat_->load_model("m1");
        ASSERT_TRUE(r) << r.error().full_message();
    }

    TempDir tmp_{"tavvel-idle-unload"};
    std::shared_ptr<StatusEvents> events_ = std::make_shared<StatusEvents>();
    tavvel_lib::shell::App app_{tavvel_lib::shell::Folders::under(tmp_.path()), events_,
                                std::make_shared<tavvel_lib::shell::ScriptedDialogs>()};
    const Clock::duration start_ = std::chrono::hours(100);
    // Atomic because the ticker test has the engine read the time from the runtime while the test
    // thread owns the value. It starts from start_, so start_ must stay declared above it.
    std::atomic<Clock::rep> clock_{start_.count()};
    std::optional<ls::ChatEngineHandle> chat_;
};

TEST_F(IdleUnload, UnloadsOnlyAnIdleModelWithNothingHoldingItBack) {
    struct Case {
        std::string name;
        std::optional<milliseconds> limit;
        Clock::duration idle;
        bool request_running;
        bool load_running;
        bool unloads;
    };
    // The limit is inclusive: 30 minutes idle against a limit of 30 unloads, 29 does not. A
    // running request or a load in progress holds the model however long the idle time, and no
    // limit at all means it stays loaded even after 500 hours.
    const std::vector<Case> cases = {
        {"idle past the limit", minutes(30), minutes(31), false, false, true},
        {"idle exactly the limit", minutes(30), minutes(30), false, false, true},
        {"not yet idle long enough", minutes(30), minutes(29), false, false, false},
        {"a request in flight for hours", minutes(30), std::chrono::hours(5), true, false, false},
        {"never unload", std::nullopt, std::chrono::hours(500), false, false, false},
        {"a load holds the lock", minutes(30), minutes(31), false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load();
        // Taken before the check, since a handle that has unloaded no longer has a server to ask.
        const pid_t pid = chat_->server_pid().value_or(-1);
        chat_->set_idle_unload(c.limit);
        std::optional<ls::RequestGuard> request;
        if (c.request_running) request.emplace(chat_->begin_request());
        ls::LoadPermit busy;
        // This same thread holds the load lock during the check, so unload_if_idle() has to give
        // up at once; waiting for the lock would hang the test.
        if (c.load_running) busy = chat_->lock_loads();
        at(c.idle);
        // Drops the events of the load, so what is compared below was sent by the check alone.
        events_->clear();
        tavvel_lib::log::Capture log;
        EXPECT_EQ(ls::unload_if_idle(*chat_), c.unloads);
        EXPECT_EQ(process_gone(pid), c.unloads);
        EXPECT_EQ(chat_->current().has_value(), !c.unloads);
        EXPECT_EQ(events_->texts(),
                  c.unloads ? std::vector<std::string>{R"({"role":"chat","health":"stopped"})"}
                            : std::vector<std::string>{});
        // The log gives whole minutes, so the first case must say "idle for 31 min". In the cases
        // that keep the model the same line must be absent.
        const std::string line =
            "INFO [chat-engine] 'm1' idle for " +
            std::to_string(std::chrono::duration_cast<minutes>(c.idle).count()) +
            " min; unloading to free memory";
        EXPECT_EQ(log.contains(line), c.unloads) << line;
        // Both holds end before the shutdown, and the next round's load() finds the lock free. The
        // shutdown also gives each case a server process of its own.
        busy.release();
        request.reset();
        chat_->shutdown();
    }
}

TEST_F(IdleUnload, NothingLoadedIsNothingToUnload) {
    // A day on the clock with no model: the idle time alone must not produce a "stopped" event.
    at(std::chrono::hours(24));
    events_->clear();
    EXPECT_FALSE(ls::unload_if_idle(*chat_));
    EXPECT_TRUE(events_->texts().empty());
}

TEST_F(IdleUnload, TheTickerUnloadsOnceTheLimitHasPassed) {
    load();
    const pid_t pid = chat_->server_pid().value_or(-1);
    // Limit and clock are set before the ticker is armed, so a tick already finds two minutes idle
    // against a limit of one.
    chat_->set_idle_unload(minutes(1));
    at(minutes(2));
    events_->clear();
    // A period of milliseconds in place of a minute.
    auto ticker = ls::arm_idle_unload(*chat_, app_.runtime(), milliseconds(5));
    // The unload happens on the runtime, so the test waits for its event. The list was cleared
    // above, hence the test for empty before back().
    ASSERT_TRUE(events_->wait_until([](const std::vector<tavvel_lib::Json>& s) {
        return !s.empty() && s.back()["health"] == "stopped";
    }));
    ticker.cancel();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(chat_->current());
}

TEST(IdleLimitSetting, ReadsMinutesUpToAWeekAndFallsBackToThirty) {
    TempDir tmp("tavvel-idle-setting");
    auto db = tavvel_lib::database::Database::open(tmp.path() / "tavvel.db");
    ASSERT_TRUE(db) << db.error().message();
    struct Case {
        std::optional<std::string> value;  // nullopt: no row
        std::optional<minutes> limit;
    };
    // Zero means never, and 10080 is 7 x 24 x 60, the longest limit taken. Anything beyond it,
    // negative, malformed or too big for an integer falls back to 30 and is not clamped: 10081
    // gives 30, not 10080. Outer blanks and a single plus sign are accepted.
    const std::vector<Case> cases = {
        {"0", std::nullopt},         {" 45 ", minutes(45)},
        {"+45", minutes(45)},        {"10080", minutes(10080)},
        {"1", minutes(1)},           {"10081", minutes(30)},
        {"-5", minutes(30)},         {"abc", minutes(30)},
        {"", minutes(30)},           {"++45", minutes(30)},
        {"4 5", minutes(30)},        {"99999999999999999999999", minutes(30)},
        {std::nullopt, minutes(30)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE((*db)->with_conn(
            [&](const tavvel_lib::database::Connection& conn) -> tavvel_lib::Status {
                if (c.value) {
                    return tavvel_lib::database::upsert_setting(conn, "local_idle_unload_minutes",
                                                                *c.value);
                }
                // The cases share one row, so the case without a value must delete what the case
                // before it stored.
                TRY(conn.execute("DELETE FROM settings WHERE key = 'local_idle_unload_minutes'"));
                return tavvel_lib::ok();
            }));
        EXPECT_EQ(ls::read_idle_unload(**db), c.limit) << c.value.value_or("(no row)");
    }
}

TEST_F(IdleUnload, HydrationCopiesTheSettingsIntoTheHandle) {
    auto db = tavvel_lib::database::Database::open(tmp_.path() / "tavvel.db");
    ASSERT_TRUE(db) << db.error().message();
    auto put = [&](const char* key, const char* value) {
        ASSERT_TRUE((*db)->with_conn([&](const tavvel_lib::database::Connection& conn) {
            return tavvel_lib::database::upsert_setting(conn, key, value);
        }));
    };
    // Nothing stored: the defaults.
    chat_->set_preferred_chat_model("stale");
    // Both values differ from the defaults, so the checks below pass only if hydration overwrites
    // them when no row exists.
    chat_->set_idle_unload(std::nullopt);
    ls::hydrate_from_settings(*chat_, **db);
    EXPECT_EQ(chat_->context_setting(), "auto");
    EXPECT_EQ(chat_->preferred_chat_model(), std::nullopt);
    EXPECT_EQ(chat_->idle_limit(), minutes(30));
    EXPECT_EQ(chat_->runtime_device(), tavvel_lib::engine::runtime_device::RuntimeDevice::cpu());

    put("local_context_window_mode", "manual");
    put("local_context_window_value", "12288");
    put("local_chat_model", "m1");
    put("local_idle_unload_minutes", "0");
    put("local_runtime_device", "auto");
    ls::hydrate_from_settings(*chat_, **db);
    // In manual mode the handle gets the stored number as text, not the word "manual".
    EXPECT_EQ(chat_->context_setting(), "12288");
    EXPECT_EQ(chat_->preferred_chat_model(), "m1");
    EXPECT_EQ(chat_->idle_limit(), std::nullopt);
    EXPECT_EQ(chat_->runtime_device(),
              tavvel_lib::engine::runtime_device::RuntimeDevice::automatic());
}

}  // namespace
}  // namespace tavvel_test
