#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/engine_stand_in.hpp"
#include "window/page.hpp"

namespace tavvel_window_test {

// A suite whose tests share one program beside the engine stand-in: started once in a folder
// named `Folder`, with `Prepare` writing its files first, checked before each test and
// photographed when one fails.
template <const char* Folder, void (*Prepare)(const std::filesystem::path&)>
class SharedProgramSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<tavvel_test::TempDir>(Folder);
        engine = std::make_unique<EngineStandIn>(folder->path());
        if (engine->ok()) desktop = std::make_unique<DesktopSession>(engine->binary(), Prepare);
    }
    static void TearDownTestSuite() {
        desktop.reset();
        engine.reset();
        folder.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(engine->ok()) << engine->error();
        ASSERT_TRUE(desktop->ok()) << desktop->error();
        ASSERT_TRUE(page.ready()) << "the page never became ready";
    }
    void TearDown() override { report_failure(*desktop); }

    // The number of the first of `count` scripted completions: the suite's tests share one
    // server, so each takes the replies after the earlier tests' ones.
    static int take(int count) {
        const int first = next;
        next += count;
        return first;
    }

    // Shows `file` in the editor, opening it unless it is the one shown already.
    void show(const std::filesystem::path& file) {
        const tavvel_lib::Json shown =
            page.execute("return document.getElementById('editor-path')?.textContent ?? null;");
        if (shown == file.string()) return;
        ASSERT_NO_FATAL_FAILURE(page.open_at_end(file));
    }

    // The screen kept at 800x600 as `name`-800x600, with `css` inside the viewport there
    // (scrolled into view as a user would); the window's size is put back after.
    void keep_small_screen(const std::string& name, const std::string& css) {
        const auto size = [&](int width, int height) {
            tavvel_lib::Json rect = {{"width", width}, {"height", height}};
            desktop->command("POST", "/window/rect", &rect);
            return eventually([&] { return page.execute("return window.innerWidth;") == width; });
        };
        const tavvel_lib::Json was =
            page.execute("return [window.outerWidth, window.outerHeight];");
        ASSERT_TRUE(size(800, 600)) << "the window did not take 800x600";
        EXPECT_TRUE(page.keep_screen(name + "-800x600",
                                     "document.querySelector(" + tavvel_lib::Json(css).dump() +
                                         ")?.scrollIntoView({block: 'nearest'});"));
        EXPECT_EQ(page.execute("const r = document.querySelector(arguments[0])"
                               "?.getBoundingClientRect();"
                               "return !!r && r.width > 0 && r.top >= 0 && r.left >= 0 &&"
                               " r.bottom <= window.innerHeight && r.right <= window.innerWidth;",
                               tavvel_lib::Json::array({css})),
                  true)
            << css << " is not inside the 800x600 window";
        size(was[0].get<int>(), was[1].get<int>());
    }

    inline static std::unique_ptr<tavvel_test::TempDir> folder;
    inline static std::unique_ptr<EngineStandIn> engine;
    inline static std::unique_ptr<DesktopSession> desktop;
    inline static int next = 0;
    Page page{desktop};
};

}  // namespace tavvel_window_test
