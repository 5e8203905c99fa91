// The five playbook exception commands through the one-command runner, each run a fresh start
// of the program, on real documents in a workspace root: trust and confirmation of entries
// that came with a file, the entry cap, damaged lists, documents without front matter or
// without an id, the path refusals, and two programs on two data folders adding to one
// document at once. After every write the other front-matter keys and the body are checked.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filesystem/config.hpp"
#include "shell/app.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using tavvel_lib::Json;
using tavvel_test::read_file;
using tavvel_test::write_file;
namespace yaml = tavvel_lib::util::yaml;

// The hash the commands report for an empty list of exceptions, both for a document that never had
// one and after the last entry is removed.
const std::string kEmptyHash = "sha256:" + tavvel_lib::util::sha256_hex("");
constexpr const char* kGuardRefusal =
    "Refusing to write to a path outside the workspace or a file you opened. To keep your "
    "changes, use Save As.";

// A test that compares text after an unexpected success finds it empty, so the comparison fails
// and the missing refusal shows.
struct Reply {
    bool ok = false;
    Json value;        // on success
    std::string text;  // on failure: the message
};

// The front matter without its memory block, and the body: what a change must keep.
struct Kept {
    // Holds the parsed YAML written out again, so different quoting or spacing in the file does
    // not count as a change.
    std::string others;
    std::string body;
    bool operator==(const Kept&) const = default;
};

Kept kept_of(const std::string& text) {
    const auto open = text.find("---\n");
    // The search starts at index 3, the newline of the first fence, so an empty block is found
    // too. In "---\nid: x\n---\nB" the match is at 9: the six characters from index 4 are the YAML
    // with its newline, and the body starts at 14. A text without both fences is treated as all
    // body.
    const auto close = text.find("\n---\n", open + 3);
    if (open != 0 || close == std::string::npos) return {"", text};
    auto node = yaml::parse(text.substr(4, close - 3));
    EXPECT_TRUE(node) << text;
    if (!node) return {};
    // This drops the whole memory block, so the result cannot tell whether its other keys, such as
    // language, survived. A test that cares looks for them in the text.
    node->erase("tavvel");
    // The writer puts one blank line between the block and the body, which a read drops.
    std::string body = text.substr(close + 5);
    while (body.starts_with("\n")) body.erase(0, 1);
    return {yaml::emit(*node), body};
}

// Each command runs in a new tavvel-invoke process, so only files carry over from one call to the
// next: the document itself and the data folder of the chosen home, which holds trust.yaml. The
// two homes share one workspace root but not their trust records.
class ExceptionsInvoke : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::canonical(tmp_.path());
        root_ = base_ / "ws";
        fs::create_directories(root_);
        // root_ has to be set before this, because prepare writes it into each home's
        // configuration.
        prepare(base_ / "home");
        prepare(base_ / "home2");
    }
    // Without the saved workspace root the writing commands would refuse the test documents, as
    // they do for a file outside it.
    void prepare(const fs::path& home) {
        tavvel_lib::filesystem::TavvelConfig config(
            tavvel_lib::shell::Folders::under(home).app_data);
        ASSERT_TRUE(config.ensure_app_data());
        tavvel_lib::filesystem::UserConfig user;
        user.workspaces.roots.push_back({root_.string(), true});
        ASSERT_TRUE(config.save_user_config(user));
    }
    fs::path app_data(const std::string& home = "home") const {
        return tavvel_lib::shell::Folders::under(base_ / home).app_data;
    }
    // Exit code 0 means success. The JSON is taken from the first brace, past any lines printed
    // before it. On failure the message is the last line once trailing newlines are gone: "a log
    // line\nThe message\n" gives "The message".
    static Reply reply_of(const tavvel_test::ProcessResult& r) {
        Reply out;
        out.ok = r.exit_code == 0;
        if (out.ok) {
            const auto start = r.out.find('{');
            out.value = Json::parse(start == std::string::npos ? r.out : r.out.substr(start));
        } else {
            out.text = r.out + r.err;
            while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
            if (const auto nl = out.text.rfind('\n'); nl != std::string::npos)
                out.text = out.text.substr(nl + 1);
        }
        return out;
    }
    // Does not wait for the reply, so that a test can have two programs running at once; run is
    // the form that waits.
    tavvel_test::BackgroundProcess start(const std::string& command, const Json& args,
                                         const std::string& home = "home") {
        return tavvel_test::BackgroundProcess::start(
            tavvel_test::bin_path("tavvel-invoke"),
            {"--data-dir", (base_ / home).string(), command, args.dump()}, {{}, -1});
    }
    Reply run(const std::string& command, const Json& args, const std::string& home = "home") {
        return reply_of(start(command, args, home).finish(std::chrono::seconds(120)));
    }
    Reply read(const fs::path& doc) { return run("playbook_exceptions_read", {{"path", doc}}); }
    Reply add(const fs::path& doc, Json exception, const std::string& home = "home") {
        return run("playbook_exception_add", {{"path", doc}, {"exception", std::move(exception)}},
                   home);
    }
    Reply remove(const fs::path& doc, Json key) {
        return run("playbook_exception_remove", {{"path", doc}, {"exception", std::move(key)}});
    }
    Reply clear(const fs::path& doc) { return run("playbook_exceptions_clear", {{"path", doc}}); }
    Reply confirm(const fs::path& doc, const std::string& hash) {
        return run("playbook_exceptions_confirm", {{"path", doc}, {"expectedHash", hash}});
    }
    fs::path document(const std::string& name, const std::string& text) {
        write_file(root_ / name, text);
        return root_ / name;
    }

    tavvel_test::TempDir tmp_{"tavvel-pbexc"};
    fs::path base_, root_;
};

// Every key the writer puts in a front matter is there, so none is added.
constexpr const char* kHead =
    "---\nid: doc_one\ntitle: Lease\ncreated: 2024-05-01T10:00:00Z\n"
    "modified: 2024-05-02T10:00:00Z\ntags:\n- rent\nstatus: active\n";
constexpr const char* kBody = "# Lease\n\nThe tenant pays.\n";

// Builds a document whose list was not written by the program, so a new home has no trust record
// for it. The entries bring their own indent to sit under playbook_exceptions, and an empty string
// leaves that key without a value.
std::string hand_written(const std::string& entries) {
    return std::string(kHead) + "tavvel:\n  language: en\n  playbook_exceptions:\n" + entries +
           "---\n" + kBody;
}

TEST_F(ExceptionsInvoke, EntriesThatCameWithTheFileAreConfirmedBeforeAnAdd) {
    const fs::path doc =
        document("lease.md", hand_written("  - document: doc_one\n    playbook: lease.playbook.md\n"
                                          "    position: rent\n    date: '2024-05-01'\n"));
    const Kept before = kept_of(read_file(doc));
    const Reply shown = read(doc);
    ASSERT_TRUE(shown.ok) << shown.text;
    EXPECT_EQ(shown.value["document_id"], "doc_one");
    // The id in the entry matches the document, yet the set is untrusted, because this home has no
    // record of a confirmation.
    EXPECT_FALSE(shown.value["trusted"]);
    EXPECT_EQ(shown.value["exceptions"],
              Json::parse(R"([{"document":"doc_one","playbook":"lease.playbook.md",)"
                          R"("position":"rent","date":"2024-05-01"}])"));
    const Json decision = {{"playbook", "lease.playbook.md"}, {"position", "deposit"}};
    EXPECT_EQ(add(doc, decision).text, "Review the exceptions that came with this file first.");
    // A confirmation names the set the user saw by its hash, so the hash of another set is
    // refused.
    EXPECT_EQ(confirm(doc, kEmptyHash).text,
              "The exceptions changed since you looked at them. Review them again.");

    const Reply confirmed = confirm(doc, shown.value["hash"]);
    ASSERT_TRUE(confirmed.ok) << confirmed.text;
    EXPECT_TRUE(confirmed.value["trusted"]);
    EXPECT_EQ(confirmed.value["hash"], shown.value["hash"]);
    // A new process answers here, so the confirmation must have been saved to disk.
    EXPECT_TRUE(read(doc).value["trusted"]);

    // Adding to a trusted set makes the new set trusted too, so the user is not asked to review
    // their own decision.
    const Reply added = add(doc, decision);
    ASSERT_TRUE(added.ok) << added.text;
    EXPECT_TRUE(added.value["trusted"]);
    EXPECT_EQ(added.value["exceptions"].size(), 2u);
    EXPECT_EQ(kept_of(read_file(doc)), before);
    EXPECT_TRUE(read(doc).value["trusted"]);
    // The hash shown before the add no longer names the set.
    EXPECT_EQ(confirm(doc, shown.value["hash"]).text,
              "The exceptions changed since you looked at them. Review them again.");

    // Removing an entry of a trusted set keeps it trusted; the last one leaves no record.
    const Reply one = remove(doc, added.value["exceptions"][0]);
    ASSERT_TRUE(one.ok) << one.text;
    EXPECT_TRUE(one.value["trusted"]);
    const Reply none = remove(doc, one.value["exceptions"][0]);
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.value["hash"], kEmptyHash);
    EXPECT_TRUE(none.value["exceptions"].empty());
    const std::string text = read_file(doc);
    EXPECT_EQ(kept_of(text), before);
    // With the last entry the list's key goes as well, while language keeps the surrounding block
    // in place.
    EXPECT_EQ(text.find("playbook_exceptions"), std::string::npos) << text;
    EXPECT_NE(text.find("language: en"), std::string::npos) << text;
    // The trust record goes with the last entry; an empty set counts as trusted without one.
    EXPECT_EQ(read_file(app_data() / "trust.yaml").find("doc_one"), std::string::npos);
}

TEST_F(ExceptionsInvoke, FiftyEntriesRefuseANewDecisionButAnEqualOneIsReplaced) {
    std::string entries;
    // The entries are p0 to p49, so the list is exactly at its limit and p50 would be number 51.
    for (int i = 0; i < 50; ++i)
        entries += "  - document: doc_one\n    playbook: lease.playbook.md\n    position: p" +
                   std::to_string(i) + "\n    note: old\n    date: '2024-05-01'\n";
    const fs::path doc = document("lease.md", hand_written(entries));
    const Kept before = kept_of(read_file(doc));
    // The set came with the file, so without this confirmation the add would be refused for the
    // missing review.
    ASSERT_TRUE(confirm(doc, read(doc).value["hash"]).ok);

    EXPECT_EQ(add(doc, {{"playbook", "lease.playbook.md"}, {"position", "p50"}}).text,
              "This document has too many exceptions. Remove one first.");
    // p7 has the same document, playbook and position as an entry in the list, so it replaces that
    // one at index 7 and the count stays 50. The note is trimmed and the date is written anew.
    const Reply replaced =
        add(doc, {{"playbook", "lease.playbook.md"}, {"position", "p7"}, {"note", " newer "}});
    ASSERT_TRUE(replaced.ok) << replaced.text;
    ASSERT_EQ(replaced.value["exceptions"].size(), 50u);
    EXPECT_EQ(replaced.value["exceptions"][7]["position"], "p7");
    EXPECT_EQ(replaced.value["exceptions"][7]["note"], "newer");
    EXPECT_NE(replaced.value["exceptions"][7]["date"], "2024-05-01");
    EXPECT_TRUE(replaced.value["trusted"]);
    EXPECT_EQ(kept_of(read_file(doc)), before);
}

TEST_F(ExceptionsInvoke, DamagedListsAreListedInPartRefusedByAddAndRemoveAndCleared) {
    const std::string good =
        "  - document: doc_one\n    playbook: lease.playbook.md\n    position: rent\n"
        "    date: '2024-05-01'\n";
    struct Case {
        const char* name;
        std::string text;
        // How many entries a read still lists: the intact one beside a broken element, or none
        // when the value is not a list at all.
        std::size_t readable;
    };
    const std::vector<Case> cases = {
        {"plain text element", hand_written(good + "  - just words\n"), 1},
        {"playbook 5",
         hand_written(good + "  - document: doc_one\n    playbook: 5\n    position: x\n"), 1},
        {"scalar for the list",
         std::string(kHead) + "tavvel:\n  language: en\n  playbook_exceptions: all of them\n---\n" +
             kBody,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = document("damaged.md", c.text);
        const Kept before = kept_of(c.text);
        const Reply shown = read(doc);
        ASSERT_TRUE(shown.ok) << shown.text;
        EXPECT_EQ(shown.value["exceptions"].size(), c.readable);
        const std::string damaged =
            "Some exceptions in this document could not be read. Fix them in another editor "
            "first.";
        EXPECT_EQ(add(doc, {{"playbook", "lease.playbook.md"}, {"position", "deposit"}}).text,
                  damaged);
        // rent is the entry that can be read, and its removal is refused as well. Writing back the
        // readable part alone would lose the damaged element.
        EXPECT_EQ(remove(doc, {{"document", "doc_one"},
                               {"playbook", "lease.playbook.md"},
                               {"position", "rent"}})
                      .text,
                  damaged);
        EXPECT_EQ(read_file(doc), c.text);
        // Clearing needs nothing from the list, so it works where add and remove do not, and the
        // other properties stay as they were.
        const Reply cleared = clear(doc);
        ASSERT_TRUE(cleared.ok) << cleared.text;
        EXPECT_TRUE(cleared.value["exceptions"].empty());
        EXPECT_TRUE(cleared.value["trusted"]);
        const std::string text = read_file(doc);
        EXPECT_EQ(text.find("playbook_exceptions"), std::string::npos) << text;
        EXPECT_EQ(kept_of(text), before);
    }

    // A key given twice makes the whole front matter unreadable, for every command.
    const std::string twice = hand_written(
        "  - document: doc_one\n    playbook: lease.playbook.md\n    position: rent\n"
        "    note: a\n    note: b\n");
    const fs::path doc = document("twice.md", twice);
    const std::string unreadable =
        "The document's properties could not be read. Fix them in another editor first.";
    EXPECT_EQ(read(doc).text, unreadable);
    EXPECT_EQ(add(doc, {{"playbook", "lease.playbook.md"}, {"position", "deposit"}}).text,
              unreadable);
    EXPECT_EQ(
        remove(doc,
               {{"document", "doc_one"}, {"playbook", "lease.playbook.md"}, {"position", "rent"}})
            .text,
        unreadable);
    // Clear is refused here too: unlike a damaged list, front matter that does not parse cannot be
    // written back with its other keys kept.
    EXPECT_EQ(clear(doc).text, unreadable);
    EXPECT_EQ(confirm(doc, kEmptyHash).text, unreadable);
    EXPECT_EQ(read_file(doc), twice);
}

TEST_F(ExceptionsInvoke, ADocumentWithoutFrontMatterHasANullIdAndKeepsNoDecision) {
    const fs::path doc = document("plain.md", kBody);
    // Both commands run before the checks. An empty list counts as trusted, and confirming it with
    // the empty hash gives the same reply as reading it.
    for (const Reply& r : {read(doc), confirm(doc, kEmptyHash)}) {
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value, Json::parse(R"({"document_id":null,"exceptions":[],"trusted":true,)"
                                       R"("hash":")" +
                                       kEmptyHash + "\"}"));
    }
    EXPECT_EQ(add(doc, {{"playbook", "lease.playbook.md"}, {"position", "rent"}}).text,
              "Save the document to keep decisions.");
    EXPECT_EQ(
        remove(doc, {{"document", ""}, {"playbook", "lease.playbook.md"}, {"position", "r"}}).text,
        "Save the document to keep decisions.");
    EXPECT_EQ(clear(doc).text, "Save the document to keep decisions.");
    EXPECT_EQ(read_file(doc), kBody);

    // Once the user agreed, the first decision gives the document its id, above the body.
    const Reply agreed =
        run("playbook_exception_add",
            {{"path", doc},
             {"exception", {{"playbook", "lease.playbook.md"}, {"position", "rent"}}},
             {"addId", true}});
    ASSERT_TRUE(agreed.ok) << agreed.text;
    const Json id = agreed.value["document_id"];
    ASSERT_TRUE(id.is_string()) << agreed.value.dump();
    EXPECT_EQ(agreed.value["exceptions"][0]["document"], id);
    const std::string after = read_file(doc);
    EXPECT_TRUE(after.starts_with("---\nid: " + id.get<std::string>() + "\n")) << after;
    // The original text follows unchanged after the closing fence and one blank line.
    EXPECT_TRUE(after.ends_with("\n---\n\n" + std::string(kBody))) << after;
    EXPECT_EQ(read(doc).value["exceptions"], agreed.value["exceptions"]);
}

TEST_F(ExceptionsInvoke, AFrontMatterWithoutAnIdGetsTheMintedIdOfItsFirstDecision) {
    const std::string original =
        "---\ntitle: Lease\ncreated: 2024-05-01T10:00:00Z\nmodified: 2024-05-02T10:00:00Z\n"
        "category: legal\nstatus: active\n---\n" +
        std::string(kBody);
    const fs::path doc = document("new.md", original);
    const Reply first = read(doc);
    const Reply second = read(doc);
    ASSERT_TRUE(first.ok && second.ok);
    // A read mints an id for its reply but does not keep it, so two reads give different ones. The
    // add below makes one permanent.
    EXPECT_NE(first.value["document_id"], second.value["document_id"]);
    EXPECT_TRUE(first.value["trusted"]);

    // No addId is needed when front matter is already there. The playbook ending is accepted in
    // capitals, and the accepted text is trimmed.
    const Reply added = add(doc, {{"playbook", "Lease.PLAYBOOK.MD"},
                                  {"position", "rent"},
                                  {"accepted_text", "  Rent is paid monthly.  "}});
    ASSERT_TRUE(added.ok) << added.text;
    const std::string id = added.value["document_id"];
    EXPECT_EQ(added.value["exceptions"][0]["document"], id);
    EXPECT_EQ(added.value["exceptions"][0]["accepted_text"], "Rent is paid monthly.");
    const std::string text = read_file(doc);
    EXPECT_NE(text.find("id: " + id), std::string::npos) << text;
    EXPECT_EQ(read(doc).value["document_id"], id);
    EXPECT_EQ(read(doc).value, added.value);
    // Apart from the id and the memory block the front matter and the body are as they were.
    Kept after = kept_of(text);
    auto node = yaml::parse(after.others);
    ASSERT_TRUE(node);
    // With the new id taken out the two must be equal, and that includes the modified time: an add
    // does not restamp it.
    node->erase("id");
    after.others = yaml::emit(*node);
    EXPECT_EQ(after, kept_of(original));
}

TEST_F(ExceptionsInvoke, PrivateFilesAndUnguardedPathsAreRefusedBeforeAnyWork) {
    const fs::path trust = app_data() / "trust.yaml";
    write_file(trust, "version: 1\n");
    // Read and confirm are refused although neither has to write the document, so this check is
    // separate from the write guard.
    EXPECT_EQ(read(trust).text, "This file belongs to Tavvel and can't be opened as a document.");
    EXPECT_EQ(confirm(trust, kEmptyHash).text,
              "This file belongs to Tavvel and can't be opened as a document.");

    const fs::path outside = base_ / "outside.md";
    const std::string text = "---\nid: doc_out\n---\n" + std::string(kBody);
    write_file(outside, text);
    // base_ is the parent of the workspace root. Reading is allowed there, but add, remove and
    // clear, which write the document, are not.
    ASSERT_TRUE(read(outside).ok);
    EXPECT_EQ(add(outside, {{"playbook", "a.playbook.md"}, {"position", "rent"}}).text,
              kGuardRefusal);
    EXPECT_EQ(remove(outside,
                     {{"document", "doc_out"}, {"playbook", "a.playbook.md"}, {"position", "rent"}})
                  .text,
              kGuardRefusal);
    EXPECT_EQ(clear(outside).text, kGuardRefusal);
    EXPECT_EQ(read_file(outside), text);

    // The bridge refuses an exception without its position; nothing is read or written.
    const fs::path doc = document("lease.md", hand_written(""));
    const Reply missing = add(doc, {{"playbook", "a.playbook.md"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("missing field `position`"), std::string::npos) << missing.text;
    EXPECT_EQ(read_file(doc), hand_written(""));
}

// Two programs, each with its own data folder and registry, adding to one document at once:
// an add may be refused, but one that answered success is in the file.
TEST_F(ExceptionsInvoke, TwoProgramsAddingAtOnceNeverLoseAnAnsweredEntry) {
    const std::string empty = "---\nid: doc_race\n---\n" + std::string(kBody);
    const fs::path doc = document("race.md", empty);
    // The overlap depends on timing, so the race is run six times, each from a document without
    // exceptions.
    for (int round = 0; round < 6; ++round) {
        write_file(doc, empty);
        auto a = start(
            "playbook_exception_add",
            {{"path", doc}, {"exception", {{"playbook", "a.playbook.md"}, {"position", "a"}}}},
            "home");
        auto b = start(
            "playbook_exception_add",
            {{"path", doc}, {"exception", {{"playbook", "a.playbook.md"}, {"position", "b"}}}},
            "home2");
        // Both programs have ended before the file is read, so the text is the final state, after
        // anything the slower one overwrote.
        const Reply ra = reply_of(a.finish(std::chrono::seconds(120)));
        const Reply rb = reply_of(b.finish(std::chrono::seconds(120)));
        const std::string text = read_file(doc);
        if (ra.ok) EXPECT_NE(text.find("position: a"), std::string::npos) << round << text;
        if (rb.ok) EXPECT_NE(text.find("position: b"), std::string::npos) << round << text;
        EXPECT_TRUE(ra.ok || rb.ok) << ra.text << " / " << rb.text;
        // The second program may find the first one's entry already in the file. Its own registry
        // has no record of that set, so it asks for a review; the other allowed refusal is a save
        // that failed.
        for (const Reply* r : {&ra, &rb})
            if (!r->ok)
                EXPECT_TRUE(r->text == "The decision could not be saved." ||
                            r->text == "Review the exceptions that came with this file first.")
                    << r->text;
    }
}

}  // namespace
