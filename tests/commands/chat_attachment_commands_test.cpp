// Chat attachments through the headless bridge on a real data folder: content addressing,
// the refreshed time of a repeated upload, the id rules, what the collection by id and the
// sweep remove (ages set with `touch -d`), and special files named like an attachment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "services/chat_history/attachment_store.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/image_bytes.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = tavvel_lib::services::chat_attachments;
using namespace tavvel_lib;
using tavvel_test::image_bytes;
using tavvel_test::read_file;
using tavvel_test::write_file;

// These tests drive the save, read and collect commands of an in-process HeadlessApp, and some
// also call the chat_attachments functions directly on the same data folder. An attachment's id is
// the SHA-256 hex digest of its bytes, so a test can work out the stored path with id_of and file
// without asking the app. Files are then aged or planted behind the app's back, and rows are added
// to chat_messages, to steer what a later command finds. The database must be open and managed by
// the app before a collection runs, which SetUp sees to for each test.
shell::Bytes bytes_of(const std::string& text) { return shell::Bytes(text.begin(), text.end()); }

std::string id_of(const std::string& text) { return util::sha256_hex(text); }

// Sets the entry's modification time the way a user would, with touch (links not followed).
void touch_ago(const fs::path& path, const std::string& when) {
    // The age is passed as one argument, so phrases with spaces such as "3 hours ago" reach touch
    // whole. A failed ASSERT leaves only this helper and the calling test goes on, so a later age
    // check may fail as a consequence.
    auto r = tavvel_test::run_process("/usr/bin/touch", {"-h", "-d", when, path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The error text of a lookup, or "succeeded".
template <class T>
std::string error_of(const Result<T>& r) {
    // A lookup that wrongly succeeds yields a text that matches no expected error, so the
    // comparison fails with a readable message instead of reading an error that is not there.
    return r ? std::string("succeeded") : r.error().message();
}

// An answer's text, or its JSON form when it is not a string.
std::string text_of(const Json& value) {
    // Calling get<std::string> on a JSON value that is not a string throws, so other values are
    // dumped and the test reports a mismatch instead of ending in an exception.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Uses lstat, so a link would report its own time, in step with touch -h. The check is an EXPECT
// because ASSERT cannot be used in a function that returns a value; on failure the zeroed struct
// gives time 0.
struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// GoogleTest builds a new fixture object for every test, so no attachment, row or file age carries
// over from one test to the next.
class ChatAttachmentCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        // The app comes first because the data folder is taken from its resolved folders. The
        // folder is then ensured before the database is opened. A failed ASSERT in SetUp makes
        // GoogleTest skip the test body, so no test runs with a null db_.
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path()),
                                                    tavvel_test::program_dispatch());
        app_data_ = app_->app().folders().app_data;
        filesystem::TavvelConfig config(app_data_);
        ASSERT_TRUE(config.ensure_app_data());
        auto db = database::Database::open(config.db_path());
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
        // The app and the fixture share one database, so rows written through db_ are the ones the
        // collection command looks up.
        app_->app().manage<database::Database>(db_);
    }

    fs::path folder() const { return app_data_ / "chat-attachments"; }
    fs::path file(const std::string& id, const std::string& ext) const {
        return folder() / (id + "." + ext);
    }

    // Sends the body as raw bytes, with the type in a request header rather than in JSON
    // arguments. The reply is returned unchecked so that tests can also look at refusals.
    shell::Response save(const std::string& body, const std::string& mime) {
        return app_->invoke("save_chat_attachment", bytes_of(body), {{"x-attachment-mime", mime}});
    }
    // For tests that need a stored file as their starting point. A failed save is recorded here
    // and gives an empty id, so the caller still runs on.
    std::string saved_id(const std::string& body, const std::string& mime) {
        auto r = save(body, mime);
        EXPECT_TRUE(r.ok) << r.value;
        return r.ok ? r.value.at("id").get<std::string>() : std::string();
    }
    shell::Response read(const std::string& id, const std::string& mime) {
        return app_->invoke("read_chat_attachment", Json{{"id", id}, {"mime", mime}});
    }
    // An empty vector still sends the key with an empty list, which asks for the sweep of the
    // whole folder. Leaving the key out is an argument error instead.
    shell::Response gc(const std::vector<std::string>& ids) {
        return app_->invoke("gc_chat_attachments", Json{{"ids", ids}});
    }
    // A failed collection returns 0, which could pass for "nothing removed", so the EXPECT on the
    // reply is what keeps such a failure from going unnoticed.
    uint32_t removed(const std::vector<std::string>& ids) {
        auto r = gc(ids);
        EXPECT_TRUE(r.ok) << r.value;
        return r.ok ? r.value.get<uint32_t>() : 0;
    }
    // A history row whose attachments column holds `value` as it is.
    void history_row(const std::string& row_id, const std::string& value) {
        // The value is bound as a parameter, so quotes and broken JSON reach the column unchanged.
        // A test can therefore store text that does not parse.
        auto st = db_->with_conn([&](const database::Connection& conn) {
            return conn.execute(
                "INSERT INTO chat_messages (id, document_id, attachments) VALUES (?1, 'doc', ?2)",
                row_id, value);
        });
        ASSERT_TRUE(st) << st.error().message();
    }

    // Members are destroyed in reverse order of declaration. With the folder declared first, the
    // database handle and the app are gone before the folder object is.
    tavvel_test::TempDir dir_{"tavvel-attach"};
    std::unique_ptr<shell::HeadlessApp> app_;
    fs::path app_data_;
    std::shared_ptr<database::Database> db_;
};

TEST_F(ChatAttachmentCommands, TheSameBytesTwiceKeepOneFileWithAFresherTime) {
    const std::string body = image_bytes("image/png", "same picture");
    auto first = save(body, "image/png");
    ASSERT_TRUE(first.ok) << first.value;
    // Comparing the dumped text pins the whole reply, so an extra or missing field fails as well
    // as a wrong value.
    EXPECT_EQ(first.value.dump(),
              Json({{"id", id_of(body)}, {"mime", "image/png"}, {"byteSize", body.size()}}).dump());
    const fs::path path = file(id_of(body), "png");
    // Ages the file so that a refreshed time can be told from the original one without waiting.
    touch_ago(path, "3 hours ago");
    const auto before = mtime_of(path);

    auto second = save(body, "image/png");
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value, first.value);
    // A refreshed file is about 10800 seconds newer than the aged one, so asking for more than
    // 3600 leaves a wide margin. The refresh matters because collection by id spares files changed
    // within the last minute, which protects a picture that has just been uploaded again.
    EXPECT_GT(mtime_of(path).tv_sec, before.tv_sec + 3600);
    EXPECT_EQ(read_file(path), body);
    std::vector<std::string> names;
    // Lists the whole folder, so a second copy or a temporary file left behind by either save
    // would fail the comparison.
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{id_of(body) + ".png"});
}

// The type an upload is stored and sent under is the one its bytes are: a text labelled a
// picture, one image type labelled another, or a signature whose header does not decode is
// refused, and nothing is stored.
TEST_F(ChatAttachmentCommands, BytesThatAreNotTheImageTheirTypeNamesAreRefused) {
    const std::string not_an_image = "Attachment is not a PNG, JPEG, WebP or GIF image";
    const std::string png = image_bytes("image/png");
    std::string zero_width = png;
    // A PNG starts with an 8-byte signature, a 4-byte chunk length and the 4-byte chunk type, so
    // the big-endian width fills bytes 16 to 19. Clearing byte 19 makes the width zero only while
    // bytes 16 to 18 are zero, that is, for a test picture narrower than 256 pixels.
    zero_width[19] = '\0';  // the last byte of the width
    std::string bad_depth = png;
    // The height fills bytes 20 to 23, which puts the bit depth at byte 24.
    bad_depth[24] = '\x03';  // 3 bits per sample is no depth of a true-colour picture
    // A start-of-image marker followed directly by a start-of-scan marker. The frame header that
    // would give the picture's size never comes.
    std::string jpeg_without_frame = "\xff\xd8\xff\xda";
    // The cases fall into two groups with different errors. Bytes that are no readable image get
    // the general message, while a complete image under another listed type gets one naming the
    // detected type first and the sent type second. The GIF is cut at 9 bytes: 6 of signature, 2
    // of width and only 1 of the 2 bytes of height.
    const struct {
        const char* name;
        std::string body, mime, error;
    } cases[] = {
        {"text as a picture", "just some words, not a picture", "image/png", not_an_image},
        {"a signature alone", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png",
         not_an_image},
        {"a picture without width", zero_width, "image/png", not_an_image},
        {"a depth its colour type lacks", bad_depth, "image/png", not_an_image},
        {"a JPEG scan before any frame", jpeg_without_frame, "image/jpeg", not_an_image},
        {"a cut GIF header", image_bytes("image/gif").substr(0, 9), "image/gif", not_an_image},
        {"RIFF that is no WebP", "RIFF\x40\0\0\0WAVEfmt " + std::string(20, 'x'), "image/webp",
         not_an_image},
        {"JPEG sent as PNG", image_bytes("image/jpeg"), "image/png",
         "Attachment is image/jpeg, not the image/png it was sent as"},
        {"GIF sent as WebP", image_bytes("image/gif"), "image/webp",
         "Attachment is image/gif, not the image/webp it was sent as"},
        {"PNG sent as JPEG", png, "image/jpeg",
         "Attachment is image/png, not the image/jpeg it was sent as"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = save(c.body, c.mime);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(text_of(r.value), c.error);
    }
    // An unlisted type is still named as such, before the bytes are looked at.
    EXPECT_EQ(text_of(save("words", "text/plain").value),
              "Unsupported attachment type: text/plain");
    // A refusal may come before or after the folder is created, so both outcomes are accepted. The
    // existence test must stand first, because fs::is_empty throws for a missing path.
    EXPECT_TRUE(!fs::exists(folder()) || fs::is_empty(folder()));

    // A file stored under a type its bytes are not is never handed out as that type.
    const std::string words = "words stored as a picture";
    // The refused uploads may have left no folder, so it is made ready here before a file is
    // written into it directly.
    ASSERT_TRUE(ca::attachments_dir(app_data_));
    write_file(file(id_of(words), "png"), words);
    // The file's name is the true digest of its content, so a mismatch between id and bytes cannot
    // explain the refusal. It comes from looking at the bytes again on reading, both through the
    // command and through the direct call.
    EXPECT_EQ(read(id_of(words), "image/png").value, not_an_image);
    EXPECT_EQ(error_of(ca::read_attachment_bytes(app_data_, id_of(words), "image/png")),
              not_an_image);
}

// The extension is not always the second half of the type: image/jpeg is stored as jpg. Each
// picture carries its own text, so the four bodies have different ids.
TEST_F(ChatAttachmentCommands, EveryListedTypeIsStoredUnderItsExtension) {
    const struct {
        std::string mime, ext;
    } cases[] = {
        {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/webp", "webp"}, {"image/gif", "gif"}};
    for (const auto& c : cases) {
        const std::string body = image_bytes(c.mime, "picture as " + c.mime);
        auto r = save(body, c.mime);
        ASSERT_TRUE(r.ok) << c.mime << ": " << r.value;
        EXPECT_EQ(r.value.at("mime"), c.mime);
        EXPECT_EQ(read_file(file(id_of(body), c.ext)), body) << c.mime;
        auto back = read(id_of(body), c.mime);
        // The reply's raw part is dereferenced on the next line, so this has to be an ASSERT that
        // stops the test when it is absent.
        ASSERT_TRUE(back.ok && back.raw) << c.mime << ": " << back.value;
        EXPECT_EQ(*back.raw, bytes_of(body)) << c.mime;
    }
}

TEST_F(ChatAttachmentCommands, ReadsRefuseBadIdsAndTypesInThatOrder) {
    // Nothing is ever stored under this id, so a request that passes both the id and the type
    // check ends at "Attachment not found".
    const std::string good = id_of("x");
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest made only of digits would be unchanged by upper-casing, and the upper-case cases
    // would then test a valid id.
    ASSERT_NE(upper, good);
    // Lengths of 63 and 65 are refused, and so is the "../" id, which is 64 characters long again
    // and so can only fail on its characters. The case with both a bad id and a bad type reports
    // the id, which shows the order of the checks. Types are matched exactly, so neither capitals
    // nor the spelling image/jpg is accepted.
    const struct {
        std::string id, mime, error;
    } cases[] = {
        {upper, "image/png", "Invalid attachment id"},
        {good.substr(1), "image/png", "Invalid attachment id"},
        {good + "0", "image/png", "Invalid attachment id"},
        {"../" + good.substr(3), "image/png", "Invalid attachment id"},
        {upper, "text/plain", "Invalid attachment id"},
        {good, "text/plain", "Unsupported attachment type: text/plain"},
        {good, "IMAGE/PNG", "Unsupported attachment type: IMAGE/PNG"},
        {good, "image/jpg", "Unsupported attachment type: image/jpg"},
        {good, "image/png", "Attachment not found"},
    };
    for (const auto& c : cases) {
        auto r = read(c.id, c.mime);
        EXPECT_FALSE(r.ok) << c.id << " " << c.mime;
        EXPECT_EQ(r.value, c.error) << c.id << " " << c.mime;
        // The size lookup and the byte lookup must give the same answers as the command, in the
        // same order, for every case.
        EXPECT_EQ(error_of(ca::attachment_size(app_data_, c.id, c.mime)), c.error);
        EXPECT_EQ(error_of(ca::read_attachment_bytes(app_data_, c.id, c.mime)), c.error);
    }
    // A missing key is refused while the arguments are decoded, so the message names the command
    // and the key and is not one of the attachment errors.
    auto missing = app_->invoke("read_chat_attachment", Json{{"id", good}});
    EXPECT_EQ(missing.value,
              "invalid args `mime` for command `read_chat_attachment`: command "
              "read_chat_attachment missing required key mime");
}

TEST_F(ChatAttachmentCommands, SpecialFilesNamedLikeAnAttachmentAreNotFound) {
    const fs::path outside = dir_.path() / "outside.png";
    write_file(outside, "a file outside the attachment folder");
    ASSERT_TRUE(ca::attachments_dir(app_data_));
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> make;
    };
    // Owns the special files until the test ends, past the lambdas that make them. The lambdas
    // capture it by reference, so it has to be declared before them.
    std::vector<std::unique_ptr<tavvel_test::SpecialFile>> keep;
    // Opening a pipe for reading can block until a writer comes, and /dev/zero never reaches an
    // end, so a lookup that simply opened and read these entries could hang. The last two cases
    // are a link whose target is an ordinary file and a folder.
    const std::vector<Case> cases = {
        {"named pipe",
         [&](const fs::path& p) {
             keep.push_back(std::make_unique<tavvel_test::SpecialFile>(
                 tavvel_test::SpecialKind::NamedPipe, p));
             return keep.back()->made();
         }},
        {"link to /dev/zero",
         [&](const fs::path& p) {
             keep.push_back(std::make_unique<tavvel_test::SpecialFile>(
                 tavvel_test::SpecialKind::EndlessDevice, p));
             return keep.back()->made();
         }},
        {"link to a file outside",
         [&](const fs::path& p) {
             std::error_code ec;
             fs::create_symlink(outside, p, ec);
             return !ec;
         }},
        {"folder", [&](const fs::path& p) { return fs::create_directory(p); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index gives each case its own body and so its own id, and no case meets an entry
        // planted by an earlier one.
        const std::string body = image_bytes("image/png", "special " + std::to_string(i));
        const std::string id = id_of(body);
        ASSERT_TRUE(cases[i].make(file(id, "png"))) << cases[i].name;

        auto r = read(id, "image/png");
        EXPECT_EQ(r.value, "Attachment not found") << cases[i].name;
        EXPECT_EQ(error_of(ca::attachment_size(app_data_, id, "image/png")), "Attachment not found")
            << cases[i].name;
        EXPECT_EQ(error_of(ca::read_attachment_bytes(app_data_, id, "image/png")),
                  "Attachment not found")
            << cases[i].name;

        // An upload under that name never writes through what stands there.
        auto saved = save(body, "image/png");
        EXPECT_FALSE(saved.ok) << cases[i].name;
        // Searching backwards from position 0 can match only at the start, so 0 means the text
        // begins with this prefix and any other text gives npos. Only the prefix is compared,
        // because the rest of the message varies with the cause.
        EXPECT_EQ(text_of(saved.value).rfind("Could not save attachment: ", 0), 0u)
            << cases[i].name << ": " << saved.value;
    }
    // The link case pointed here, so unchanged text shows that the upload did not follow the link
    // and overwrite its target.
    EXPECT_EQ(read_file(outside), "a file outside the attachment folder");
}

TEST_F(ChatAttachmentCommands, TheStorageFolderMustBeAFolderOfItsOwn) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const struct {
        std::string label;
        std::function<void()> plant;
    } cases[] = {
        {"a file under its name", [&] { write_file(folder(), "not a folder"); }},
        {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, folder()); }},
    };
    for (const auto& c : cases) {
        // Clears what the previous case planted. For a link, remove_all deletes the link itself
        // and leaves its target alone.
        fs::remove_all(folder());
        c.plant();
        const std::string body = image_bytes("image/png", c.label);
        const std::string id = id_of(body);
        // The list is evaluated from left to right and in full, so all three commands have run
        // before the first reply is checked. Even the read and the collection report the storage
        // error, since each needs the folder first.
        for (const auto& r : {save(body, "image/png"), read(id, "image/png"), gc({id})}) {
            EXPECT_FALSE(r.ok) << c.label;
            EXPECT_EQ(text_of(r.value).rfind("Could not create attachment storage: ", 0), 0u)
                << c.label << ": " << r.value;
        }
    }
    // Nothing was stored through the link, although its target is a usable folder.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // The fixture's app has a real data folder, so the case of an empty path is reached by calling
    // the functions directly. The picture and its type are valid, which leaves the path as the
    // only reason to refuse.
    const shell::Bytes body = bytes_of(image_bytes("image/png", "pixels"));
    EXPECT_EQ(error_of(ca::save_attachment("", &body, {{"x-attachment-mime", "image/png"}})),
              "Could not resolve app data directory");
    EXPECT_EQ(error_of(ca::attachment_size("", id_of("pixels"), "image/png")),
              "Could not resolve app data directory");
}

// The limit by id is one minute, tried from both sides at 50 and 70 seconds so that the time the
// test itself takes does not tip a case over. A reference protects a file at both ages tried, 2
// minutes and 30 days.
TEST_F(ChatAttachmentCommands, CollectionByIdSparesRecentAndReferencedFiles) {
    // Age of the files when collected, and whether the collection removes them.
    const struct {
        std::string age;
        bool referenced;
        uint32_t removed;
    } cases[] = {
        {"", false, 0},                // just saved
        {"30 seconds ago", false, 0},  // saved again within the minute
        {"50 seconds ago", false, 0},  // still inside the minute
        {"70 seconds ago", false, 2},  // both files of the id
        {"2 minutes ago", false, 2},   //
        {"2 minutes ago", true, 0},    // a chat message still shows it
        {"30 days ago", true, 0},      //
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter makes every body different, so a row inserted for one case cannot protect
        // the files of another.
        const std::string body = image_bytes("image/png", "collected " + std::to_string(n++));
        const std::string id = saved_id(body, "image/png");
        // A second file of the id under another extension, as one stored before uploads were
        // checked would be.
        write_file(file(id, "gif"), body);
        // With no age given, both files keep the time at which they were just written.
        if (!c.age.empty()) {
            touch_ago(file(id, "png"), c.age);
            touch_ago(file(id, "gif"), c.age);
        }
        if (c.referenced) {
            // The row names only the PNG type, yet the GIF file of the same id is expected to stay
            // too: a reference protects the id, whatever the extension.
            history_row("row-" + id, Json::array({{{"id", id}, {"mime", "image/png"}}}).dump());
        }
        // The count is of files, not ids, so one id with two stored extensions gives 2.
        EXPECT_EQ(removed({id}), c.removed) << c.age << (c.referenced ? " referenced" : "");
        EXPECT_EQ(fs::exists(file(id, "png")), c.removed == 0) << c.age;
        EXPECT_EQ(fs::exists(file(id, "gif")), c.removed == 0) << c.age;
    }
}

TEST_F(ChatAttachmentCommands, CollectionStopsAtTheFirstBadIdKeepingEarlierRemovals) {
    const std::string old = saved_id(image_bytes("image/webp", "old"), "image/webp");
    const std::string later = saved_id(image_bytes("image/webp", "later"), "image/webp");
    touch_ago(file(old, "webp"), "5 minutes ago");
    touch_ago(file(later, "webp"), "5 minutes ago");
    std::string upper = later;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Ids are handled in the order given. The first file is removed, the malformed id ends the
    // run, and the third is never reached although it is old enough and unreferenced.
    auto r = gc({old, upper, later});
    EXPECT_FALSE(r.ok);
    // The reply is just the error, so the caller is not told that a file was already removed.
    EXPECT_EQ(r.value, "Invalid attachment id");
    EXPECT_FALSE(fs::exists(file(old, "webp")));
    EXPECT_TRUE(fs::exists(file(later, "webp")));

    // Leaving out the list is not taken as an empty one. Otherwise a call without ids would start
    // the sweep.
    auto no_ids = app_->invoke("gc_chat_attachments", Json::object());
    EXPECT_EQ(no_ids.value,
              "invalid args `ids` for command `gc_chat_attachments`: command "
              "gc_chat_attachments missing required key ids");
}

TEST_F(ChatAttachmentCommands, TheSweepTakesOnlyUnreferencedAttachmentsAWeekOld) {
    const std::string kept_ref = id_of("referenced"), fresh = id_of("six days"),
                      edge = id_of("almost a week"), old = id_of("eight days"),
                      week = id_of("a week and a minute"), by_bad_row = id_of("bad row");
    std::string upper = id_of("upper");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The limit is seven days: a minute past it is removed, an hour short of it stays. A name
    // counts only if its stem is a lower-case id, so the stem of the .tmp file, which still ends
    // in .png, does not qualify. An entry old enough by its time is also kept if a valid row
    // refers to its id.
    const struct {
        std::string name, age;
        bool removed;
    } cases[] = {
        {old + ".png", "8 days ago", true},
        {old + ".jpg", "8 days ago", true},
        {week + ".gif", "-7 days -1 minute", true},
        {by_bad_row + ".png", "30 days ago", true},
        {edge + ".png", "-6 days -23 hours", false},
        {fresh + ".webp", "6 days ago", false},
        {kept_ref + ".png", "90 days ago", false},
        {old + ".png.tmp", "30 days ago", false},  // a leftover temporary file
        {upper + ".png", "30 days ago", false},
        {"picture.png", "30 days ago", false},
        {old, "30 days ago", true},  // no extension: the stem is the whole name
    };
    for (const auto& c : cases) {
        // These contents are neither images nor do they hash to their names, yet some of the files
        // must go. The sweep therefore decides by name, age and references, not by content.
        write_file(folder() / c.name, "bytes of " + c.name);
        touch_ago(folder() / c.name, c.age);
    }
    // The usable reference shares its list with an object whose id is a number and with a bare
    // string. Those must be passed over without losing the reference beside them.
    history_row("good", Json::array({{{"id", kept_ref}}, {{"id", 7}}, "text"}).dump());
    // The text breaks off before its closing brackets, and the next row is an object instead of a
    // list. Both contain the id of by_bad_row, whose file must still go, so neither counts as a
    // reference and neither makes the sweep fail.
    history_row("not-json", "[{\"id\": \"" + by_bad_row + "\"");
    history_row("not-a-list", "{\"id\": \"" + by_bad_row + "\"}");
    history_row("empty", "");

    uint32_t expected = 0;
    for (const auto& c : cases) expected += c.removed ? 1 : 0;
    // Five of the eleven files are due for removal. The loop that follows checks that they are the
    // right five, which the count alone would not show.
    EXPECT_EQ(removed({}), expected);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder() / c.name), !c.removed) << c.name << " " << c.age;
    }
}

TEST_F(ChatAttachmentCommands, TheReferenceQueryFailureIsReported) {
    // Dropping the table makes the reference query fail. The sweep has to report that, because
    // treating a failed query as "no references" would remove pictures that messages still show.
    auto st = db_->with_conn(
        [](const database::Connection& conn) { return conn.execute("DROP TABLE chat_messages"); });
    ASSERT_TRUE(st) << st.error().message();
    auto r = gc({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(text_of(r.value).rfind("Attachment GC query failed: ", 0), 0u) << r.value;
}

TEST(ChatAttachmentReference, ReadsTheFieldsAChatMessageCarries) {
    // The id and the type are required, while width, height and name may be absent, and a null
    // height reads as absent. 4294967295 is the largest uint32_t value; one more is refused
    // instead of wrapping to 0, as is -1. An unknown key is ignored, but a repeated id is refused.
    const struct {
        std::string json;
        bool ok;
        std::optional<uint32_t> width, height;
        std::optional<std::string> name;
    } cases[] = {
        {R"({"id":"I","mime":"image/png"})", true, {}, {}, {}},
        {R"({"id":"I","mime":"image/png","width":640,"height":null,"name":"a.png"})",
         true,
         640,
         {},
         "a.png"},
        {R"({"id":"I","mime":"image/png","width":4294967295,"extra":[1]})",
         true,
         4294967295u,
         {},
         {}},
        {R"({"id":"I","mime":"image/png","width":4294967296})", false, {}, {}, {}},
        {R"({"id":"I","mime":"image/png","height":-1})", false, {}, {}, {}},
        {R"({"id":"I","mime":"image/png","name":3})", false, {}, {}, {}},
        {R"({"mime":"image/png"})", false, {}, {}, {}},
        {R"({"id":"I"})", false, {}, {}, {}},
        {R"({"id":"I","mime":"image/png","id":"J"})", false, {}, {}, {}},
        {R"(["I","image/png"])", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto json = util::json::parse_strict(c.json);
        // A parse error is turned into a failed result of the same type, so text refused by the
        // parser and values refused by the reader both end at the one has_value check below.
        auto meta = json ? util::json::read<ca::AttachmentMetaIn>(*json)
                         : Result<ca::AttachmentMetaIn>(fail(json.error().message()));
        // Being an ASSERT, this keeps the field checks below from dereferencing a result that
        // holds an error.
        ASSERT_EQ(meta.has_value(), c.ok) << c.json;
        if (!c.ok) continue;
        EXPECT_EQ(meta->id, "I");
        EXPECT_EQ(meta->mime, "image/png");
        EXPECT_EQ(meta->width, c.width) << c.json;
        EXPECT_EQ(meta->height, c.height) << c.json;
        EXPECT_EQ(meta->name, c.name) << c.json;
    }
}

}  // namespace
