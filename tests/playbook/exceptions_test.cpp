// The playbook exceptions over real files and a real trust registry: the hash and its JSON
// lines, the stored list's reading and writing, the limits of a new decision, special files,
// and the races: another writer between the read and the replace, and eight threads adding
// to one document.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "playbook/exceptions.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "trust/registry.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = tavvel_lib::playbook::exceptions;
namespace yaml = tavvel_lib::util::yaml;
using tavvel_lib::filesystem::TavvelConfig;
using tavvel_lib::filesystem::frontmatter::WriteScope;
using tavvel_lib::filesystem::write_guard::WriteGuard;
using tavvel_lib::trust::registry::TrustRegistry;
using tavvel_test::read_file;
using tavvel_test::write_file;

// The accepted wording, note and extra keys stay unset, and the fixed date lets the expected JSON
// lines be written out in full.
ex::PlaybookException entry(std::string document, std::string position) {
    ex::PlaybookException e;
    e.document = std::move(document);
    e.playbook = "a.playbook.md";
    e.position = std::move(position);
    e.date = "2024-01-01";
    return e;
}

std::string prefixed(std::string_view text) {
    return "sha256:" + tavvel_lib::util::sha256_hex(text);
}

TEST(ExceptionsHash, IsTakenOverSortedCompactLines) {
    EXPECT_EQ(ex::exceptions_hash({}), prefixed(""));

    ex::PlaybookException a = entry("d", "p");
    a.note = "tab\there \"q\" \\ / \x01 é";
    a.extra.emplace("n", yaml::Node::floating(1.5));
    a.extra.emplace("i", yaml::Node::integer(3));
    a.extra.emplace("z", yaml::Node::floating(0.1));
    // The extra keys come last and sorted, though they were added as n, i, z, and the unset
    // accepted_text leaves no key. In a raw string the backslashes are part of the JSON.
    const std::string line_a =
        R"({"document":"d","playbook":"a.playbook.md","position":"p","note":"tab\there \"q\" \\ / \u0001 é","date":"2024-01-01","i":3,"n":1.5,"z":0.1})";
    EXPECT_EQ(ex::exceptions_hash({a}), prefixed(line_a));

    ex::PlaybookException b = entry("d", "q");
    // Set but empty, so its key is written, unlike the absent wording of line_a; the hash tells
    // the two states apart.
    b.accepted_text = "";
    const std::string line_b =
        R"({"document":"d","playbook":"a.playbook.md","position":"q","accepted_text":"","date":"2024-01-01"})";
    // Byte order: `,"position":"p"` before `,"position":"q"`; the order given plays no part.
    EXPECT_EQ(ex::exceptions_hash({b, a}), prefixed(line_a + "\n" + line_b));
    EXPECT_EQ(ex::exceptions_hash({a, b}), ex::exceptions_hash({b, a}));
    ex::PlaybookException noted = b;
    noted.note = "changed";
    EXPECT_NE(ex::exceptions_hash({a, noted}), ex::exceptions_hash({a, b}));

    // A number that JSON cannot hold gives an empty line, which sorts first.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        // The empty line still counts: the hashed text is nothing, a line break, then line_a. Were
        // c left out, the hash would equal that of a alone.
        ex::PlaybookException c = entry("d", "r");
        c.extra.emplace("x", yaml::Node::floating(bad));
        EXPECT_EQ(ex::exceptions_hash({a, c}), prefixed("\n" + line_a));
    }
}

TEST(ExceptionList, ReadsEntriesKeepsTheRestAndWritesUnreadableOnesBehind) {
    // Four items: plain words and a numeric playbook cannot be read as entries, the null reads as
    // an entry with nothing set, and the last is complete with two extra keys. That gives two
    // entries and two unreadable items.
    auto node = yaml::parse(
        "- just words\n"
        "- document: d\n  playbook: 5\n  position: x\n"
        "- ~\n"
        "- document: d\n  playbook: a.playbook.md\n  position: p\n  accepted_text: ~\n"
        "  note: ''\n  zeta: [1, 2]\n  alpha: {k: v}\n");
    ASSERT_TRUE(node) << node.error().message();
    const ex::ExceptionList list = ex::read_list(*node);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0], ex::PlaybookException{});
    EXPECT_FALSE(list.entries[1].accepted_text);
    EXPECT_EQ(list.entries[1].note, "");
    EXPECT_EQ(list.entries[1].extra.begin()->first, "alpha");
    EXPECT_EQ(list.unreadable.size(), 2u);
    EXPECT_TRUE(list.damaged());

    // Writing changes the order: the null entry and the complete one come first, then the
    // unreadable items, so index 2 is the first of those. Reading it back must still give an equal
    // list.
    const auto written = ex::write_list(list);
    ASSERT_TRUE(written);
    const ex::ExceptionList again = ex::read_list(*written);
    EXPECT_EQ(again, list);
    EXPECT_EQ(written->items()[2], list.unreadable[0]);  // behind the readable entries

    // A value that is not a list at all is held whole and written back as it was, so a save does
    // not replace it.
    const auto scalar = ex::read_list(yaml::Node::string("all"));
    EXPECT_TRUE(scalar.entries.empty());
    EXPECT_EQ(ex::write_list(scalar), yaml::Node::string("all"));
    EXPECT_FALSE(ex::write_list(ex::read_list(std::nullopt)));
    EXPECT_FALSE(ex::write_list(ex::read_list(yaml::Node::sequence())));
}

// GoogleTest builds a new fixture for each test, so documents, registry records and settings do
// not carry over. The settings live in a second temporary folder, apart from the document.
class Exceptions : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::canonical(tmp_.path());
        registry_ = TrustRegistry::load(base_ / "data");
        doc_ = base_ / "lease.md";
        config_ = std::make_shared<TavvelConfig>(fs::canonical(home_.path()) / "com.tavvel.app");
        // A fatal failure in SetUp keeps the test body from running, so no test starts with
        // half-made settings.
        ASSERT_TRUE(config_->ensure_app_data());
        tavvel_lib::filesystem::UserConfig settings;
        settings.workspaces.roots = {{base_.string(), true}};
        ASSERT_TRUE(config_->save_user_config(settings));
    }
    void write(const std::string& text) { write_file(doc_, text); }
    WriteScope scope() const { return {guard_, *config_}; }
    tavvel_lib::Result<ex::ExceptionsState> add(std::string playbook, std::string position,
                                                std::optional<std::string> accepted = {},
                                                std::optional<std::string> note = {}) {
        return ex::add(
            doc_, {std::move(playbook), std::move(position), std::move(accepted), std::move(note)},
            *registry_, scope());
    }

    // Declared before the other members and so destroyed after them: the registry, config and
    // guard go first, the folders last.
    tavvel_test::TempDir tmp_{"tavvel-exc"};
    tavvel_test::TempDir home_{"tavvel-exc-home"};
    fs::path base_, doc_;
    std::shared_ptr<TrustRegistry> registry_;
    std::shared_ptr<TavvelConfig> config_;
    WriteGuard guard_;
};

constexpr const char* kDoc = "---\nid: doc_1\ntitle: Lease\n---\nBody.\n";

TEST_F(Exceptions, NewDecisionsAreCheckedAndTrimmedBeforeTheFileIsRead) {
    write(kDoc);
    const std::string cannot(ex::kCannotSave);
    struct Case {
        std::string playbook, position;
        std::optional<std::string> accepted;
        std::string error;  // empty: accepted
    };
    // The name limit is 255 characters with its ending: 243 plus the 12 of .playbook.md is
    // accepted, 244 plus 12 is not. In the last case 1999 letters and two more make 2001, one over
    // the limit of 2000. Of these refusals, only an overlong wording has a message of its own. The
    // first case shows that letter case plays no part in the ending.
    const std::vector<Case> cases = {
        {"Contract.PLAYBOOK.MD", "p", {}, ""},
        {"folder/contract.playbook.md", "p", {}, cannot},
        {"folder\\contract.playbook.md", "p", {}, cannot},
        {"contract.md", "p", {}, cannot},
        {std::string(243, 'a') + ".playbook.md", "p", {}, ""},
        {std::string(244, 'a') + ".playbook.md", "p", {}, cannot},
        {"  ", "p", {}, cannot},
        {"c.playbook.md", "   ", {}, cannot},
        {"c.playbook.md", std::string(200, 'x'), {}, ""},
        {"c.playbook.md", std::string(201, 'x'), {}, cannot},
        {"c.playbook.md", "q", std::string(2000, 'y'), ""},
        {"c.playbook.md", "q", std::string(2001, 'y'), std::string(ex::kClauseTooLong)},
        {"c.playbook.md", "q", std::string(1999, 'y') + "żż", std::string(ex::kClauseTooLong)},
    };
    for (const Case& c : cases) {
        auto r = add(c.playbook, c.position, c.accepted);
        if (c.error.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(r) << c.playbook << " " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.playbook;
            EXPECT_EQ(r.error().message(), c.error) << c.playbook;
        }
    }
    // The position is trimmed and a wording of white space alone is stored as absent. A note of
    // 600 characters is cut to 500, where an overlong wording would be refused.
    auto blank = add("c.playbook.md", " r ", "  \n ", std::string(600, 'n'));
    ASSERT_TRUE(blank);
    const auto& last = blank->exceptions.back();
    EXPECT_EQ(last.position, "r");
    EXPECT_FALSE(last.accepted_text);
    EXPECT_EQ(last.note, std::string(500, 'n'));
    EXPECT_EQ(last.date.size(), 10u);
}

// Decisions are equal when document, playbook, position and wording agree; the note does not
// count. Traced: p, q and p again leave two entries with p still first, the blank wording lands on
// p too, and "Monthly." is a new wording, which makes three.
TEST_F(Exceptions, AnEqualDecisionReplacesItsEntryInPlace) {
    write(kDoc);
    ASSERT_TRUE(add("a.playbook.md", "p", {}, "first"));
    ASSERT_TRUE(add("a.playbook.md", "q"));
    auto again = add("a.playbook.md", "p");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->exceptions.size(), 2u);
    EXPECT_EQ(again->exceptions[0].position, "p");
    EXPECT_FALSE(again->exceptions[0].note);      // the older note goes with the older decision
    auto worded = add("a.playbook.md", "p", "");  // blank wording is no wording
    ASSERT_TRUE(worded);
    EXPECT_EQ(worded->exceptions.size(), 2u);
    auto other = add("a.playbook.md", "p", "Monthly.");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->exceptions.size(), 3u);
    EXPECT_TRUE(other->trusted);
    EXPECT_TRUE(registry_->exceptions_known("doc_1", other->hash));
}

TEST_F(Exceptions, OnlyRegularFilesWithinTheCapAreRead) {
    const std::string not_read(ex::kDocumentNotRead);
    using tavvel_test::SpecialKind;
    // Reading a pipe that nobody writes to would wait forever, and an endless device never reaches
    // its end, so a plain read here would hang the test rather than fail it.
    for (SpecialKind kind :
         {SpecialKind::NamedPipe, SpecialKind::EndlessDevice, SpecialKind::Folder}) {
        const fs::path special =
            base_ / ("special" + std::to_string(static_cast<int>(kind)) + ".md");
        tavvel_test::SpecialFile file(kind, special);
        ASSERT_TRUE(file.made());
        auto r = ex::read_state(special, *registry_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), not_read);
    }
    std::string big = kDoc;
    // The padding goes into the body, so the front matter stays whole. A file of exactly the limit
    // is read; one byte more is refused.
    big.resize(ex::kMaxDocumentBytes, 'x');
    write(big);
    EXPECT_TRUE(ex::read_state(doc_, *registry_));
    big.push_back('x');
    write(big);
    auto over = ex::read_state(doc_, *registry_);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), not_read);
    write(std::string(kDoc) + "\xff\n");
    EXPECT_FALSE(ex::read_state(doc_, *registry_));
}

TEST_F(Exceptions, EntriesOfAnotherIdOrOfABlankIdAreListedButNeverTrustedAsTheirOwn) {
    write(
        "---\nid: doc_1\ntavvel:\n  playbook_exceptions:\n  - document: doc_0\n"
        "    playbook: a.playbook.md\n    position: p\n    date: '2024-01-01'\n---\nBody.\n");
    auto state = ex::read_state(doc_, *registry_);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->trusted);
    // The hash covers only entries that carry the document's own id. The one entry here names
    // doc_0, so the hash is that of an empty list, which is trusted with no record in the
    // registry.
    EXPECT_EQ(state->hash, ex::exceptions_hash({}));
    EXPECT_EQ(state->exceptions.size(), 1u);
    // The other document's entry can be named and removed; the set stays trusted.
    auto removed = ex::remove(doc_, {"doc_0", "a.playbook.md", "p", {}}, *registry_, scope());
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->exceptions.empty());
    const std::string text = read_file(doc_);
    EXPECT_EQ(text.find("tavvel"), std::string::npos) << text;
    EXPECT_EQ(text, "---\nid: doc_1\n---\nBody.\n");

    // An id of spaces counts as no id, and the entry's empty document does not match it.
    // Confirming then succeeds but records nothing, since there is no id to record the hash under.
    write(
        "---\nid: '  '\ntavvel:\n  playbook_exceptions:\n  - document: ''\n"
        "    playbook: a.playbook.md\n    position: p\n---\nBody.\n");
    auto blank = ex::read_state(doc_, *registry_);
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->document_id);
    EXPECT_FALSE(blank->trusted);
    auto confirmed = ex::confirm(doc_, blank->hash, *registry_);
    ASSERT_TRUE(confirmed);
    EXPECT_FALSE(confirmed->trusted);
    EXPECT_TRUE(registry_->contents().exceptions.empty());
}

// Another program replaces the file after it was read: its content stays, nothing is recorded.
TEST_F(Exceptions, AWriterBetweenTheReadAndTheReplaceWinsAndTheDecisionIsRefused) {
    write(kDoc);
    const std::string theirs = "---\nid: doc_1\ntitle: Theirs\n---\nTheir body.\n";
    std::latch read_done(1);
    std::latch written(1);
    std::thread other([&] {
        read_done.wait();
        write_file(doc_, theirs);
        written.count_down();
    });
    // The hook runs after the read and before the replace, and fixes the order: it releases the
    // other thread, then waits until that thread has written. The add goes on with content that is
    // already out of date and must notice it.
    ex::test_seam::set_before_replace([&](const fs::path& path) {
        EXPECT_EQ(path, doc_);
        read_done.count_down();
        written.wait();
    });
    auto r = add("a.playbook.md", "p");
    // Cleared before the checks, because a failed ASSERT leaves the test at once and the hook
    // refers to local latches that would then be gone.
    ex::test_seam::set_before_replace({});
    other.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), ex::kChangedOnDisk);
    EXPECT_EQ(read_file(doc_), theirs);
    EXPECT_TRUE(registry_->contents().exceptions.empty());
}

// A first decision on a document without front matter: the id writer adds a block above the
// body, once the user agreed, and the decision refers to that id; everything else is refused
// with the file as it was.
TEST_F(Exceptions, AFirstDecisionGivesADocumentWithoutFrontMatterItsIdAndKeepsTheBody) {
    struct Case {
        const char* name;
        std::string text;
        bool agreed;
        bool read_only;
        std::string error;  // empty: kept
    };
    const std::string broken = "---\ntitle: [never closed\n---\nBody.\n";
    const std::vector<Case> cases = {
        {"plain English", "# Supply contract\n\nThe buyer pays.\n", true, false, ""},
        {"Polish and Japanese, CR LF, no final line end",
         "# Umowa\r\n\r\nKupujący płaci w ciągu 30 dni.\r\n買主は30日以内に支払う。", true, false,
         ""},
        {"not agreed", "# Contract\n", false, false, std::string(ex::kSaveFirst)},
        {"read-only", "# Contract\n", true, true, std::string(ex::kReadOnly)},
        {"read-only with its id", kDoc, true, true, std::string(ex::kReadOnly)},
        {"malformed front matter", broken, true, false, std::string(ex::kPropertiesNotRead)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(doc_);
        write(c.text);
        if (c.read_only) fs::permissions(doc_, fs::perms::owner_write, fs::perm_options::remove);
        ex::NewException decision{"a.playbook.md", "p", "The buyer pays.", {}};
        decision.add_id = c.agreed;
        auto r = ex::add(doc_, decision, *registry_, scope());
        // Read before the write permission comes back, and that comes back before the checks, so a
        // failed ASSERT leaves no read-only file behind.
        const std::string now = read_file(doc_);
        fs::permissions(doc_, fs::perms::owner_write, fs::perm_options::add);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(now, c.text);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->document_id);
        const std::string id = *r->document_id;
        EXPECT_TRUE(now.starts_with("---\nid: " + id + "\n")) << now;
        // The original text must follow byte for byte, CR LF and the missing final line end
        // included, although the new block uses plain line feeds.
        EXPECT_TRUE(now.ends_with("\n---\n\n" + c.text)) << now;
        ASSERT_EQ(r->exceptions.size(), 1u);
        EXPECT_EQ(r->exceptions[0].document, id);
        EXPECT_TRUE(r->trusted);
        // Read back as a fresh look at the file would: the same id and decision.
        auto again = ex::read_state(doc_, *registry_);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->document_id, id);
        EXPECT_EQ(again->exceptions, r->exceptions);
        EXPECT_TRUE(again->trusted);
    }
}

TEST_F(Exceptions, EightThreadsAddingToOneDocumentAllLand) {
    write(kDoc);
    constexpr int kThreads = 8;
    // Holds each thread until all eight have started, so that their adds overlap as far as
    // possible.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    std::vector<bool> ok(kThreads, false);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            ok[i] = add("a.playbook.md", "p" + std::to_string(i)).has_value();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << i;
    auto state = ex::read_state(doc_, *registry_);
    ASSERT_TRUE(state);
    // The positions p0 to p7 differ, so no add replaces another's entry; a count below eight would
    // mean that one write overwrote another.
    EXPECT_EQ(state->exceptions.size(), static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(state->trusted);
}

}  // namespace
