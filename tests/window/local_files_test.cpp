// Files handed over by URI from a drop or the file chooser: local ones become paths, and the
// rest are named to the user instead of vanishing. No display is needed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/shell_gtk.hpp"

namespace {

using namespace tavvel_lib::shell::gtk;

TEST(LocalFiles, OnlyLocalFilesBecomePathsAndTheRestAreNamed) {
    const std::vector<std::string> uris = {
        "file:///home/u/notes.md",
        "file:///home/u/with%20space%C3%A9.md",
        "file://localhost/home/u/here.md",
        "sftp://user:secret@host.example/srv/report.md",
        "https://example.com/docs/page.md?x=1",
        "smb://server/share/",
        "file://remote-host/home/u/elsewhere.md",
    };
    const auto files = split_local_files(uris);
    EXPECT_EQ(files.paths,
              (std::vector<std::string>{"/home/u/notes.md", "/home/u/with space\xC3\xA9.md",
                                        "/home/u/here.md"}));
    ASSERT_EQ(files.not_local.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"report.md", "sftp"},
        {"page.md", "https"},
        {"share", "smb"},
        {"elsewhere.md", "file"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(files.not_local[i].name, expected[i].first) << i;
        EXPECT_EQ(files.not_local[i].scheme, expected[i].second) << i;
    }
    // Nothing of the address but the name reaches the user: no user, password or host.
    const std::string told = not_local_message(files.not_local);
    for (const char* hidden : {"secret", "user", "host.example", "remote-host"}) {
        EXPECT_EQ(told.find(hidden), std::string::npos) << hidden;
    }
}

TEST(LocalFiles, TheSentenceNamesEachFileLeftOut) {
    const struct {
        std::vector<NotLocalFile> files;
        std::string message;
    } cases[] = {
        {{{"report.md", "sftp"}},
         "\u201creport.md\u201d is not on this computer, so Tavvel can't open it. Copy it to a "
         "folder on this computer first."},
        {{{"a.md", "sftp"}, {"b.md", "smb"}},
         "\u201ca.md\u201d and \u201cb.md\u201d are not on this computer, so Tavvel can't open "
         "them. Copy them to a folder on this computer first."},
        {{{"a.md", "sftp"}, {"b.md", "smb"}, {"c.md", "https"}},
         "\u201ca.md\u201d, \u201cb.md\u201d and \u201cc.md\u201d are not on this computer, so "
         "Tavvel can't open them. Copy them to a folder on this computer first."},
    };
    for (const auto& c : cases) EXPECT_EQ(not_local_message(c.files), c.message);
}

}  // namespace
