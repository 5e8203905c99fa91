// The file-first commands end to end through the headless bridge on real folders: reading
// and saving documents and raw bytes, the plain file questions, the document id on disk,
// each refusal with its message.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "commands/file_first.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/document_rows.hpp"
#include "support/percent.hpp"
#include "support/program.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using database::Connection;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The answer for a path the guard does not admit because of where it leads. It is compared whole,
// so the wording in the program and here must change together.
constexpr const char* kSaveAs =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";
// The answer for the program's own files. A read gives it at once; a save gives it when the
// location is admitted but the file is private, while a private file outside the roots gets
// kSaveAs.
constexpr const char* kPrivate = "This file belongs to Tavvel and can't be opened as a document.";

// Works on real folders below one temporary base: root_ is the configured workspace, outside_ is a
// plain folder beside it, and the app folder holds settings and database. user_config_ holds the
// secret files that some tests plant. Each test gets all of this fresh from SetUp.
class FileFirst : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The temporary folder may itself be reached through a symbolic link. Resolving it first
        // keeps the paths written by the tests equal to resolved ones, which matters because index
        // rows are looked up by exact text.
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        outside_ = base_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        const auto folders = shell::Folders::under(base_ / "app");
        // Built on the same folders the app gets below, so the settings the test writes and those
        // the program guards are one set of files.
        config_ = std::make_shared<TavvelConfig>(folders.app_data);
        ASSERT_TRUE(config_->ensure_app_data());
        set_roots({root_});
        db_ = tavvel_test::db::open_database(config_->db_path());
        ASSERT_TRUE(db_);
        guard_ = std::make_shared<WriteGuard>();
        user_config_ = folders.user_config / "tavvel";
        fs::create_directories(user_config_);
        // The guard has to know this folder to recognise the files in it as private. Without the
        // call the tests that plant secrets.db there would have no ground for expecting kPrivate.
        guard_->set_user_config_folder(user_config_);
        app_ = std::make_unique<shell::HeadlessApp>(folders, tavvel_test::program_dispatch());
        app_->app().manage<Database>(db_);
        app_->app().manage<TavvelConfig>(config_);
        app_->app().manage<WriteGuard>(guard_);
    }
    // Writes a whole new settings file, so the given list replaces the previous roots and an empty
    // list leaves none. The running program follows the change without a restart.
    void set_roots(const std::vector<fs::path>& roots) {
        filesystem::UserConfig user;
        for (const auto& r : roots) user.workspaces.roots.push_back({r.string(), true});
        ASSERT_TRUE(config_->save_user_config(user));
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // For commands that take a raw body: the bytes travel as the payload and the other arguments
    // as headers.
    shell::Response call(const std::string& name, const shell::Payload& payload,
                         const shell::Headers& headers) {
        return app_->invoke(name, payload, headers);
    }
    shell::Response read(const fs::path& p) {
        return call("read_document_file", {{"filePath", p.string()}});
    }
    shell::Response save(const fs::path& p, const std::string& content) {
        return call("save_document_file", {{"filePath", p.string()}, {"content", content}});
    }
    // A success gives a fixed text and not an exception, so a comparison with an expected message
    // fails readably when the call went through by mistake.
    static std::string error_of(const shell::Response& r) {
        return r.ok ? "(no error)" : r.value.get<std::string>();
    }
    // Looks the path up as exact text and gives nullopt when there is no row. A failed query also
    // ends in nullopt, but it marks the test as failed first, so the two cannot be confused.
    std::optional<std::string> index_id(const std::string& path) {
        auto r = db_->with_conn([&](const Connection& c) {
            return c.query_optional<std::string>(
                "SELECT id FROM document_index WHERE file_path = ?1", path);
        });
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    // Puts the row straight into the table. The file need not exist, which lets a test set up a
    // document that was indexed and then deleted.
    void index_row(const std::string& id, const fs::path& path) {
        tavvel_test::rows::seed_row(*db_, {id, path.string(), "n", "h", "2024-01-01", "t"});
    }

    // Declared first, so it is destroyed last: the app, guard and database are released before the
    // folder they work in goes away.
    tavvel_test::TempDir tmp_{"tavvel-ff"};
    fs::path base_, root_, outside_, user_config_;
    std::shared_ptr<TavvelConfig> config_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(FileFirst, TheTwelveCommandsAreInTheTableWithTheirModes) {
    // Eleven asynchronous names; the twelfth, get_supported_extensions, is checked on its own
    // below because it runs synchronously.
    const char* async[] = {"read_document_file",
                           "save_document_file",
                           "read_binary_file",
                           "save_binary_file",
                           "file_exists",
                           "get_file_info",
                           "check_paths_are_directories",
                           "peek_or_generate_document_id",
                           "commit_document_id",
                           "get_document_id",
                           "get_document_path"};
    for (const char* name : async) {
        const auto* e = tavvel_test::program_table().find(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->subsystem, Subsystem::Workspace) << name;
        EXPECT_EQ(e->mode, CommandMode::Async) << name;
    }
    const auto* sync = tavvel_test::program_table().find("get_supported_extensions");
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->mode, CommandMode::Sync);
}

TEST_F(FileFirst, ReadingRefusesPrivateFilesAndWhatIsNotText) {
    // The app data folder itself is refused, but an ordinary note inside it is readable, so
    // privacy goes by the single file and not by the whole folder.
    write_file(config_->app_data() / "notes.md", "mine");
    write_file(config_->config_path(), "x: 1\n");
    write_file(user_config_ / "secrets.db", "s");
    write_file(user_config_ / "secrets.db-wal", "s");
    write_file(user_config_ / "deeplink-security.yaml", "d");
    write_file(user_config_ / "other.md", "fine");
    // A harmless name inside the workspace that leads to a private file. The read has to judge the
    // target of the link.
    fs::create_symlink(user_config_ / "secrets.db", root_ / "innocent.md");
    // Bytes 0xFF and 0xFE do not occur in valid UTF-8, so this file cannot pass as text although
    // its name ends in .md.
    write_file(root_ / "binary.md", std::string("ok\xFF\xFE", 4));
    fs::create_directories(root_ / "folder.md");
    ::mkfifo((root_ / "pipe.md").c_str(), 0600);
    // A read of this device would not reach an end, and opening a pipe without a writer can block.
    // Both must be refused by their type before any content is read.
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    // A hard link has no target to follow: its path really lies in the workspace. The private file
    // can be recognised only by its identity on disk.
    fs::create_hard_link(config_->config_path(), root_ / "hard-settings.md");
    fs::create_hard_link(user_config_ / "secrets.db", root_ / "hard-secrets.md");
    struct Case {
        fs::path path;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {config_->config_path(), kPrivate},
        {config_->app_data(), kPrivate},
        {config_->app_data() / "notes.md", ""},
        {user_config_ / "secrets.db", kPrivate},
        {user_config_ / "secrets.db-wal", kPrivate},
        {user_config_ / "deeplink-security.yaml", kPrivate},
        {root_ / "innocent.md", kPrivate},
        {root_ / "hard-settings.md", kPrivate},
        {root_ / "hard-secrets.md", kPrivate},
        {user_config_ / "other.md", ""},
        {root_ / "binary.md", "This file is not a text document."},
        {root_ / "folder.md", "Is a directory"},
        {root_ / "missing.md", "No such file or directory"},
        {root_ / "pipe.md", "Not a regular file."},
        {root_ / "zero.md", "Not a regular file."},
    };
    for (const auto& c : cases) {
        const auto r = read(c.path);
        EXPECT_EQ(r.ok, c.error.empty()) << c.path;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.path;
        }
        // The binary read follows the same rule for private files. The other cases are not
        // compared, since bytes that are not text are a valid answer here.
        const auto raw = call("read_binary_file", {{"filePath", c.path.string()}});
        if (c.error == kPrivate) {
            EXPECT_EQ(error_of(raw), kPrivate) << c.path;
        }
    }
    EXPECT_EQ(read(config_->app_data() / "notes.md").value, "mine");
}

TEST_F(FileFirst, BinaryReadsComeBackAsRawBytes) {
    // The length is passed because the data begins with a NUL, where a plain C string would end.
    const std::string bytes("\x00\xFF\x01{\"a\":1}\xC3", 10);
    write_file(root_ / "blob.bin", bytes);
    const auto r = call("read_binary_file", {{"filePath", (root_ / "blob.bin").string()}});
    ASSERT_TRUE(r.ok) << error_of(r);
    ASSERT_TRUE(r.raw.has_value());
    EXPECT_EQ(std::string(r.raw->begin(), r.raw->end()), bytes);
    // The bytes travel beside the JSON value, which stays null; a failed read has the reverse
    // shape, with a message and no raw part.
    EXPECT_TRUE(r.value.is_null());

    const auto missing = call("read_binary_file", {{"filePath", (root_ / "none").string()}});
    EXPECT_EQ(error_of(missing), "No such file or directory");
    EXPECT_FALSE(missing.raw.has_value());
}

TEST_F(FileFirst, SavesReplaceTheFileWholeThroughARename) {
    const auto p = root_ / "a.md";
    write_file(p, "old text");
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    // Carries front matter, a two-byte character and a CRLF line end, so a save that normalised
    // text or line ends would fail the comparison.
    const std::string text = "---\nid: doc_1\n---\n\nNew \xC5\x82 text\r\n";
    ASSERT_TRUE(save(p, text).ok);
    EXPECT_EQ(read_file(p), text);
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name: never half-written
    // Empty content is a valid save and leaves a file of 0 bytes; it must not be taken for a
    // missing argument.
    ASSERT_TRUE(save(p, "").ok);
    EXPECT_EQ(fs::file_size(p), 0u);

    ASSERT_TRUE(save(root_ / "new.md", "fresh").ok);
    EXPECT_EQ(read_file(root_ / "new.md"), "fresh");
    // A save creates a missing file but not a missing folder.
    const auto nowhere = save(root_ / "no-folder" / "x.md", "x");
    EXPECT_FALSE(nowhere.ok);
    EXPECT_NE(error_of(nowhere).find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "no-folder"));
    // Nothing of the temporary files stays behind.
    for (const auto& e : fs::directory_iterator(root_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }

    // Each number stands for one byte: 0, 255 and 10 become NUL, 0xFF and a line feed. The next
    // call sends 256, one more than a byte can hold, and must be refused and not wrapped to 0.
    const auto bin = call("save_binary_file",
                          {{"filePath", (root_ / "b.bin").string()}, {"contents", {0, 255, 10}}});
    ASSERT_TRUE(bin.ok) << error_of(bin);
    EXPECT_EQ(read_file(root_ / "b.bin"), std::string("\x00\xFF\n", 3));
    const auto wide =
        call("save_binary_file", {{"filePath", (root_ / "c.bin").string()}, {"contents", {256}}});
    EXPECT_FALSE(wide.ok);
    EXPECT_NE(error_of(wide).find("invalid args `contents`"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "c.bin"));
}

TEST_F(FileFirst, ASaveWithTheTimeTheClientSawRefusesAFileChangedSince) {
    const auto p = root_ / "a.md";
    write_file(p, "v1");
    // Sets a known time with a part below the millisecond: 1700000000 s and 123456789 ns become
    // 1700000000123 ms, and the remaining 456789 ns are dropped. The command has to round down in
    // the same way or the matching save would be refused.
    const struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    const int64_t seen = 1700000000123;

    auto stale =
        call("save_document_file",
             {{"filePath", p.string()}, {"content", "v2"}, {"expectedModifiedMs", seen - 1}});
    EXPECT_EQ(error_of(stale), "This file changed on disk. Reopen it and try again.");
    EXPECT_EQ(read_file(p), "v1");
    // The refused save did not touch the file, so the time seen at first still matches and the
    // same save now goes through.
    auto fresh = call("save_document_file",
                      {{"filePath", p.string()}, {"content", "v2"}, {"expectedModifiedMs", seen}});
    ASSERT_TRUE(fresh.ok) << error_of(fresh);
    EXPECT_EQ(read_file(p), "v2");
    // Without the time the last save wins.
    ASSERT_TRUE(save(p, "v3").ok);
    EXPECT_EQ(read_file(p), "v3");
}

// The answer names the time of the save's own write: a save that follows with it goes
// through, and a file another program wrote after it is refused, even when the editor never
// reads the time again.
TEST_F(FileFirst, ASaveAnswersTheTimeOfItsOwnWrite) {
    // Cuts nanoseconds down to whole milliseconds, so 999999 ns counts as 0 ms, in step with the
    // time the commands answer.
    const auto modified_ms = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
    };
    const auto doc = root_ / "a.md";
    const auto bin = root_ / "b.bin";
    write_file(doc, "v1");
    write_file(bin, "b1");
    struct Case {
        const char* command;
        fs::path path;
        // The body of the first save; the path is added in the loop so that both commands run
        // through the same steps.
        Json body;
        Json other;
    };
    const Case cases[] = {
        {"save_document_file", doc, {{"content", "v2"}}, {{"content", "v3"}}},
        {"save_binary_file", bin, {{"contents", {1, 2}}}, {{"contents", {3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Json args = c.body;
        args["filePath"] = c.path.string();
        const auto saved = call(c.command, args);
        ASSERT_TRUE(saved.ok) << error_of(saved);
        ASSERT_TRUE(saved.value.is_object() && saved.value["modifiedMs"].is_number_integer())
            << saved.value.dump();
        const int64_t answered = saved.value["modifiedMs"].get<int64_t>();
        EXPECT_EQ(answered, modified_ms(c.path));

        Json again = c.other;
        again["filePath"] = c.path.string();
        // The answered time is used directly, without asking the disk again, as an editor would do
        // between two saves.
        again["expectedModifiedMs"] = answered;
        const auto next = call(c.command, again);
        ASSERT_TRUE(next.ok) << error_of(next);
        // Another program writes after our save; its time is not ours.
        write_file(c.path, "theirs");
        // A fixed time far ahead keeps the test from depending on the clock: the save and the
        // foreign write could otherwise fall into the same millisecond and look alike.
        const struct timespec later[2] = {{1900000000, 0}, {1900000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), later, 0), 0);
        // The time must come from the latest save. The first answer is already out of date by now
        // and would be refused even without the foreign write.
        again["expectedModifiedMs"] = next.value["modifiedMs"];
        EXPECT_EQ(error_of(call(c.command, again)),
                  "This file changed on disk. Reopen it and try again.");
        EXPECT_EQ(read_file(c.path), "theirs");
    }
}

TEST_F(FileFirst, SavesAreAdmittedByTheGuardAndByAnEarlierRead) {
    const auto inside = root_ / "a.md";
    write_file(inside, "a");
    ASSERT_TRUE(read(inside).ok);
    // The file was read while its folder was still a root. With no roots left, that earlier read
    // is what admits the save.
    set_roots({});
    EXPECT_TRUE(save(inside, "still mine").ok);
    EXPECT_EQ(read_file(inside), "still mine");

    const auto out = outside_ / "o.md";
    write_file(out, "o");
    // Reading a file that was outside the roots at that time succeeds but gives no right to write
    // it, in contrast to the file above.
    ASSERT_TRUE(read(out).ok);
    EXPECT_EQ(error_of(save(out, "x")), kSaveAs);
    EXPECT_EQ(read_file(out), "o");
    EXPECT_EQ(error_of(call("save_binary_file", {{"filePath", out.string()}, {"contents", {1}}})),
              kSaveAs);

    set_roots({root_});
    // The settings file lies outside the root, so the guard turns it down for its place before the
    // question of privacy comes up.
    EXPECT_EQ(error_of(save(config_->config_path(), "x")), kSaveAs);
    // A file its owner made read-only stays as it is.
    const auto locked = root_ / "locked.md";
    write_file(locked, "keep");
    ::chmod(locked.c_str(), 0444);
    // The superuser may write despite the file mode, so the check is skipped for user id 0. For
    // others, a rename needs write permission just on the folder, so the save has to look at the
    // file's own mode to refuse.
    if (::geteuid() != 0) {
        EXPECT_FALSE(save(locked, "x").ok);
        EXPECT_EQ(read_file(locked), "keep");
    }
    // A link out of the root is judged by where it leads.
    fs::create_symlink(out, root_ / "link.md");
    EXPECT_EQ(error_of(save(root_ / "link.md", "x")), kSaveAs);
    EXPECT_EQ(read_file(out), "o");
}

// save_binary_file both ways: the JSON array of numbers, and the raw bytes with the path (and
// the time the client saw) in percent-encoded headers. Each case meets the same save.
TEST_F(FileFirst, BinarySavesTakeRawBytesWithThePathInAHeader) {
    // Contains a NUL, 0xFF, a line feed and a lone UTF-8 lead byte, so any step that treats the
    // body as text would damage it.
    const shell::Bytes bytes = {'%', 'P', 'D', 'F', 0, 255, '\n', 0xC3};
    using Send = std::function<shell::Response(const fs::path&, const shell::Bytes&,
                                               std::optional<int64_t>)>;
    const Send as_numbers = [&](const fs::path& p, const shell::Bytes& b,
                                std::optional<int64_t> seen) {
        // Here the bytes become a JSON array of numbers, and the time is left out altogether when
        // the client has none.
        Json args{{"filePath", p.string()}, {"contents", b}};
        if (seen) args["expectedModifiedMs"] = *seen;
        return call("save_binary_file", args);
    };
    const Send as_raw = [&](const fs::path& p, const shell::Bytes& b, std::optional<int64_t> seen) {
        // Header names are in lower case here. The path is percent-encoded because it may hold
        // spaces and characters beyond ASCII.
        shell::Headers headers{{"filepath", tavvel_test::percent(p.string())}};
        if (seen) headers["expectedmodifiedms"] = std::to_string(*seen);
        return call("save_binary_file", shell::Payload(b), headers);
    };
    const auto out = outside_ / "o.pdf";
    write_file(out, "o");
    // Both functions have the type Send, so one loop can hold the two forms to the same
    // expectations.
    for (const auto& [label, send] : {std::pair{"numbers", as_numbers}, std::pair{"raw", as_raw}}) {
        SCOPED_TRACE(label);
        const fs::path dir = root_ / label;
        fs::create_directories(dir);
        // The two-byte letter, the spaces and the ampersand must all survive the percent encoding,
        // or the bytes would land under another name.
        const fs::path named = dir / "M\xc3\xbcller & Co.pdf";
        auto saved = send(named, bytes, std::nullopt);
        ASSERT_TRUE(saved.ok) << error_of(saved);
        EXPECT_EQ(read_file(named), std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(saved.value["modifiedMs"].is_number_integer()) << saved.value.dump();
        const int64_t written = saved.value["modifiedMs"].get<int64_t>();

        // The time the client saw: one millisecond off is refused, the right one goes through.
        EXPECT_EQ(error_of(send(named, {1}, written - 1)),
                  "This file changed on disk. Reopen it and try again.");
        EXPECT_EQ(read_file(named), std::string(bytes.begin(), bytes.end()));
        // An empty body with the right time is a valid save in both forms and cuts the file down
        // to 0 bytes.
        auto again = send(named, {}, written);
        ASSERT_TRUE(again.ok) << error_of(again);
        EXPECT_EQ(fs::file_size(named), 0u);

        // The guard's refusals and the system's words, as for the JSON form.
        EXPECT_EQ(error_of(send(out, bytes, std::nullopt)), kSaveAs);
        EXPECT_EQ(error_of(send(config_->config_path(), bytes, std::nullopt)), kSaveAs);
        const auto nowhere = send(dir / "no-folder" / "x.pdf", bytes, std::nullopt);
        EXPECT_NE(error_of(nowhere).find("No such file or directory"), std::string::npos);
    }
    EXPECT_EQ(read_file(out), "o");
    // The bytes sent begin with %PDF, so finding that text in the settings would mean a refused
    // save had still written.
    EXPECT_EQ(read_file(config_->config_path()).find("%PDF"), std::string::npos);

    // What only the raw form can get wrong is refused before anything is written.
    const std::string target = tavvel_test::percent((root_ / "raw" / "bad.pdf").string());
    struct Case {
        const char* label;
        shell::Headers headers;
        std::string want;
    };
    // The encoded path is decoded and then checked: %FF yields a byte that is not UTF-8, and %00
    // yields a NUL, at which system calls would end the path and so hit bad.pdf. The time must be
    // digits throughout, so "12x" is not read as 12, and a minus sign is refused.
    const std::vector<Case> cases = {
        {"no path header",
         {},
         "invalid args `filePath` for command `save_binary_file`: command save_binary_file "
         "missing required header filePath"},
        {"a path that is not UTF-8",
         {{"filepath", target + "%FF"}},
         "invalid args `filePath` for command `save_binary_file`: the header is not "
         "percent-encoded UTF-8"},
        {"a NUL in the path",
         {{"filepath", target + "%00x"}},
         "invalid args `filePath` for command `save_binary_file`: a path cannot contain a NUL "
         "character"},
        {"a time that is not a number",
         {{"filepath", target}, {"expectedmodifiedms", "12x"}},
         "invalid args `expectedModifiedMs` for command `save_binary_file`: the header is not a "
         "whole number of milliseconds"},
        {"a negative time",
         {{"filepath", target}, {"expectedmodifiedms", "-1"}},
         "invalid args `expectedModifiedMs` for command `save_binary_file`: the header is not a "
         "whole number of milliseconds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(call("save_binary_file", shell::Payload(bytes), c.headers)), c.want)
            << c.label;
    }
    // The folder "raw" was made by the loop above, so the file is missing because of the refusals
    // and not for want of a folder.
    EXPECT_FALSE(fs::exists(root_ / "raw" / "bad.pdf"));
}

TEST_F(FileFirst, PlainFileQuestions) {
    write_file(root_ / "f.md", "12345");
    // Existence is asked of the target, so a link that leads nowhere counts as absent.
    fs::create_symlink(root_ / "gone", root_ / "broken");
    struct Exists {
        fs::path path;
        bool exists;
    };
    const Exists exists[] = {
        {root_ / "f.md", true}, {root_, true}, {root_ / "broken", false}, {root_ / "no", false}};
    for (const auto& e : exists) {
        EXPECT_EQ(call("file_exists", {{"filePath", e.path.string()}}).value, e.exists) << e.path;
    }
    EXPECT_EQ(call("check_paths_are_directories", {{"paths", Json::array()}}).value, Json::array());
    // One answer per path, in the order sent. A path that does not exist is false and not an
    // error, so one bad entry does not spoil the list.
    EXPECT_EQ(call("check_paths_are_directories",
                   {{"paths", {(root_ / "f.md").string(), root_.string(), "/nope"}}})
                  .value,
              Json({false, true, false}));

    const auto info = call("get_file_info", {{"path", (root_ / "f.md").string()}});
    ASSERT_TRUE(info.ok);
    std::vector<std::string> keys;
    for (const auto& [k, _] : info.value.items()) keys.push_back(k);
    // The order is part of the check and is not alphabetical, so the keys must be written in this
    // sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size", "modifiedAt", "isIndexed"}));
    EXPECT_EQ(info.value["name"], "f.md");
    EXPECT_EQ(info.value["size"], 5);
    EXPECT_EQ(info.value["isIndexed"], false);
    // The root folder has no last path component to use as a name, so a fixed word takes its
    // place.
    EXPECT_EQ(call("get_file_info", {{"path", "/"}}).value["name"], "unknown");
    EXPECT_EQ(error_of(call("get_file_info", {{"path", (root_ / "no").string()}})),
              "No such file or directory");

    const auto ext = call("get_supported_extensions", Json::object()).value;
    const auto all = ext["all"].get<std::vector<std::string>>();
    // The size is spelled out, so adding or removing an extension in the program means changing
    // this number too.
    EXPECT_EQ(all.size(), 44u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Looks at neighbours alone, which finds every duplicate because the list was shown to be
    // sorted just before.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(ext["prose"], Json({"md", "markdown", "txt"}));
    EXPECT_EQ(ext["import"], Json({"pdf", "docx", "doc", "html", "htm", "rtf", "odt"}));
}

TEST_F(FileFirst, CandidateIdShapes) {
    struct Case {
        std::string candidate;
        bool accepted;
    };
    // The rule these cases draw: 1 to 64 characters, counted as characters and not bytes,
    // beginning with a letter or digit of any script, followed by letters, digits, underscores,
    // hyphens or dots. That is why "x_-." passes and "_-." does not.
    const Case cases[] = {
        {"-leading", false},
        {"...", false},
        {"has space", false},
        {"a/b", false},
        {"", false},
        {std::string(65, 'a'), false},
        {"doc_0123456789ab", true},
        {"x", true},
        {"v1.2", true},
        {std::string(64, 'a'), true},
        {"zażółć", true},
        {std::string(32, 'a') + std::string(32 * 1, 'a'), true},
        {"\xC5\x82" + std::string(63, 'a'), true},   // 64 characters, 65 bytes
        {"\xC5\x82" + std::string(64, 'a'), false},  // 65 characters
        {"_-.", false},
        {"x_-.", true},
        {"\xD9\xA3", true},        // ARABIC-INDIC DIGIT THREE
        {"a\xE2\x80\x8B", false},  // zero-width space
    };
    for (const auto& c : cases) {
        // Called directly, without a file or a command, so nothing but the shape of the id can
        // decide the result.
        const auto s = commands::file_first::validate_candidate_id(c.candidate);
        EXPECT_EQ(static_cast<bool>(s), c.accepted) << c.candidate;
        if (!s) {
            EXPECT_EQ(s.error().message(), "Document id has an unexpected shape");
        }
    }
}

TEST_F(FileFirst, PeekCommitAndGetTheDocumentId) {
    const auto with_id = root_ / "with.md";
    write_file(with_id, "---\nid: contract-2024\n---\nText\n");
    auto peek = call("peek_or_generate_document_id", {{"filePath", with_id.string()}});
    // The value ephemeral is false because the id stands in the file. It is true below whenever
    // the id is a proposal that the file does not hold yet.
    EXPECT_EQ(peek.value, Json({{"id", "contract-2024"}, {"ephemeral", false}}));
    const std::string before = read_file(with_id);
    auto same = call("commit_document_id",
                     {{"filePath", with_id.string()}, {"candidateId", "contract-2024"}});
    EXPECT_EQ(same.value, Json({{"id", "contract-2024"}, {"diskIdChanged", false}}));
    EXPECT_EQ(read_file(with_id), before);

    // No id, with a row: the row's id is proposed; committing it writes it.
    const auto rowed = root_ / "rowed.md";
    write_file(rowed, "Body only.\n");
    index_row("doc_aaaaaaaaaaaa", rowed);
    peek = call("peek_or_generate_document_id", {{"filePath", rowed.string()}});
    EXPECT_EQ(peek.value, Json({{"id", "doc_aaaaaaaaaaaa"}, {"ephemeral", true}}));
    auto commit = call("commit_document_id",
                       {{"filePath", rowed.string()}, {"candidateId", "doc_aaaaaaaaaaaa"}});
    // The file was written, yet diskIdChanged is false: the flag does not report a write. It says
    // that the file already held an id other than the candidate.
    EXPECT_EQ(commit.value, Json({{"id", "doc_aaaaaaaaaaaa"}, {"diskIdChanged", false}}));
    EXPECT_EQ(filesystem::frontmatter::read_frontmatter_id(rowed), "doc_aaaaaaaaaaaa");

    // No id, no row: a fresh id each time, nothing written.
    const auto bare = root_ / "bare.md";
    write_file(bare, "Body.\n");
    const auto p1 = call("peek_or_generate_document_id", {{"filePath", bare.string()}}).value;
    const auto p2 = call("peek_or_generate_document_id", {{"filePath", bare.string()}}).value;
    EXPECT_TRUE(filesystem::frontmatter::is_remintable_id(p1["id"].get<std::string>()));
    // Two peeks give two ids because a proposal is not kept anywhere. A caller has to hold on to
    // the one it received and commit that.
    EXPECT_NE(p1["id"], p2["id"]);
    EXPECT_EQ(p1["ephemeral"], true);
    EXPECT_EQ(read_file(bare), "Body.\n");

    // Another kind of file: proposed, then refused by the front-matter writer.
    const auto pdf = root_ / "scan.pdf";
    write_file(pdf, "%PDF");
    EXPECT_EQ(call("peek_or_generate_document_id", {{"filePath", pdf.string()}}).value["ephemeral"],
              true);
    auto refused = call("commit_document_id", {{"filePath", pdf.string()}, {"candidateId", "x1"}});
    // A search for the text at position 0 tests that the message begins with it; the end, which
    // depends on the file, is left open.
    EXPECT_EQ(error_of(refused).rfind("Document id helpers refuse non-markdown file: ", 0), 0u);

    // Missing files.
    const auto gone = root_ / "gone.md";
    EXPECT_EQ(error_of(call("peek_or_generate_document_id", {{"filePath", gone.string()}})),
              "File does not exist: gone.md");
    EXPECT_EQ(
        error_of(call("commit_document_id", {{"filePath", gone.string()}, {"candidateId", "x"}})),
        "File does not exist: gone.md");
    // The shape is checked before the disk: "-x" for a missing file gives the shape error, while
    // "x" for the same file reports that it does not exist.
    EXPECT_EQ(
        error_of(call("commit_document_id", {{"filePath", gone.string()}, {"candidateId", "-x"}})),
        "Document id has an unexpected shape");
}

TEST_F(FileFirst, ACommitThatMeetsAnIdOfTheFileItselfRekeysTheIndex) {
    const auto p = root_ / "a.md";
    write_file(p, "---\nid: own-id\n---\nText\n");
    // The index knows the file under one id while its front matter holds another, as after an edit
    // made outside the program.
    index_row("doc_cccccccccccc", p);
    auto r =
        call("commit_document_id", {{"filePath", p.string()}, {"candidateId", "doc_cccccccccccc"}});
    // The id in the file wins over the candidate. The caller gets own-id back and must go on with
    // it, and the row is moved to the same id.
    EXPECT_EQ(r.value, Json({{"id", "own-id"}, {"diskIdChanged", true}}));
    EXPECT_EQ(index_id(p.string()), "own-id");

    // The same situation with a re-key that fails: logged, the answer stands.
    const auto q = root_ / "b.md";
    write_file(q, "---\nid: other-own\n---\n");
    index_row("doc_dddddddddddd", q);
    // The trigger aborts updates of the id column and leaves reads alone, so the commit can still
    // look things up and fails just at the re-key.
    auto fail = db_->with_conn([](const Connection& c) {
        return c.execute_batch(
            "CREATE TRIGGER no_rekey BEFORE UPDATE OF id ON document_index BEGIN SELECT "
            "RAISE(ABORT, 'blocked'); END;");
    });
    ASSERT_TRUE(fail);
    // Must exist before the call, since it has to be listening when the message is logged.
    log::Capture log;
    r = call("commit_document_id", {{"filePath", q.string()}, {"candidateId", "doc_dddddddddddd"}});
    EXPECT_EQ(r.value, Json({{"id", "other-own"}, {"diskIdChanged", true}}));
    EXPECT_TRUE(log.contains("identity reconcile failed for " + q.string() + ": "));
    // The row keeps its old id after the failed re-key, so index and file disagree at this point
    // although the caller got the file's id.
    EXPECT_EQ(index_id(q.string()), "doc_dddddddddddd");
}

TEST_F(FileFirst, GetDocumentIdAndPath) {
    const auto gone = root_ / "deleted.md";
    // There is a row but no file: the index alone is enough to answer for a deleted document.
    index_row("doc_eeeeeeeeeeee", gone);
    EXPECT_EQ(call("get_document_id", {{"filePath", gone.string()}}).value, "doc_eeeeeeeeeeee");
    EXPECT_EQ(error_of(call("get_document_id", {{"filePath", (root_ / "never.md").string()}})),
              "Cannot resolve document_id: file does not exist and is not indexed (never.md)");

    const auto out = outside_ / "o.md";
    write_file(out, "no id\n");
    // Asking for an id can write one into a file that has none, so the request passes the write
    // guard and is refused outside the workspace.
    EXPECT_EQ(error_of(call("get_document_id", {{"filePath", out.string()}})), kSaveAs);
    EXPECT_EQ(read_file(out), "no id\n");
    const auto in = root_ / "in.md";
    write_file(in, "no id\n");
    const auto minted = call("get_document_id", {{"filePath", in.string()}}).value;
    EXPECT_EQ(filesystem::frontmatter::read_frontmatter_id(in), minted.get<std::string>());
    // The new id is in the front matter but no row was added; indexing the file is not part of
    // this command.
    EXPECT_EQ(index_id(in.string()), std::nullopt);

    EXPECT_EQ(call("get_document_path", {{"documentId", "doc_eeeeeeeeeeee"}}).value, gone.string());
    EXPECT_TRUE(call("get_document_path", {{"documentId", "unknown"}}).value.is_null());
    // Paths are matched as sent.
    EXPECT_EQ(error_of(call("get_document_id", {{"filePath", gone.string() + "/"}})),
              "Cannot resolve document_id: file does not exist and is not indexed (deleted.md)");

    // A database failure is an error, never "not indexed".
    ASSERT_TRUE(db_->with_conn([](const Connection& c) {
        // With the table renamed, queries on document_index fail while the connection stays open.
        // This gives a real database error in place of an empty result.
        return c.execute_batch("ALTER TABLE document_index RENAME TO away");
    }));
    EXPECT_FALSE(call("get_document_id", {{"filePath", gone.string()}}).ok);
    EXPECT_FALSE(call("get_document_path", {{"documentId", "x"}}).ok);
    // This file has no id of its own, so the peek has to ask the index and cannot pass over the
    // error by proposing a fresh id.
    EXPECT_FALSE(call("peek_or_generate_document_id", {{"filePath", out.string()}}).ok);
}

}  // namespace

// What a read or an id write works on is the file it opened, judged by its identity: another
// name of a private file (a hard link) is that file, and a pipe or device is refused at once.
TEST_F(FileFirst, TheOpenedFileIsJudgedNotItsName) {
    // The content is known, so the final comparison can show that no call wrote through the hard
    // link into the private file.
    write_file(user_config_ / "secrets.db", "SECRET");
    const std::string settings = read_file(config_->config_path());
    fs::create_hard_link(user_config_ / "secrets.db", root_ / "keys.md");
    fs::create_hard_link(config_->config_path(), root_ / "settings.md");
    ::mkfifo((root_ / "pipe.md").c_str(), 0600);
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {root_ / "keys.md", kPrivate},
        {root_ / "settings.md", kPrivate},
        {root_ / "pipe.md", "Not a regular file."},
        {root_ / "zero.md", "Not a regular file."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(read(c.path)), c.error) << c.path;
        // For a file without an id this command would write one, so it must meet the same refusal
        // as a read, or an id could end up inside a private file.
        const auto id = call("get_document_id", {{"filePath", c.path.string()}});
        EXPECT_FALSE(id.ok) << c.path;
        // Compared by path and not by message, because the pipe shares the device's error text but
        // lies inside the root and does reach that check.
        if (c.path != root_ / "zero.md") {
            // The device lies outside the root, so the guard refuses it first.
            EXPECT_NE(error_of(id).find(c.error), std::string::npos) << c.path << error_of(id);
        }
        const auto commit =
            call("commit_document_id", {{"filePath", c.path.string()}, {"candidateId", "abc"}});
        EXPECT_FALSE(commit.ok) << c.path;
        if (c.error == kPrivate) {
            // The link lies in the workspace, so its place is admitted and the private message
            // comes from the identity of the file, not from its path.
            EXPECT_EQ(error_of(save(c.path, "over")), kPrivate) << c.path;
        }
    }
    EXPECT_EQ(read_file(user_config_ / "secrets.db"), "SECRET");
    EXPECT_EQ(read_file(config_->config_path()), settings);
}

// The database file is opened only when it is a regular file: a pipe planted at its name is
// refused with a sentence, never waited on.
TEST_F(FileFirst, APipeAtTheDatabaseNameIsRefusedAtOpen) {
    // A folder of its own keeps the pipe apart from the database the fixture already has open.
    const fs::path at = base_ / "planted" / "tavvel.db";
    fs::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    // Opening a pipe for reading can wait until a writer appears, and there is none here. The type
    // has to be checked without such a wait, or the test would hang at this call.
    const auto opened = Database::open(at);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("is not a regular file"), std::string::npos)
        << opened.error().message();
}
