// The open dialog of the real executable: the page asks for a file, the GTK chooser opens on
// the private display with the command's title, a file is picked in it by typing its path as
// a user would, and the page receives the path, which can then be saved to although it lies
// outside every workspace root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"
#include "window/keyboard.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

TEST(FileChooser, OpenDialogPicksAFileThatCanThenBeSaved) {
    std::filesystem::path chosen;
    DesktopSession desktop(kBinary, [&](const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "picks");
        chosen = root / "picks" / "chosen.md";
        std::ofstream(chosen) << "picked\n";
    });
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(Page(desktop).ready()) << "the page never became ready";
    // Outside every root and not chosen yet: refused.
    Json before = desktop.invoke("save_document_file",
                                 {{"filePath", chosen.string()}, {"content", "early\n"}});
    ASSERT_EQ(before["ok"], false) << before.dump();

    Keyboard keyboard(desktop.env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    auto answer = std::async(std::launch::async, [&] {
        return desktop.invoke("pick_open_path", {{"kind", "document"},
                                                 {"defaultDir", chosen.parent_path().string()}});
    });
    ASSERT_TRUE(eventually([&] { return keyboard.find_window("Open Document").has_value(); }))
        << desktop.app_log();
    // Typed again until the chooser takes it: the first keys may come before it listens.
    ASSERT_TRUE(eventually(
        [&] {
            if (auto shown = keyboard.find_window("Open Document")) {
                keyboard.focus(*shown);
                keyboard.replace_and_enter(chosen.string());
            }
            return answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        },
        std::chrono::seconds(40)))
        << desktop.app_log();
    const Json picked = answer.get();
    EXPECT_EQ(picked, (Json{{"ok", true}, {"value", chosen.string()}}));

    Json saved = desktop.invoke("save_document_file",
                                {{"filePath", chosen.string()}, {"content", "saved\n"}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(tavvel_test::read_file(chosen), "saved\n");
}

}  // namespace
