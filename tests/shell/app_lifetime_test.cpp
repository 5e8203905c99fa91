// Work on an app's runtime never decides when the app is destroyed: its owner does.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "shell/headless/headless_app.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;

namespace {

// The owner lets go of the app while an invocation is still running on its runtime. The
// app must be torn down by the owner (joining that work first), never by the invocation's
// last reference on a runtime thread, which would free the loop the thread is in.
TEST(AppLifetimeTest, AnAppReleasedDuringAnInvocationIsDestroyedByItsOwner) {
    tavvel_test::TempDir dir;
    std::optional<shell::App> app;
    app.emplace(shell::Folders::under(dir.path()), std::make_shared<shell::RecordingEventSink>(),
                std::make_shared<shell::ScriptedDialogs>(), runtime::RuntimeOptions{1, 1});

    std::latch running(1);
    std::promise<shell::Response> answer;
    auto inv = std::make_shared<shell::Invocation>(
        *app, "x", Json::object(), shell::Headers{},
        [&answer](shell::Response r) { answer.set_value(std::move(r)); });
    std::weak_ptr<shell::Invocation> watch = inv;
    app->runtime().spawn([inv = std::move(inv), &running] {
        running.count_down();
        // Until the owner has begun tearing the app down (bounded: an app that lives on
        // means the invocation owns it).
        for (int i = 0; i < 2000 && !inv->app().runtime().shutting_down(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inv->resolve(Json(inv->app().folders().app_data.filename().string()));
    });
    running.wait();
    app.reset();  // joins the task, which still reads the app's folders

    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(future.get().ok);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
