// The numbered series of names: where the number goes, and which name a folder with taken
// names and a gap leaves free.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "filesystem/free_name.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace free_name = tavvel_lib::filesystem::free_name;

TEST(FreeName, PutsTheNumberBeforeTheExtension) {
    const std::string long_stem(240, 'x');
    const struct {
        std::string name;
        int n;
        std::string numbered;
    } cases[] = {
        {"report.md", 1, "report.md"},
        {"report.md", 2, "report-2.md"},
        {"report.md", 1000, "report-1000.md"},
        {"Q1.playbook.md", 3, "Q1-3.playbook.md"},
        {"Q1.PLAYBOOK.MD", 2, "Q1-2.PLAYBOOK.MD"},
        {"archive.tar.gz", 2, "archive.tar-2.gz"},
        {".env", 2, ".env-2"},
        {"README", 2, "README-2"},
        {"oferta \xC5\xBC\xC3\xB3\xC5\x82ta.md", 2, "oferta \xC5\xBC\xC3\xB3\xC5\x82ta-2.md"},
        {long_stem + ".md", 12, long_stem + "-12.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(free_name::numbered(c.name, c.n), c.numbered) << c.name;

    // A stem whose dots are no extension keeps them where they are.
    EXPECT_EQ(free_name::numbered_stem("trust.yaml.damaged", 2), "trust.yaml.damaged-2");
    EXPECT_EQ(free_name::numbered_stem("my-tavvel", 1, ".yaml"), "my-tavvel.yaml");
    EXPECT_EQ(free_name::numbered_stem("my-tavvel", 7, ".yaml"), "my-tavvel-7.yaml");
}

// What the callers do: walk the series until a name has no entry.
std::optional<std::string> first_without_entry(const std::filesystem::path& folder,
                                               const std::string& name, int last) {
    for (int n = 1; n <= last; ++n) {
        std::string candidate = free_name::numbered(name, n);
        struct stat st {};
        if (::lstat((folder / candidate).c_str(), &st) != 0) return candidate;
    }
    return std::nullopt;
}

TEST(FreeName, ASeriesFillsTheFirstGap) {
    tavvel_test::TempDir dir;
    const auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
    EXPECT_EQ(first_without_entry(dir.path(), "notes.md", 1000), "notes.md");
    touch("notes.md");
    touch("notes-2.md");
    touch("notes-4.md");
    EXPECT_EQ(first_without_entry(dir.path(), "notes.md", 1000), "notes-3.md");
    // Another extension is another series.
    EXPECT_EQ(first_without_entry(dir.path(), "notes.txt", 1000), "notes.txt");

    for (int n = 3; n <= 1000; ++n) touch(free_name::numbered("notes.md", n));
    EXPECT_EQ(first_without_entry(dir.path(), "notes.md", 1000), std::nullopt);
    EXPECT_EQ(first_without_entry(dir.path(), "notes.md", 1001), "notes-1001.md");
}

}  // namespace
