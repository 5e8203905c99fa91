// Saving and restoring the main window's size, position and maximized state.

#include <gtest/gtest.h>

#include "shell/window_state.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"

using namespace tavvel_lib::shell;
using tavvel_test::read_file;
using tavvel_test::TempDir;
using tavvel_test::write_file;

namespace {

TEST(WindowState, RoundTripKeepsOtherWindows) {
    TempDir dir("tavvel-wstate");
    auto file = dir / kWindowStateFile;
    WindowState other{.width = 300, .height = 200, .x = 5, .y = 6, .maximized = false};
    ASSERT_TRUE(save_window_state(file, "other", other));
    WindowState main{.width = 1200, .height = 800, .x = 40, .y = 30, .maximized = true};
    // The second save goes to the same file and must keep the entry that the first one wrote.
    ASSERT_TRUE(save_window_state(file, "main", main));
    auto all = read_window_states(file);
    // Fatal, because looking up a missing name with [] would add an empty entry and blur what was
    // really read.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["main"].width, 1200);
    EXPECT_EQ(all["main"].height, 800);
    EXPECT_EQ(all["main"].x, 40);
    EXPECT_EQ(all["main"].y, 30);
    EXPECT_TRUE(all["main"].maximized);
    EXPECT_EQ(all["other"].width, 300);
    EXPECT_FALSE(all["other"].maximized);
}

TEST(WindowState, FlagsSelectWhatIsSaved) {
    TempDir dir("tavvel-wstate");
    auto file = dir / kWindowStateFile;
    WindowState s{.width = 1000, .height = 700, .x = 1, .y = 2, .maximized = true};
    // The flags to save with, then whether size, position and the maximized state must be found
    // afterwards.
    const std::tuple<uint32_t, bool, bool, bool> cases[] = {
        {kSavedStateFlags, true, true, true},
        {kStateSize, true, false, false},
        {kStatePosition, false, true, false},
        {kStateMaximized, false, false, true},
    };
    for (const auto& [flags, size, position, maximized] : cases) {
        SCOPED_TRACE(flags);
        // All rounds write to the same file. The first saves everything, yet the second must leave
        // only a size, so a save replaces the window's entry and does not merge into the old one.
        ASSERT_TRUE(save_window_state(file, "main", s, flags));
        auto got = read_window_states(file)["main"];
        EXPECT_EQ(got.width.has_value(), size);
        EXPECT_EQ(got.x.has_value(), position);
        EXPECT_EQ(got.maximized, maximized);
    }
    // The default covers all three parts; 7 has the three lowest bits set.
    EXPECT_EQ(kSavedStateFlags, 7u);
}

TEST(WindowState, UnreadableFilesGiveNothing) {
    TempDir dir("tavvel-wstate");
    // The number is how many windows must be read. An entry that is not an object is dropped. One
    // with a width of the wrong type is kept, but without any size, even though its height is a
    // valid number.
    const std::pair<std::string, std::size_t> cases[] = {
        {"not json", 0},
        {"[1,2]", 0},
        {"{\"main\": 5}", 0},
        {"{\"main\": {\"width\": \"wide\", \"height\": 10}}", 1},
    };
    for (const auto& [text, count] : cases) {
        write_file(dir / "s.json", text);
        auto all = read_window_states(dir / "s.json");
        EXPECT_EQ(all.size(), count) << text;
        if (count) EXPECT_FALSE(all["main"].width) << "a size needs both numbers";
    }
    EXPECT_TRUE(read_window_states(dir / "missing.json").empty());
}

TEST(WindowState, SpecialOrHugeFilesGiveNothingWithoutWaiting) {
    TempDir dir("tavvel-wstate");
    const auto file = dir / kWindowStateFile;
    for (const auto& c : tavvel_test::special_cases()) {
        // Clears what the previous round left at the path, so that the next special file can be
        // made there.
        std::filesystem::remove_all(file);
        tavvel_test::SpecialFile special(c.kind, file);
        ASSERT_TRUE(special.made());
        // The read has to return by itself: one that waited for data from such a file would hang
        // the test here.
        EXPECT_TRUE(read_window_states(file).empty()) << tavvel_test::special_kind_name(c.kind);
    }
    // Valid, but past the size limit for the program's own files.
    std::filesystem::remove_all(file);
    std::string huge = "{\"main\": {\"width\": 900, \"height\": 700}}";
    // Pads the text to exactly one byte over the limit. Blanks after the value are valid JSON, so
    // the size alone can be the reason for refusal.
    huge += std::string(tavvel_lib::util::kMaxAppFileBytes + 1 - huge.size(), ' ');
    write_file(file, huge);
    EXPECT_TRUE(read_window_states(file).empty());
    // The same text less one blank is exactly at the limit and must be read, which fixes the limit
    // as inclusive.
    write_file(file, huge.substr(0, tavvel_lib::util::kMaxAppFileBytes));
    EXPECT_EQ(read_window_states(file)["main"].width, 900);
}

TEST(WindowState, FilesNestedTooDeeplyAreUnreadableAndReplacedOnSave) {
    TempDir dir("tavvel-wstate");
    auto file = dir / kWindowStateFile;
    const std::string main_entry = R"("main":{"width":900,"height":700})";
    // The outer object counts as a level, so 127 arrays inside it make 128, the deepest that is
    // accepted, and 128 arrays are one too many.
    const struct {
        const char* name;
        int depth;         // of the `junk` member's value
        std::size_t read;  // windows read before the save
    } cases[] = {
        {"within the limit", 127, 1},
        {"one level too deep", 128, 0},
        {"60,000 levels", 60000, 0},
    };
    for (const auto& c : cases) {
        // The main entry is valid and comes before the junk, but a file that is too deep must give
        // no windows at all, not the ones read so far.
        write_file(file, "{" + main_entry + R"(,"junk":)" + std::string(c.depth, '[') +
                             std::string(c.depth, ']') + "}");
        EXPECT_EQ(read_window_states(file).size(), c.read) << c.name;
        WindowState other{.width = 300, .height = 200};
        ASSERT_TRUE(save_window_state(file, "other", other)) << c.name;
        auto all = read_window_states(file);
        // If the file could be read, main is kept and other is added, giving 2. If not, the save
        // starts from nothing and only other remains, giving 1.
        EXPECT_EQ(all.size(), c.read + 1) << c.name;
        EXPECT_EQ(all["other"].width, 300) << c.name;
    }
}

TEST(WindowState, ALinkAtTheStateFileIsNeverWrittenThrough) {
    TempDir dir("tavvel-wstate");
    const auto outside = dir / "outside.json";
    write_file(outside, "theirs");
    const auto file = dir / kWindowStateFile;
    // The link stands where the state file belongs and points to a file that the program does not
    // own.
    std::filesystem::create_symlink(outside, file);
    WindowState main{.width = 1200, .height = 800};
    // The save must report failure. It may neither follow the link, which would overwrite the
    // target, nor put a new file in its place, as the two checks below confirm.
    EXPECT_FALSE(save_window_state(file, "main", main));
    EXPECT_EQ(read_file(outside), "theirs");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST(WindowState, InitialSizeNeverBelowTheMinimum) {
    const Size configured{1400, 900}, minimum{800, 600};
    // With no saved state the configured size is used.
    EXPECT_EQ(initial_size(std::nullopt, configured, minimum).width, 1400);
    EXPECT_EQ(initial_size(std::nullopt, configured, minimum).height, 900);
    WindowState saved{.width = 1000, .height = 700};
    // A saved size above the minimum wins over the configured one.
    EXPECT_EQ(initial_size(saved, configured, minimum).width, 1000);
    WindowState tiny{.width = 200, .height = 100};
    // The saved 200 by 100 is raised to the minimum of 800 by 600; it does not fall back to the
    // configured 1400 by 900.
    auto s = initial_size(tiny, configured, minimum);
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 600);
}

}  // namespace
