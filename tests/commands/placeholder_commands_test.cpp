// The placeholder commands end to end through the headless bridge: the worked examples as
// exact JSON and text, the blocking pool for long texts and its failure, and
// generate_filled_document over real folders with every refusal in its order.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/placeholders.hpp"
#include "filesystem/config.hpp"
#include "filesystem/user_config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using filesystem::write_guard::WriteGuard;
using tavvel_test::read_file;
using tavvel_test::write_file;

// Calls the four placeholder commands by name and checks both the reply and what is left on disk.
// The fixture keeps three temporary folders: the workspace root, a home for settings and the
// gesture registry, and a folder outside every root. Tests go through call(), or generate() for
// the command that writes a file, and both end in the app's invoke; only the race test uses
// invoke_async directly. The write guard is shared by the fixture and the app, so a test can widen
// what is writable or read the grants afterwards.
constexpr const char* kSaveAs =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";

// The accented letter takes two bytes in UTF-8, so the first marker starts at 6 and not 5, which
// shows that offsets count bytes. The [AMOUNT] between the ~~~ lines is code and must be neither
// found nor filled.
const std::string kExample =
    "Caf\xc3\xa9 {{CLIENT_NAME}} owes [AMOUNT:money].\n"
    "~~~\n"
    "[AMOUNT]\n"
    "~~~\n"
    "Pay [AMOUNT] by {{DUE:date}} to [CLIENT_NAME:text].\n";

// Sorted because a directory iterator gives no fixed order. Lists one level only, and a symlink
// appears under its own name.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The folders are declared before the app and so outlive it: members are destroyed in reverse
// order, which lets the app go before its files are removed.
class PlaceholderCommands : public ::testing::Test {
  protected:
    PlaceholderCommands()
        : root_("tavvel-ph"), home_("tavvel-ph-home"), outside_("tavvel-ph-out") {}
    void SetUp() override {
        log::set_quiet(true);
        config_ = std::make_shared<filesystem::TavvelConfig>(home_.path() / "data");
        ASSERT_TRUE(config_->ensure_app_data());
        filesystem::UserConfig c;
        // Makes the root the only configured workspace, so a folder elsewhere is refused unless a
        // test allows it through the guard.
        c.workspaces.roots = {{root().string(), true}};
        ASSERT_TRUE(config_->save_user_config(c));
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(home_.path() / "app"),
                                                    tavvel_test::program_dispatch());
        // Backed by a file, so that a test can read from disk which paths were granted.
        guard_ = WriteGuard::with_gesture_registry(registry_file());
        app_->app().manage<WriteGuard>(guard_);
        app_->app().manage<filesystem::TavvelConfig>(config_);
    }
    // Canonical because the tests compare it as text with the createdPath reply and with the
    // registry entries.
    fs::path root() const { return fs::canonical(root_.path()); }
    fs::path registry_file() const { return home_.path() / "data" / "gesture-opens.json"; }
    shell::Response call(const std::string& name, const Json& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return app_->invoke(name, args, {}, limit);
    }
    shell::Response generate(const std::string& source, const Json& values, const std::string& dir,
                             const std::string& name) {
        return call(
            "generate_filled_document",
            {{"sourceText", source}, {"values", values}, {"directory", dir}, {"filename", name}});
    }
    // The pool's task for a long text fails with this text.
    void break_the_pool() {
        // Nothing here removes the hook again, so a test must do its successful long calls before
        // this one.
        auto hooks = std::make_shared<commands::placeholders::PlaceholderPoolHooks>();
        // The exception's text comes back in the reply after "join failed: ".
        hooks->before_work = [] { throw std::runtime_error("injected failure"); };
        app_->app().manage<commands::placeholders::PlaceholderPoolHooks>(hooks);
    }

    tavvel_test::TempDir root_, home_, outside_;
    std::shared_ptr<filesystem::TavvelConfig> config_;
    std::shared_ptr<WriteGuard> guard_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(PlaceholderCommands, AreInTheCommandTableAsAsynchronousExportCommands) {
    for (const char* name : {"has_placeholders", "extract_placeholders", "apply_placeholders",
                             "generate_filled_document"}) {
        const auto* entry = tavvel_test::program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Export) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// Comparing the dumped text also fixes the order of keys and of names: names come in order of
// first appearance.
TEST_F(PlaceholderCommands, WorkedExampleAsExactJson) {
    // The end offset is exclusive: {{CLIENT_NAME}} is 15 bytes long and runs from 6 to 21.
    // Occurrences of both formats gather under one name, and the type may come from either of
    // them: CLIENT_NAME has it on its second marker, AMOUNT on its first.
    const std::string want =
        R"([{"name":"CLIENT_NAME","placeholderType":"text","occurrences":[)"
        R"({"format":"handlebars","start":6,"end":21},{"format":"bracket","start":92,"end":110}]},)"
        R"({"name":"AMOUNT","placeholderType":"money","occurrences":[)"
        R"({"format":"bracket","start":27,"end":41},{"format":"bracket","start":64,"end":72}]},)"
        R"({"name":"DUE","placeholderType":"date","occurrences":[)"
        R"({"format":"handlebars","start":76,"end":88}]}])";
    auto r = call("extract_placeholders", {{"text", kExample}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.dump(), want);

    auto has = call("has_placeholders", {{"text", kExample}});
    ASSERT_TRUE(has.ok);
    EXPECT_EQ(has.value, Json(true));
    // One marker in inline code and one in a fence, so there is nothing to fill.
    auto none = call("has_placeholders", {{"text", "`[A]`\n\n```\n{{B}}\n```\n"}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value, Json(false));
    // Empty text is valid input and gives an empty list, not an error.
    auto empty = call("extract_placeholders", {{"text", ""}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), "[]");

    // DUE gets no value, so its marker stays in the text, type included.
    auto applied =
        call("apply_placeholders",
             {{"text", kExample}, {"values", {{"CLIENT_NAME", "Acme"}, {"AMOUNT", "100 EUR"}}}});
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(
        applied.value,
        Json("Caf\xc3\xa9 Acme owes 100 EUR.\n~~~\n[AMOUNT]\n~~~\nPay 100 EUR by {{DUE:date}} "
             "to Acme.\n"));
}

// Unlike generate_filled_document, this command leaves the id line in place and puts a value's
// line break into the front matter unchanged.
TEST_F(PlaceholderCommands, ApplyKeepsIdentityKeysAndLineBreaks) {
    const std::string text = "---\nid: doc_aaaaaaaaaaaa\ntitle: [T]\n---\n[T]\n";
    auto r = call("apply_placeholders", {{"text", text}, {"values", {{"T", "a\nb"}}}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json("---\nid: doc_aaaaaaaaaaaa\ntitle: a\nb\n---\na\nb\n"));
    // Values must be strings; a number is refused, not converted.
    auto bad = call("apply_placeholders", {{"text", text}, {"values", {{"T", 1}}}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(PlaceholderCommands, LongTextsGoThroughTheBlockingPool) {
    // Just past the direct limit, with placeholders at both ends and one in code.
    std::string text = "[A] `[A]` ";
    // The opening text is 10 bytes and the closing one 4, so 499,987 filler bytes bring the total
    // to 500,001.
    text += std::string(500'001 - text.size() - 4, 'x');
    text += " [A]";
    ASSERT_EQ(text.size(), 500'001u);
    auto found = call("extract_placeholders", {{"text", text}});
    ASSERT_TRUE(found.ok) << found.value.dump();
    ASSERT_EQ(found.value.size(), 1u);
    // Two, not three: the marker in backticks is skipped on the pool's path as well.
    EXPECT_EQ(found.value[0]["occurrences"].size(), 2u);
    // The last marker is three bytes long and ends the text, so it starts at 499,998.
    EXPECT_EQ(found.value[0]["occurrences"][1]["start"], 500'001 - 3);
    auto applied = call("apply_placeholders", {{"text", text}, {"values", {{"A", "yz"}}}});
    ASSERT_TRUE(applied.ok);
    // Two markers of three bytes each become two bytes, giving 499,999; the one in code keeps its
    // length.
    EXPECT_EQ(applied.value.get<std::string>().size(), 500'001u - 2);

    break_the_pool();
    for (const char* name : {"has_placeholders", "extract_placeholders", "apply_placeholders"}) {
        // All three commands get values, though only apply_placeholders needs them; the short
        // calls below show that the extra argument does not make the others fail.
        auto r = call(name, {{"text", text}, {"values", Json::object()}});
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, Json(std::string(name) + " join failed: injected failure")) << name;
        // A short text never touches the pool.
        EXPECT_TRUE(call(name, {{"text", "[A]"}, {"values", Json::object()}}).ok) << name;
    }
    auto gen = generate(text, Json::object(), root().string(), "long.md");
    ASSERT_FALSE(gen.ok);
    EXPECT_EQ(gen.value, Json("generate_filled_document join failed: injected failure"));
    // The failure comes before any file is created under the requested name.
    EXPECT_FALSE(fs::exists(root() / "long.md"));
}

TEST_F(PlaceholderCommands, GenerateWritesOneNewFileAndGrantsIt) {
    // Near misses around the identity keys. The quoted "id" goes, and tavvel goes with its
    // indented lines, while the upper-case ID, the comment and the list item stay.
    const std::string source =
        "---\n\"id\": doc_aaaaaaaaaaaa\nID: upper\n# id: comment\n- id: item\ntitle: [T]\ntavvel:\n"
        "  kind: x\n    deeper: y\n---\nDear [T], `[T]` stays.\n";
    // The name has spaces around it and the value holds a line break; the reply and the file below
    // show what becomes of each.
    auto r = generate(source, {{"T", "Ann\nLee"}}, root().string(), "  letter.md  ");
    ASSERT_TRUE(r.ok) << r.value.dump();
    const fs::path target = root() / "letter.md";
    EXPECT_EQ(r.value.dump(),
              Json({{"createdPath", target.string()}, {"filename", "letter.md"}}).dump());
    // In the front matter the line break becomes a space, so title stays on one line. In the body
    // it is kept, and the marker in code is not filled.
    EXPECT_EQ(
        read_file(target),
        "---\nID: upper\n# id: comment\n- id: item\ntitle: Ann Lee\n---\nDear Ann\nLee, `[T]` "
        "stays.\n");

    // The grant is remembered on disk, by the canonical path.
    const std::string registry = read_file(registry_file());
    // Parsing without exceptions gives a discarded value on bad JSON, so the assertion can print
    // the raw registry text.
    auto parsed = Json::parse(registry, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << registry;
    bool listed = false;
    for (const auto& e : parsed["entries"]) listed = listed || e["path"] == target.string();
    EXPECT_TRUE(listed) << registry;

    // The same name again: refused, the file untouched.
    auto again = generate("other", Json::object(), root().string(), "letter.md");
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value, Json("A file with that name already exists: letter.md"));
    // The first four bytes are still the front matter fence, where an overwrite would have left
    // "othe".
    EXPECT_EQ(read_file(target).substr(0, 4), "---\n");

    // An empty map still writes a copy without the identity keys; no extension is added.
    auto plain = generate("---\nid: doc_aaaaaaaaaaaa\n---\nBody [X]\n", Json::object(),
                          root().string(), "copy");
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    // With its only key gone, the front matter disappears together with its fences. [X] has no
    // value and stays.
    EXPECT_EQ(read_file(root() / "copy"), "Body [X]\n");
}

TEST_F(PlaceholderCommands, GenerateRefusesInOrderAndCreatesNothing) {
    const std::string ok_dir = root().string();
    // One byte over the 10 MiB limit for a source.
    const std::string too_large(10'485'761, 'x');
    // The target is never created, so the link dangles. Its name must still count as taken, and
    // the listing of the outside folder at the end shows that nothing was written through it.
    fs::create_symlink(outside_.path() / "target.md", root() / "link.md");
    write_file(outside_.path() / "plain.txt", "x");
    struct Case {
        const char* label;
        std::string source;
        std::string dir;
        std::string name;
        std::string want;
    };
    // Rows with more than one fault fix the order of the checks. The first has a bad folder, a bad
    // name and an oversized source, and the folder is reported; "name before size" has the last
    // two, and the name is reported. The NUL row passes its length of 6, since otherwise the
    // string would end after "a".
    const std::vector<Case> cases = {
        {"folder before name", too_large, "relative", "a/b", "Output folder is not a full path"},
        {"empty folder", "x", "  ", "a.md", "Output folder is empty"},
        {"missing folder", "x", ok_dir + "/missing", "a.md", "Output folder does not exist"},
        {"file as folder", "x", (outside_.path() / "plain.txt").string(), "a.md",
         "Output path is not a folder"},
        {"name before size", too_large, ok_dir, "a/b.md", "File name contains a path separator"},
        {"empty name", "x", ok_dir, " ", "File name is empty"},
        {"dot name", "x", ok_dir, "..", "Invalid file name"},
        {"device name", "x", ok_dir, "CON.md",
         "The file name has a character a file name can't have."},
        {"NUL in the name", "x", ok_dir, std::string("a\0b.md", 6),
         "The file name has a character a file name can't have."},
        {"long name", "x", ok_dir, std::string(256, 'n'), "The file name is too long."},
        {"source too large", too_large, ok_dir, "big.md", "The document is too large to fill."},
        {"outside every root", "x", outside_.path().string(), "a.md", kSaveAs},
        {"a link at the name", "x", ok_dir, "link.md",
         "A file with that name already exists: link.md"},
    };
    for (const Case& c : cases) {
        auto r = generate(c.source, Json::object(), c.dir, c.name);
        ASSERT_FALSE(r.ok) << c.label;
        EXPECT_EQ(r.value, Json(c.want)) << c.label;
    }
    // Only what the test put there itself is left in either folder.
    EXPECT_EQ(entries_of(root()), std::vector<std::string>{"link.md"});
    EXPECT_EQ(entries_of(outside_.path()), std::vector<std::string>{"plain.txt"});
    // A refused call must not leave a grant behind either.
    EXPECT_TRUE(guard_->gesture_entries().empty());
}

TEST_F(PlaceholderCommands, AValueThatDoesNotFitItsTypeIsRefusedAndNothingIsWritten) {
    // One field of each checked type, so that a bad value for one can be tried while the others
    // are left unfilled.
    const std::string source =
        "Rooms: [ROOMS:number], on {{DUE:date}}, [KIND:choice(Single|Double)].\n";
    const std::string leeds =
        "The value for ROOMS does not fit: “Leeds” is not a number. Write digits with an "
        "optional sign and decimal part, such as 1234.5, 1,234.50 or 1 234,50.";
    auto made = generate(source, {{"ROOMS", "Leeds"}}, root().string(), "rooms.md");
    ASSERT_FALSE(made.ok);
    EXPECT_EQ(made.value, Json(leeds));
    // Both commands must give the same words for the same misfit.
    auto applied = call("apply_placeholders", {{"text", source}, {"values", {{"ROOMS", "Leeds"}}}});
    ASSERT_FALSE(applied.ok);
    EXPECT_EQ(applied.value, Json(leeds));
    // Well formed as a date but before 1900, so it is the range that refuses it and not the
    // format. ROOMS has no value here, which is no error.
    auto early = generate(source, {{"DUE", "0001-01-01"}}, root().string(), "rooms.md");
    ASSERT_FALSE(early.ok);
    EXPECT_EQ(early.value, Json("The value for DUE does not fit: 0001-01-01 is outside the dates "
                                "this field takes: write one from 1900-01-01 to 2199-12-31."));
    EXPECT_TRUE(entries_of(root()).empty());

    // The options travel with the placeholder, and a fitting value is written.
    auto found = call("extract_placeholders", {{"text", source}});
    ASSERT_TRUE(found.ok);
    // KIND is the third name to appear, hence index 2.
    EXPECT_EQ(found.value[2]["options"], Json({"Single", "Double"}));
    // The key is left out for a type without options, not sent as an empty list.
    EXPECT_FALSE(found.value[0].contains("options"));
    auto good =
        generate(source, {{"ROOMS", "1,204"}, {"KIND", "Double"}}, root().string(), "rooms.md");
    ASSERT_TRUE(good.ok) << good.value.dump();
    // The number is written as it was typed, comma included, and the unfilled date marker stays.
    EXPECT_EQ(read_file(root() / "rooms.md"), "Rooms: 1,204, on {{DUE:date}}, Double.\n");
}

// Either call may win, so the checks work out the winner from the replies instead of expecting a
// fixed one.
TEST_F(PlaceholderCommands, TwoFillsOfOneNameLetExactlyOneWrite) {
    const Json args = {
        {"sourceText", "[A]"}, {"directory", root().string()}, {"filename", "race.md"}};
    std::promise<shell::Response> first, second;
    Json a = args, b = args;
    a["values"] = {{"A", "first"}};
    b["values"] = {{"A", "second"}};
    // Both calls are started before either is waited for, so that they can overlap.
    app_->invoke_async("generate_filled_document", a,
                       [&](shell::Response r) { first.set_value(std::move(r)); });
    app_->invoke_async("generate_filled_document", b,
                       [&](shell::Response r) { second.set_value(std::move(r)); });
    auto f1 = first.get_future(), f2 = second.get_future();
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const shell::Response r1 = f1.get(), r2 = f2.get();
    // The two flags must differ: two successes would mean that one write replaced the other, two
    // failures that neither got the name.
    ASSERT_NE(r1.ok, r2.ok) << r1.value.dump() << r2.value.dump();
    const shell::Response& lost = r1.ok ? r2 : r1;
    EXPECT_EQ(lost.value, Json("A file with that name already exists: race.md"));
    // The content must be the winner's whole value, with nothing from the loser.
    EXPECT_EQ(read_file(root() / "race.md"), r1.ok ? "first" : "second");
}

TEST_F(PlaceholderCommands, GenerateSizeBoundsAreInclusive) {
    const std::string dir = root().string();
    // With the three bytes of [A] the source is exactly 10 MiB, the largest accepted.
    std::string source(10'485'760 - 3, 'x');
    source += "[A]";
    auto at_limit = generate(source, {{"A", "yz"}}, dir, "limit.md");
    ASSERT_TRUE(at_limit.ok) << at_limit.value.dump();
    // The marker's three bytes became two, so the file is one byte shorter than its source.
    EXPECT_EQ(fs::file_size(root() / "limit.md"), 10'485'760u - 1);
    auto over = generate(source + "x", {{"A", "yz"}}, dir, "over.md");
    ASSERT_FALSE(over.ok);
    EXPECT_EQ(over.value, Json("The document is too large to fill."));

    // Four occurrences of a 16 MiB value make exactly 64 MiB; one byte more is refused.
    const std::string value(16'777'216, 'v');
    // The source is only 12 bytes, so it is the separate limit on the filled text that is tested
    // here.
    auto filled = generate("[A][A][A][A]", {{"A", value}}, dir, "max.md");
    // The message is cut to 200 characters so that a failure cannot flood the log.
    ASSERT_TRUE(filled.ok) << filled.value.dump().substr(0, 200);
    EXPECT_EQ(fs::file_size(root() / "max.md"), 67'108'864u);
    auto too_big = generate("[A][A][A][A]x", {{"A", value}}, dir, "toobig.md");
    ASSERT_FALSE(too_big.ok);
    EXPECT_EQ(too_big.value, Json("The filled document is too large to save."));
    EXPECT_FALSE(fs::exists(root() / "over.md"));
    EXPECT_FALSE(fs::exists(root() / "toobig.md"));
}

TEST_F(PlaceholderCommands, AWriteWithoutSpaceLeavesNoFile) {
    const fs::path mount_point = outside_.path() / "small";
    fs::create_directory(mount_point);
    // Mounting needs privileges that a test run may lack, and then the test is skipped, not
    // failed.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // Unmounts on every way out, including a failed ASSERT, and before the fixture removes the
    // folder holding the mount point. It is created only after the mount succeeded, so a skipped
    // run unmounts nothing.
    struct Unmount {
        fs::path at;
        // MNT_DETACH takes the mount out of the tree at once, even if something still has it open.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    // The mount point lies outside the workspace; without this the call would be refused by the
    // guard and never reach the full disk.
    guard_->allow_dir(mount_point);
    // 1 MiB is well under the source limit but far more than the 64 KiB the mount can hold, so the
    // write itself has to fail.
    auto r = generate(std::string(1 << 20, 'x'), Json::object(), mount_point.string(), "full.md");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("Failed to save file: No space left on device"));
    // The file begun before space ran out must be gone, not left behind cut short.
    EXPECT_TRUE(entries_of(mount_point).empty());
    // A document that fits is written there.
    auto small = generate("fits", Json::object(), mount_point.string(), "small.md");
    ASSERT_TRUE(small.ok) << small.value.dump();
    EXPECT_EQ(read_file(mount_point / "small.md"), "fits");
}

}  // namespace
