// The window's menu commands through the headless bridge: their arguments, the change made
// on the main thread, and what they answer when that thread fails, drops the change, cannot
// take it, or does not reach it within the bound.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include "commands/menu.hpp"
#include "menu/native.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/headless_menu_bar.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;

namespace {

// A main thread the test drives: tasks wait until the test runs or drops them.
class HeldMenuBar : public shell::HeadlessMenuBar {
  public:
    // Two separate failures: `refuse_queue` turns the task away before it is held, `refuse_menu`
    // lets it run and fails the menu change inside it. Set them after start(), whose installation
    // needs a working menu.
    bool refuse_queue = false;
    bool refuse_menu = false;
    Status set_menu(const shell::MenuDescription& menu) override {
        if (refuse_menu) return fail("the desktop refused the menu.");
        return HeadlessMenuBar::set_menu(menu);
    }
    // Holds the task instead of running it, and reports success because it was accepted; whether
    // it runs is up to the test.
    Status run_on_main(std::function<void()> task) override {
        if (refuse_queue) return fail("the event loop is gone.");
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(task));
        cv_.notify_all();
        return ok();
    }
    // Waits until `n` tasks are held (bounded), then runs or drops the first.
    bool wait_held(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock before waiting, so tasks queued earlier count as
        // well. False after 30 seconds means they did not come.
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= n; });
    }
    // The task runs after take() has released the lock, so it may queue another one without
    // blocking itself.
    void run_first() { take()(); }
    // Destroys the task unrun, along with whatever it had captured.
    void drop_first() { (void)take(); }

  private:
    // Needs a held task, since front() on an empty deque is undefined; callers go through
    // wait_held(1) first.
    std::function<void()> take() {
        std::lock_guard lock(mutex_);
        auto t = std::move(held_.front());
        held_.pop_front();
        return t;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> held_;
};

class MenuCommands : public ::testing::Test {
  protected:
    // The bar must be managed before the menu is installed, as that is where the first menu goes.
    // With a HeldMenuBar this does not pass through the held tasks: the menu is there before a
    // test runs one.
    void start(std::shared_ptr<shell::MenuBar> bar) {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path()),
                                                    tavvel_test::program_dispatch());
        app_->app().manage<shell::MenuBar>(bar);
        auto st = menu::native::install(app_->app());
        ASSERT_TRUE(st) << st.error().message();
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    std::vector<std::string> titles(const shell::HeadlessMenuBar& bar) {
        std::vector<std::string> out;
        // A bar that has not been given a menu yields an empty list.
        const auto menu = bar.current().value_or(shell::MenuDescription{});
        for (const auto& s : menu) out.push_back(s.title);
        return out;
    }
    tavvel_test::TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(MenuCommands, SettingTavvelsAndAcceleratorsChangesTheMenu) {
    auto bar = std::make_shared<shell::HeadlessMenuBar>();
    start(bar);
    // The items come in both accepted forms, an object with `id` and `label` and a pair of the two
    // in that order.
    auto r =
        call("menu_set_tavvels", {{"items", Json::array({{{"id", "tavvel:a"}, {"label", "Alpha"}},
                                                         Json::array({"tavvel:b", "Beta"})})}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(titles(*bar)[4], "Tavvels");
    EXPECT_EQ(bar->current()->at(4).entries.at(1).label, "Beta");

    // A null takes the shortcut away from the entry; the entry itself stays in the menu.
    r = call("menu_set_accelerators", {{"accelerators", {{"file.save", nullptr}}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    const auto file = bar->current()->at(1);
    // Counting the entries keeps the loop from passing when file.save is not found at all.
    int saves = 0;
    for (const auto& e : file.entries)
        if (e.id == "file.save") {
            ++saves;
            EXPECT_FALSE(e.accelerator);
        }
    EXPECT_EQ(saves, 1);
}

TEST_F(MenuCommands, IllFormedArgumentsAreRefusedBeforeTheMenuChanges) {
    auto bar = std::make_shared<shell::HeadlessMenuBar>();
    start(bar);
    // A valid list goes in first, so that a refused call which still changed or cleared it would
    // be noticed at the end.
    ASSERT_TRUE(
        call("menu_set_tavvels", {{"items", Json::array({Json::array({"tavvel:a", "A"})})}}).ok);
    struct Case {
        const char* command;
        Json args;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"menu_set_tavvels", Json::object(), "invalid args `items` for command `menu_set_tavvels`"},
        {"menu_set_tavvels",
         {{"items", Json::array({{{"id", "tavvel:x"}}})}},
         "invalid args `items` for command `menu_set_tavvels`: missing field `label`"},
        {"menu_set_tavvels",
         {{"items", Json::array({{{"label", "X"}}})}},
         "invalid args `items` for command `menu_set_tavvels`: missing field `id`"},
        {"menu_set_tavvels", {{"items", "tavvel:x"}}, "invalid args `items`"},
        {"menu_set_accelerators",
         {{"accelerators", {{"file.save", 5}}}},
         "invalid args `accelerators` for command `menu_set_accelerators`: invalid type: integer"},
        {"menu_set_accelerators", Json::object(), "invalid args `accelerators`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r.ok) << c.args.dump();
        // The messages are compared by their start, because some cases give just the part up to
        // the argument's name.
        EXPECT_EQ(r.value.get<std::string>().rfind(c.message_start, 0), 0u) << r.value.dump();
    }
    // The list stored before is the one shown.
    const auto tavvels = bar->current()->at(4);
    ASSERT_EQ(tavvels.entries.size(), 1u);
    EXPECT_EQ(tavvels.entries[0].id, "tavvel:a");
}

TEST_F(MenuCommands, AFailedChangeAnswersItsMessageAndIsLogged) {
    auto bar = std::make_shared<HeldMenuBar>();
    start(bar);
    bar->refuse_menu = true;
    log::Capture capture;
    shell::Response answer;
    std::promise<void> answered;
    // Called without waiting, because this thread plays the main thread: it has to be free to run
    // the task that the answer depends on.
    app_->invoke_async("menu_set_tavvels",
                       Json{{"items", Json::array({Json::array({"tavvel:a", "A"})})}},
                       [&](shell::Response r) {
                           // The answer is stored before the promise is set, so once the future is
                           // ready the test may read it without a lock.
                           answer = std::move(r);
                           answered.set_value();
                       });
    ASSERT_TRUE(bar->wait_held(1));
    bar->run_first();
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "the desktop refused the menu.");
    EXPECT_TRUE(capture.contains("app menu rebuild failed: the desktop refused the menu."));
}

TEST_F(MenuCommands, AChangeDroppedUnrunOrNotQueuedIsAnError) {
    auto bar = std::make_shared<HeldMenuBar>();
    start(bar);
    shell::Response answer;
    std::promise<void> answered;
    app_->invoke_async("menu_set_accelerators", Json{{"accelerators", Json::object()}},
                       [&](shell::Response r) {
                           answer = std::move(r);
                           answered.set_value();
                       });
    ASSERT_TRUE(bar->wait_held(1));
    // The command must notice that its task was destroyed and answer at once with an error, not
    // sit out its time limit as if the thread were slow.
    bar->drop_first();
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find("dropped before it ran"), std::string::npos)
        << answer.value.dump();

    bar->refuse_queue = true;
    // A blocking call will do here: the queue refuses the task straight away, so there is nothing
    // to wait for.
    auto r = call("menu_set_tavvels", {{"items", Json::array()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "the event loop is gone.");
}

TEST_F(MenuCommands, AMainThreadThatDoesNotAnswerInTimeGivesNullAndTheMenuChangesLater) {
    auto bar = std::make_shared<HeldMenuBar>();
    start(bar);
    // The task is held until the command has answered.
    auto r = call("menu_set_tavvels", {{"items", Json::array({Json::array({"tavvel:a", "A"})})}});
    // Running out of time is not a failure: the change is still queued, so the command answers
    // null, as it does on success.
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // Six menus before the change and seven after it, the added one being Tavvels.
    EXPECT_EQ(bar->current()->size(), 6u);
    ASSERT_TRUE(bar->wait_held(1));
    // The task runs after its command has answered, so it must not depend on anything that ended
    // with the call.
    bar->run_first();
    EXPECT_EQ(bar->current()->size(), 7u);
}

TEST_F(MenuCommands, APoisonedRuntimeFailsBothCommands) {
    auto bar = std::make_shared<shell::HeadlessMenuBar>();
    start(bar);
    auto runtime = app_->app().try_state<menu::MenuRuntime>();
    // The exception reaches the caller and also leaves the runtime marked as poisoned, since the
    // state may be half changed.
    EXPECT_THROW((void)runtime->with_state([](menu::MenuRuntimeInner&) -> bool {
        throw std::runtime_error("a fault in the middle of a change");
    }),
                 std::runtime_error);
    // Both calls carry arguments that would otherwise be accepted, so the error can come from the
    // poisoned state alone.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"menu_set_tavvels", {{"items", Json::array({Json::array({"tavvel:a", "A"})})}}},
             {"menu_set_accelerators", {{"accelerators", Json::object()}}}}) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "menu runtime state poisoned") << name;
    }
    // The menu that was shown before the fault stays as it was.
    EXPECT_EQ(bar->current()->size(), 6u);
}

}  // namespace
