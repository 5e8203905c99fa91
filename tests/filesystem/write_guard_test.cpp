// The write guard: roots, grants, drops, gestures and their registry, siblings, private files
// and links that point out of a root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "fs_test_support.hpp"
#include "util/log.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavvel_lib::filesystem;
using tavvel_test::read_file;
using tavvel_test::write_file;
using write_guard::WriteGuard;

// Asks a guard, over a real temporary folder tree, which paths may be written. Each test starts
// with a data folder, one configured root, a folder outside it and no registry file. Permission
// comes from the roots in the configuration, handed over with each question, or from grants kept
// in the guard; the closed paths of the data folder override both. Files granted with allow_path()
// or dropped also go to a registry on disk. A restart is played by making a second guard on that
// registry, where a listed file becomes writable only after grant_for_read().
class WriteGuardTest : public tavvel_test::FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        data_ = dir() / "data" / "com.tavvel.app";
        config_.emplace(data_);
        ASSERT_TRUE(config_->ensure_app_data());
        ws_ = dir() / "ws";
        outside_ = dir() / "outside";
        fs::create_directories(ws_ / "existing");
        fs::create_directories(outside_);
        // The roots are saved to disk and reach the guard through the config passed with each
        // question, so a test can call set_roots() again after the guard exists.
        set_roots({ws_});
        guard_ = WriteGuard::with_gesture_registry(registry());
    }

    void set_roots(const std::vector<fs::path>& roots) {
        UserConfig c;
        for (const auto& r : roots) c.workspaces.roots.push_back({r.string(), true});
        ASSERT_TRUE(config_->save_user_config(c));
    }
    fs::path registry() const { return data_ / "gesture-opens.json"; }
    // A rewrite is detected by the inode number, which works because the registry is replaced by a
    // new file and not written in place. 0 means there is no file.
    ino_t registry_inode() const {
        struct stat st {};
        return ::stat(registry().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::vector<std::string> registry_paths(const WriteGuard& g) const {
        std::vector<std::string> out;
        for (const auto& e : g.gesture_entries()) out.push_back(e.path);
        return out;
    }
    bool allowed(const fs::path& p) const { return guard_->is_write_allowed(p, *config_); }

    fs::path data_, ws_, outside_;
    std::optional<TavvelConfig> config_;
    std::shared_ptr<WriteGuard> guard_;
};

TEST_F(WriteGuardTest, CanonicalizeForWrite) {
    write_file(ws_ / "x.md", "x");
    fs::create_symlink(outside_, ws_ / "out");
    fs::create_symlink(ws_ / "loop-b", ws_ / "loop-a");
    fs::create_symlink("loop-a", ws_ / "loop-b");
    struct Case {
        fs::path path;
        std::optional<fs::path> expected;
    };
    // The existing part of a path is resolved through its links and the missing rest is appended,
    // so out/new.md becomes outside/new.md. A ".." is taken back only over a folder that exists;
    // after a missing one there is nothing to resolve and the result is nullopt, as it is for
    // loops and for a relative path that does not exist.
    const std::vector<Case> cases = {
        {ws_ / "x.md", ws_ / "x.md"},
        {ws_ / "new" / "deeper" / "f.md", ws_ / "new" / "deeper" / "f.md"},
        {ws_ / "missing" / ".." / "f.md", std::nullopt},
        {ws_ / "existing" / ".." / "x.md", ws_ / "x.md"},
        {ws_ / "out" / "new.md", outside_ / "new.md"},
        {ws_ / "." / "new.md", ws_ / "new.md"},
        {ws_ / "new" / "", ws_ / "new"},
        {"relative-missing.md", std::nullopt},
        {ws_ / "loop-a", std::nullopt},
        {ws_ / "loop-b" / "new.md", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_guard::canonicalize_for_write(c.path), c.expected) << c.path;
    }
}

TEST_F(WriteGuardTest, RootsAndLinksOutOfThem) {
    write_file(ws_ / "x.md", "x");
    write_file(outside_ / "target.md", "t");
    fs::create_symlink(outside_ / "target.md", ws_ / "link-out.md");
    fs::create_symlink(outside_, ws_ / "dir-out");
    fs::create_symlink(outside_ / "not-yet.md", ws_ / "dangling-out.md");
    fs::create_symlink(ws_ / "x.md", ws_ / "link-in.md");
    struct Case {
        std::string name;
        fs::path path;
        bool expected;
    };
    // Roots are compared folder by folder, so ws2 is not under ws. A link is judged by where it
    // leads, even when the target is missing, as dangling-out.md shows; the same rule admits
    // link-in.md.
    const std::vector<Case> cases = {
        {"new file in new folders", ws_ / "a" / "b" / "new.md", true},
        {"missing folder with ..", ws_ / "missing" / ".." / "x.md", false},
        {"existing folder with ..", ws_ / "existing" / ".." / "x.md", true},
        {"the root itself", ws_, true},
        {"outside", outside_ / "x.md", false},
        {"sibling of the root with a common prefix", dir() / "ws2" / "x.md", false},
        {"link out of the root", ws_ / "link-out.md", false},
        {"new file below a linked folder", ws_ / "dir-out" / "new.md", false},
        {"dangling link out of the root", ws_ / "dangling-out.md", false},
        {"link within the root", ws_ / "link-in.md", true},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.path), c.expected) << c.name;

    // Granting the target admits the link that points to it.
    guard_->allow_path(outside_ / "target.md");
    EXPECT_TRUE(allowed(ws_ / "link-out.md"));
    guard_->allow_path_transient(outside_ / "not-yet.md");
    EXPECT_TRUE(allowed(ws_ / "dangling-out.md"));
}

TEST_F(WriteGuardTest, PrivateFilesOfTheApplication) {
    struct Case {
        fs::path path;
        bool is_private;
    };
    // File names count only directly in the data folder, so sub/settings.yaml is not private,
    // while trust also covers what lies below it. Side files such as tavvel.db-shm and
    // settings.yaml.backup are included, but not look-alikes such as settings.yamlx. The data
    // folder and the folders above it are private too, since they contain the private files.
    const std::vector<Case> cases = {
        {data_ / "settings.yaml", true},
        {data_ / "SETTINGS.YAML", true},
        {data_ / "settings.yaml.backup", true},
        {data_ / "tavvel.db-shm", true},
        {data_ / "tavvel.db", true},
        {data_ / "prompts.yaml.1.2.tmp", true},
        {data_ / "restore-pending", true},
        {data_ / "gesture-opens.json.tmp", true},
        {data_ / "trust.yaml", true},
        {data_ / "trust", true},
        {data_ / "trust" / "playbooks" / "a.json", true},
        // The trust registry is private in any case, as a file system that ignores case sees it.
        {data_ / "TRUST.YAML", true},
        {data_ / "Trust.yaml", true},
        {data_ / "Trust" / "Playbooks" / "a.json", true},
        {data_ / "TRUST/", true},
        {data_ / "trust.yaml.corrupt-2024", false},
        {data_ / "Trusty" / "a.md", false},
        {data_, true},
        {data_.parent_path(), true},
        {"/", true},
        {data_ / "templates" / "x.md", false},
        {data_ / "sub" / "settings.yaml", false},
        {data_ / "settings.yamlx", false},
        {data_ / "trustee.yaml", false},
        {data_ / "chat-attachments" / "a.png", false},
        {ws_ / "settings.yaml", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_guard::is_app_private_path(c.path, *config_), c.is_private) << c.path;
    }
    // Private files stay refused even when their folder is granted or lies inside a root.
    guard_->allow_dir(data_);
    guard_->allow_path(data_ / "settings.yaml");
    for (const auto& c : cases) {
        if (c.is_private) {
            EXPECT_FALSE(allowed(c.path)) << c.path;
        }
    }
    // The data folder as a whole is closed to writes, whoever grants it; only a folder
    // granted inside it (the templates) is open.
    EXPECT_FALSE(allowed(data_ / "templates" / "x.md"));
    // The folder has to exist before it is granted, since granting a missing folder has no effect.
    fs::create_directories(data_ / "templates");
    guard_->allow_dir(data_ / "templates");
    EXPECT_TRUE(allowed(data_ / "templates" / "x.md"));
    set_roots({dir() / "data"});
    EXPECT_FALSE(allowed(data_ / "tavvel.db-wal"));
    // Not private by name, as the table above says, but still inside the closed data folder, and a
    // root around that folder doesn't open it.
    EXPECT_FALSE(allowed(data_ / "sub" / "settings.yaml"));
}

TEST_F(WriteGuardTest, CheckWritesRefusesWhenAnyPathIsOutside) {
    // A loop of links resolves to nothing, so it is refused like any path outside.
    fs::create_symlink(ws_ / "loop-b", ws_ / "loop-a");
    fs::create_symlink(ws_ / "loop-a", ws_ / "loop-b");
    EXPECT_TRUE(guard_->check_writes({}, *config_));
    EXPECT_TRUE(guard_->check_writes({ws_ / "a.md", ws_ / "b.md"}, *config_));
    // One refused path refuses the whole list, whichever place it has. The message is the same for
    // outside paths, private files and loops.
    for (const std::vector<fs::path>& paths :
         {std::vector<fs::path>{ws_ / "a.md", outside_ / "b.md"},
          std::vector<fs::path>{outside_ / "b.md", ws_ / "a.md"},
          std::vector<fs::path>{ws_ / "a.md", data_ / "settings.yaml"},
          std::vector<fs::path>{ws_ / "loop-a"}, std::vector<fs::path>{ws_ / "loop-b" / "x.md"}}) {
        auto s = guard_->check_writes(paths, *config_);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(),
                  "Refusing to write to a path outside the workspace or a file you opened. To "
                  "keep your changes, use Save As.");
    }
}

TEST_F(WriteGuardTest, CheckWritesRefusesPrivateFilesInsideARoot) {
    // This root contains the data folder, so the refusals below come from the data folder's own
    // rules and not from a missing root.
    set_roots({dir() / "data"});
    // Only the folder granted inside the data folder is written, root or not.
    EXPECT_FALSE(guard_->check_writes({data_ / "templates" / "x.md"}, *config_));
    fs::create_directories(data_ / "templates");
    guard_->allow_dir(data_ / "templates");
    ASSERT_TRUE(guard_->check_writes({data_ / "templates" / "x.md"}, *config_));
    for (const fs::path& file :
         {data_ / "settings.yaml", data_ / "tavvel.db", data_ / "tavvel.db-wal",
          data_ / "gesture-opens.json", data_ / "prompts.yaml", data_ / "trust.yaml"}) {
        EXPECT_FALSE(guard_->check_writes({data_ / "templates" / "x.md", file}, *config_)) << file;
    }
}

TEST_F(WriteGuardTest, UnreadableConfigurationLeavesOnlyGrants) {
    write_file(config_->config_path(), "workspaces: [unclosed\n");
    // A configuration that can't be parsed gives no roots instead of an error, so a root that was
    // writable before is refused until it is granted.
    EXPECT_TRUE(guard_->canonical_roots(*config_).empty());
    EXPECT_FALSE(allowed(ws_ / "a.md"));
    guard_->allow_dir(ws_);
    EXPECT_TRUE(allowed(ws_ / "a.md"));
}

TEST_F(WriteGuardTest, DropsMarkFoldersAndGrantFiles) {
    const fs::path folder = outside_ / "dropped";
    fs::create_directories(folder);
    write_file(outside_ / "dropped.md", "d");
    guard_->note_drop({folder, outside_ / "dropped.md"});
    EXPECT_TRUE(guard_->was_dropped_dir(folder));
    EXPECT_FALSE(guard_->was_dropped_dir(outside_ / "dropped.md"));
    EXPECT_FALSE(allowed(folder / "x.md"));  // a dropped folder grants nothing by itself
    EXPECT_TRUE(allowed(outside_ / "dropped.md"));
    // Only the file reaches the registry; the marked folder does not.
    EXPECT_EQ(registry_paths(*guard_),
              (std::vector<std::string>{(outside_ / "dropped.md").string()}));
    fs::remove_all(folder);
    // The mark holds only while the folder is on disk.
    EXPECT_FALSE(guard_->was_dropped_dir(folder));
}

TEST_F(WriteGuardTest, GrantedFoldersAndTransientFiles) {
    guard_->allow_dir(outside_ / "does-not-exist");
    // Must be asked before outside_ is granted, because that grant would cover this path as well.
    // It shows that granting a missing folder does nothing, whereas a missing file can be granted,
    // as below.
    EXPECT_FALSE(allowed(outside_ / "does-not-exist" / "x.md"));
    guard_->allow_dir(outside_);
    EXPECT_TRUE(allowed(outside_ / "new" / "x.md"));
    guard_->allow_path_transient(dir() / "elsewhere.md");
    EXPECT_TRUE(allowed(dir() / "elsewhere.md"));
    // Neither folder grants nor transient files are recorded, so no registry file has been made.
    EXPECT_TRUE(registry_paths(*guard_).empty());
    EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(WriteGuardTest, GestureRegistryOrderAndRewrites) {
    const fs::path a = outside_ / "a.md", b = outside_ / "b.md";
    guard_->allow_path(a);
    const ino_t first = registry_inode();
    ASSERT_NE(first, 0u);
    guard_->allow_path(a);  // newest already: nothing written
    EXPECT_EQ(registry_inode(), first);
    guard_->allow_path(b);
    const ino_t second = registry_inode();
    EXPECT_NE(second, first);
    guard_->allow_path(a);
    // Compared with the second number, not the first: the first file is gone and its number may be
    // in use again.
    EXPECT_NE(registry_inode(), second);
    // Granting a again moves its entry to the end and adds no second one, so after a, a, b, a the
    // list is b, a.
    EXPECT_EQ(registry_paths(*guard_), (std::vector<std::string>{b.string(), a.string()}));

    // The file: version 1, entries oldest first, pretty-printed with two spaces.
    const auto entries = guard_->gesture_entries();
    for (const auto& e : entries) EXPECT_TRUE(tavvel_test::is_utc_offset_time(e.at)) << e.at;
    const std::string expected = fmt::format(
        "{{\n  \"version\": 1,\n  \"entries\": [\n    {{\n      \"path\": \"{}\",\n      \"at\": "
        "\"{}\"\n    }},\n    {{\n      \"path\": \"{}\",\n      \"at\": \"{}\"\n    }}\n  ]\n}}",
        entries[0].path, entries[0].at, entries[1].path, entries[1].at);
    EXPECT_EQ(read_file(registry()), expected);
    EXPECT_FALSE(fs::exists(data_ / "gesture-opens.json.tmp"));
}

TEST_F(WriteGuardTest, GestureRegistryKeepsTheNewestFiveHundred) {
    // 0 to 500 makes 501 grants, one over the limit, so f0.md, the oldest, is dropped and f1.md
    // comes first. The files need not exist to be recorded.
    for (int i = 0; i <= 500; ++i) guard_->allow_path(outside_ / fmt::format("f{}.md", i));
    auto paths = registry_paths(*guard_);
    ASSERT_EQ(paths.size(), 500u);
    EXPECT_EQ(paths.front(), (outside_ / "f1.md").string());
    EXPECT_EQ(paths.back(), (outside_ / "f500.md").string());
    auto reloaded = WriteGuard::with_gesture_registry(registry());
    EXPECT_EQ(registry_paths(*reloaded), paths);
}

TEST_F(WriteGuardTest, AfterRestartAListedFileIsWritableOnceRead) {
    const fs::path opened = outside_ / "opened.md";
    const fs::path never = outside_ / "never.md";
    write_file(opened, "o");
    write_file(never, "n");
    guard_->allow_path(opened);

    auto restarted = WriteGuard::with_gesture_registry(registry());
    // Being listed is not yet permission to write. is_gesture_allowed() says that the listing
    // counts for this file, and grant_for_read() turns it into a grant.
    EXPECT_FALSE(restarted->is_write_allowed(opened, *config_));
    EXPECT_TRUE(restarted->is_gesture_allowed(opened, *config_));
    restarted->grant_for_read(opened);
    EXPECT_TRUE(restarted->is_write_allowed(opened, *config_));

    // For a file that isn't listed, this grants nothing and adds nothing to the registry;
    // otherwise reading a file would be enough to open it for writing.
    restarted->grant_for_read(never);
    EXPECT_FALSE(restarted->is_write_allowed(never, *config_));
    EXPECT_FALSE(restarted->is_gesture_allowed(never, *config_));
    EXPECT_FALSE(restarted->check_writes({never}, *config_));
    EXPECT_EQ(registry_paths(*restarted), (std::vector<std::string>{opened.string()}));
}

TEST_F(WriteGuardTest, AfterRestartAListedPrivateFileStaysRefused) {
    const std::vector<fs::path> files = {data_ / "settings.yaml", data_ / "tavvel.db",
                                         data_ / "trust.yaml"};
    for (const auto& file : files) {
        write_file(file, "private");
        guard_->allow_path(file);
    }
    auto restarted = WriteGuard::with_gesture_registry(registry());
    for (const auto& file : files) {
        // Grants on private files are recorded like others, so the entry is there. Without this
        // check the refusals below could come from an absent entry and would prove nothing about
        // private files.
        ASSERT_TRUE(write_guard::GestureRegistry::contains(restarted->gesture_entries(), file))
            << file;
        EXPECT_FALSE(restarted->is_gesture_allowed(file, *config_)) << file;
        restarted->grant_for_read(file);
        EXPECT_FALSE(restarted->is_write_allowed(file, *config_)) << file;
    }
}

TEST_F(WriteGuardTest, RegistryFileReading) {
    struct Case {
        std::string name;
        std::string json;
        std::size_t entries;
        bool warned;
    };
    // The version has to be present, but 7 is accepted as well as 1. Duplicate entries are kept as
    // found, yet a duplicate key or one entry without `at` makes the whole file count as
    // unreadable, with no entries and a warning.
    const std::vector<Case> cases = {
        {"other version", R"({"version": 7, "entries": [{"path": "/x/a.md", "at": "t"}]})", 1,
         false},
        {"unknown keys ignored",
         R"({"version": 1, "extra": true, "entries": [{"path": "/x/a.md", "at": "t", "n": 1}]})", 1,
         false},
        {"duplicates kept at load",
         R"({"version": 1, "entries": [{"path": "/a", "at": "t"}, {"path": "/a", "at": "u"}]})", 2,
         false},
        {"entry without at", R"({"version": 1, "entries": [{"path": "/x/a.md"}]})", 0, true},
        {"without version", R"({"entries": []})", 0, true},
        {"key given twice", R"({"version": 1, "version": 1, "entries": []})", 0, true},
        {"not json", "{", 0, true},
    };
    for (const auto& c : cases) {
        write_file(registry(), c.json);
        // Has to be in place before the guard is made, because the registry is read, and the
        // warning given, during creation.
        tavvel_lib::log::Capture capture;
        auto g = WriteGuard::with_gesture_registry(registry());
        EXPECT_EQ(g->gesture_entries().size(), c.entries) << c.name;
        EXPECT_EQ(capture.contains("gesture registry " + registry().string() +
                                   " unreadable, starting empty: "),
                  c.warned)
            << c.name;
        if (c.warned) {
            // The broken file is replaced at the next gesture.
            g->allow_path(outside_ / "next.md");
            EXPECT_EQ(registry_paths(*g),
                      (std::vector<std::string>{(outside_ / "next.md").string()}));
            EXPECT_EQ(registry_paths(*WriteGuard::with_gesture_registry(registry())),
                      registry_paths(*g));
        }
    }
    fs::remove(registry());
    EXPECT_TRUE(WriteGuard::with_gesture_registry(registry())->gesture_entries().empty());
}

TEST_F(WriteGuardTest, SiblingRenames) {
    write_file(ws_ / "a.md", "a");
    write_file(outside_ / "o.md", "o");
    struct Case {
        std::string name;
        fs::path source, target;
        bool expected;
    };
    // A sibling rename needs both ends in one folder and a source that may be written:
    // existing/b.md fails the first, o.md the second. A private target is refused as well.
    const std::vector<Case> cases = {
        {"same folder in a root", ws_ / "a.md", ws_ / "b.md", true},
        {"other folder", ws_ / "a.md", ws_ / "existing" / "b.md", false},
        {"source not writable", outside_ / "o.md", outside_ / "p.md", false},
        {"onto the settings", data_ / "templates.md", data_ / "settings.yaml", false},
        {"onto the settings from a root file", ws_ / "a.md", data_ / "settings.yaml", false},
    };
    // With the data folder granted, the cases that aim at the settings show that they stay refused
    // even so.
    guard_->allow_dir(data_);
    for (const auto& c : cases) {
        EXPECT_EQ(guard_->is_sibling_rename(c.source, c.target, *config_), c.expected) << c.name;
    }
}

}  // namespace
