// The trust registry on real files: the first approval, damaged files moved aside under
// names that never replace one, unreadable files kept with the registry read-only, states
// with path repair for moved and copied files, snapshots, re-approval, exception hashes and
// the registry path test.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "playbook/content_hash.hpp"
#include "playbook/parser.hpp"
#include "support/temp_dir.hpp"
#include "trust/registry.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
using playbook::types::Playbook;
using tavvel_test::read_file;
using tavvel_test::write_file;
using trust::registry::TrustRegistry;
using trust::registry::TrustState;

// Well-formed hashes, the prefix and 64 hex digits, for places where the registry looks only at
// the shape or compares values. They are not computed from a playbook.
const std::string kH1 = "sha256:" + std::string(64, '1');
const std::string kH2 = "sha256:" + std::string(64, '2');

// Builds the playbook through the real parser. The headings run from P0, so book("x", 3) has P0,
// P1 and P2, all with the same preferred text; changing that text gives a different content hash.
Playbook book(const std::string& preferred, int positions = 1) {
    std::string text = "# NDA\n";
    for (int i = 0; i < positions; ++i)
        text += "## P" + std::to_string(i) + "\n- Preferred: " + preferred + "\n";
    return playbook::parser::parse(text);
}

// 2026-12-16 20:11:05 UTC, read by the registry in the zone the tests set.
std::chrono::system_clock::time_point fixed_time() {
    // The clock stands still, so approval times and the names of moved-aside files can be compared
    // as exact text, and several files damaged in one test all fall in the same second.
    return std::chrono::system_clock::from_time_t(1797451865);
}

// Each test has its own temporary folder, while repeated load() calls within a test share its data
// folder. That is how the tests check what really reached the disk.
class TrustRegistryTest : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. The offset tells two formats apart:
    // approved_at must stay in UTC (20:11:05), while the name of a moved-aside file uses local
    // time (231105). tzset() makes the C library take up the new value.
    static void SetUpTestSuite() {
        // Three hours ahead of UTC (POSIX signs are reversed): the local time is not UTC.
        ::setenv("TZ", "UTC-3", 1);
        ::tzset();
    }
    // Tests that check warnings read them through log::Capture, which sees them with quiet set.
    void SetUp() override { log::set_quiet(true); }
    fs::path data() const { return tmp_.path() / "data"; }
    fs::path registry_file() const { return data() / "trust.yaml"; }
    std::shared_ptr<TrustRegistry> load() { return TrustRegistry::load(data(), fixed_time); }
    // The first 7 characters, "sha256:", are cut off, so kH1 maps to a file named with 64 ones and
    // ".json". A shorter string would make substr throw.
    fs::path snapshot(const std::string& hash) const {
        return data() / "trust" / "playbooks" / (hash.substr(7) + ".json");
    }
    // A playbook file at `name` under the temporary folder with a path the registry keeps.
    std::string file(const std::string& name, const std::string& content = "x") const {
        // The content is not a playbook and needn't be: the tests hand the hash to the registry
        // themselves, so what counts is whether a file exists at the path.
        write_file(tmp_.path() / name, content);
        return (tmp_.path() / name).string();
    }
    void write_registry(const std::string& text) const { write_file(registry_file(), text); }
    // The data folder must exist by now, or the directory iterator throws.
    std::vector<std::string> quarantined() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data())) {
            const std::string n = e.path().filename().string();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (n.rfind("trust.yaml.corrupt-", 0) == 0) out.push_back(n);
        }
        // Directory order is unspecified; sorting makes the list comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    tavvel_test::TempDir tmp_{"tavvel-trust"};
};

TEST_F(TrustRegistryTest, TheFirstApprovalWritesTheFileAndTheSnapshot) {
    auto r = load();
    EXPECT_EQ(r->playbook_state("/x.playbook.md", kH1), TrustState::unapproved());
    const Playbook b = book("x", 3);
    // No file exists at this path: approving needs only the path text and the parsed playbook.
    auto hash = r->approve("/x.playbook.md", b);
    ASSERT_TRUE(hash) << hash.error().full_message();
    EXPECT_EQ(*hash, playbook::canonical_hash(b));
    // The whole file is compared, so the key order, the UTC offset and the empty exceptions list
    // written as [] are all part of the format.
    EXPECT_EQ(read_file(registry_file()),
              std::string(trust::registry::kRegistryComment) +
                  "version: 1\nplaybooks:\n  - path: /x.playbook.md\n    hash: " + *hash +
                  "\n    approved_at: 2026-12-16T20:11:05+00:00\n    positions: 3\n"
                  "exceptions: []\n");
    ASSERT_TRUE(fs::is_regular_file(snapshot(*hash)));
    EXPECT_EQ(r->snapshot(*hash), playbook::types::PlaybookContent::from_playbook(b));
    EXPECT_EQ(r->playbook_state("/x.playbook.md", *hash), TrustState::approved());
    // A second process reads what the first wrote.
    EXPECT_EQ(load()->contents(), r->contents());

    // The parser returns a playbook even for faulty text, so the refusal has to come from
    // approve().
    const Playbook faulty = playbook::parser::parse("no title");
    auto refused = r->approve("/y.playbook.md", faulty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "playbook has format errors");
}

TEST_F(TrustRegistryTest, DamagedFilesAreMovedAsideUnderNamesThatReplaceNothing) {
    struct Case {
        const char* name;
        std::string text;
        const char* warning;
    };
    // A playbook entry with nothing but a path makes the whole file count as damaged. An entry
    // whose hash is merely malformed costs only that entry, as MalformedEntriesAreDroppedAtLoad
    // shows.
    const std::vector<Case> cases = {
        {"version 2", "version: 2\nplaybooks: []\n", "trust registry: unsupported version 2"},
        {"bad YAML", "version: [1\n", "trust registry: unparsable"},
        {"no version", "playbooks: []\n", "trust registry: unparsable"},
        {"an entry without its hash", "version: 1\nplaybooks:\n  - path: /a\n", "unparsable"},
        {"a wrong type", "version: 1\nplaybooks: 5\n", "trust registry: unparsable"},
        {"invalid UTF-8", "version: 1\n# \xff\n", "trust registry: unreadable (invalid UTF-8)"},
    };
    // The data folder is shared by all rows, so the list grows by one name per row: no suffix for
    // the first, then -2 up to -6.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        write_registry(c.text);
        log::Capture capture;
        auto r = load();
        EXPECT_TRUE(capture.contains(c.warning)) << c.name;
        EXPECT_FALSE(r->read_only()) << c.name;
        EXPECT_TRUE(r->contents().playbooks.empty()) << c.name;
        // Every damaged file of that second keeps its own name.
        expected.push_back("trust.yaml.corrupt-20261216-231105" +
                           (i == 0 ? std::string() : "-" + std::to_string(i + 1)));
        // This is text order, so the newest name is last only while suffixes have one digit. With
        // a tenth row, -10 would sort before -2 and back() would no longer be the newest file.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(quarantined(), expected) << c.name;
        EXPECT_FALSE(fs::exists(registry_file())) << c.name;
        EXPECT_EQ(read_file(data() / expected.back()).empty(), false);
    }
    // The next change writes a fresh file.
    auto r = load();
    ASSERT_TRUE(r->approve("/a.playbook.md", book("x")));
    // The offset of the version line equals the length of the comment, so the version follows the
    // leading comment directly.
    EXPECT_EQ(read_file(registry_file()).find("version: 1\n"),
              trust::registry::kRegistryComment.size());
}

TEST_F(TrustRegistryTest, AFileThatCannotBeReadIsKeptAndTheRegistryIsReadOnly) {
    // A folder in place of the file cannot be read as one, whatever the user's permissions. The
    // inner folder lets the end of the test see that nothing was replaced.
    fs::create_directories(registry_file() / "inside");
    log::Capture capture;
    auto r = load();
    EXPECT_TRUE(r->read_only());
    // Counting the lines, not just looking for one, catches a load that warns twice about the same
    // failure.
    std::size_t warnings = 0;
    for (const auto& line : capture.lines())
        if (line.find("trust registry:") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1u);
    // Questions still get an answer when the registry is read-only; only changes are refused.
    EXPECT_EQ(r->playbook_state("/a.playbook.md", kH1), TrustState::unapproved());
    auto approved = r->approve("/a.playbook.md", book("x"));
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().message(), "write trust registry");
    EXPECT_FALSE(r->record_exceptions("doc_1", kH1));
    EXPECT_TRUE(fs::is_directory(registry_file() / "inside"));
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(TrustRegistryTest, AFailedMoveAsideLeavesTheRegistryReadOnly) {
    write_registry("version: 2\n");
    // Every name the move could take is taken.
    const std::string base = "trust.yaml.corrupt-20261216-231105";
    write_file(data() / base, "older");
    // Together with the name without a suffix this takes 1000 names, after which the load gives up
    // and leaves the file where it is.
    for (int n = 2; n <= 1000; ++n) write_file(data() / (base + "-" + std::to_string(n)), "");
    auto r = load();
    EXPECT_TRUE(r->read_only());
    EXPECT_EQ(read_file(registry_file()), "version: 2\n");
    EXPECT_EQ(read_file(data() / base), "older");
    // If this approval went through, it would overwrite the version 2 file that could not be moved
    // away.
    EXPECT_FALSE(r->approve("/a.playbook.md", book("x")));
    EXPECT_EQ(read_file(registry_file()), "version: 2\n");
}

// Three entries must go: a hash in capital letters, an exception without a document and one with
// the hash "nope". Their sound neighbours stay, and the unknown top-level key does not make the
// file count as damaged.
TEST_F(TrustRegistryTest, MalformedEntriesAreDroppedAtLoad) {
    write_registry(
        "version: 1\nplaybooks:\n  - path: /a\n    hash: sha256:" + std::string(64, 'A') +
        "\n    approved_at: t\n    positions: 1\n    extra: kept out\n"
        "  - path: /b\n    hash: " +
        kH1 +
        "\n    approved_at: t\n    positions: 2\n"
        "exceptions:\n  - hash: " +
        kH1 +
        "\n    recorded_at: t\n"
        "  - document: doc_1\n    hash: nope\n    recorded_at: t\n"
        "  - document: doc_2\n    hash: " +
        kH2 +
        "\n    recorded_at: t\n"
        "unknown: 1\n");
    auto r = load();
    const auto c = r->contents();
    ASSERT_EQ(c.playbooks.size(), 1u);
    EXPECT_EQ(c.playbooks[0].path, "/b");
    ASSERT_EQ(c.exceptions.size(), 1u);
    EXPECT_EQ(c.exceptions[0].document, "doc_2");
    EXPECT_EQ(r->playbook_state("/a", "sha256:" + std::string(64, 'A')), TrustState::unapproved());
    // The exception without a document must not survive as one for the empty name.
    EXPECT_FALSE(r->exceptions_known("", kH1));
    EXPECT_TRUE(r->exceptions_known("doc_2", kH2));
}

// playbook_state() does more than answer: given an approved hash at a path whose entry doesn't
// hold it, it adds or rewrites an entry. The steps build on each other, with 1, 2, 2 and then 3
// entries, so their order matters.
TEST_F(TrustRegistryTest, StatesWithPathRepair) {
    auto r = load();
    const std::string a = file("a.playbook.md");
    const Playbook v1 = book("one", 2);
    const std::string h1 = *r->approve(a, v1);
    const auto first = r->contents().playbooks[0];

    // Edited: changed, and the snapshot still holds the approved content.
    EXPECT_EQ(r->playbook_state(a, kH2), TrustState::changed(h1));
    EXPECT_EQ(r->snapshot(h1)->positions[0].preferred, "one");

    // Copied to b while a exists: a second entry with a's time and count.
    const std::string b = file("b.playbook.md");
    EXPECT_EQ(r->playbook_state(b, h1), TrustState::approved());
    auto entries = r->contents().playbooks;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path, b);
    EXPECT_EQ(entries[1].approved_at, first.approved_at);
    EXPECT_EQ(entries[1].positions, 2u);

    // Moved from a to c: the entry of the missing path is rewritten, no third entry.
    fs::remove(a);
    // The file at a must be gone before c is asked about. With a still in place, c would get an
    // entry of its own, as b did.
    const std::string c = file("c.playbook.md");
    EXPECT_EQ(r->playbook_state(c, h1), TrustState::approved());
    entries = r->contents().playbooks;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, c);
    // The repair is saved at once, so a fresh load sees the same entries.
    EXPECT_EQ(load()->contents(), r->contents());

    // d approved with other content, then rewritten to hold h1: it takes h1, and the
    // snapshot of its old hash goes.
    const std::string d = file("d.playbook.md");
    const std::string h2 = *r->approve(d, book("two"));
    ASSERT_TRUE(fs::exists(snapshot(h2)));
    // The entry of d goes from h2 with one position to h1 with two. No entry carries h2 any more,
    // so its snapshot is deleted, while b and c still hold h1.
    EXPECT_EQ(r->playbook_state(d, h1), TrustState::approved());
    entries = r->contents().playbooks;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].hash, h1);
    EXPECT_EQ(entries[2].positions, 2u);
    EXPECT_FALSE(fs::exists(snapshot(h2)));
    EXPECT_TRUE(fs::exists(snapshot(h1)));
}

TEST_F(TrustRegistryTest, ReapprovalReplacesTheEntryAndKeepsSharedSnapshots) {
    auto r = load();
    const std::string a = file("a.playbook.md"), b = file("b.playbook.md");
    const std::string h1 = *r->approve(a, book("one"));
    ASSERT_TRUE(r->approve(a, book("one")));  // identical content: the snapshot stays
    EXPECT_TRUE(fs::exists(snapshot(h1)));
    EXPECT_EQ(r->contents().playbooks.size(), 1u);

    // Equal content gives an equal hash, so a and b now share one snapshot file.
    ASSERT_TRUE(r->approve(b, book("one")));
    const std::string h2 = *r->approve(a, book("two"));
    EXPECT_TRUE(fs::exists(snapshot(h1))) << "b still carries it";
    // This takes h1 from its last holder, and only now may the shared snapshot be deleted.
    ASSERT_TRUE(r->approve(b, book("three")));
    EXPECT_FALSE(fs::exists(snapshot(h1)));
    EXPECT_TRUE(fs::exists(snapshot(h2)));
    const auto entries = r->contents().playbooks;
    ASSERT_EQ(entries.size(), 2u);
    // Re-approval keeps an entry's place: a is still first although it was approved again after b.
    EXPECT_EQ(entries[0].path, a);
    EXPECT_EQ(entries[1].path, b);

    // A snapshot edited by hand no longer hashes to its name.
    write_file(snapshot(h2), read_file(snapshot(h2)).replace(0, 1, "{ "));
    EXPECT_TRUE(r->snapshot(h2).has_value()) << "white space leaves the content the same";
    // Swapping three letters for three others keeps the JSON well-formed, so only the comparison
    // with the hash in the file name can turn the snapshot down.
    std::string edited = read_file(snapshot(h2));
    edited.replace(edited.find("two"), 3, "TWO");
    write_file(snapshot(h2), edited);
    EXPECT_FALSE(r->snapshot(h2).has_value());
    // The hash becomes part of a file name, so a string of any other shape must give no snapshot
    // and no path.
    EXPECT_FALSE(r->snapshot("../../etc/passwd").has_value());
    EXPECT_FALSE(r->snapshot_path("sha256:../x").has_value());
}

TEST_F(TrustRegistryTest, ExceptionHashes) {
    auto r = load();
    EXPECT_FALSE(r->record_exceptions("", kH1));
    auto bad = r->record_exceptions("doc_1", "sha256:nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "not a document id and content hash");

    ASSERT_TRUE(r->record_exceptions("doc_1", kH1));
    ASSERT_TRUE(r->record_exceptions("doc_2", kH1));
    // A document has one hash at a time. Recording it again drops the old entry and appends the
    // new one, so the order becomes doc_2, doc_1 and the list runs from oldest to newest.
    ASSERT_TRUE(r->record_exceptions("doc_1", kH2));
    auto e = r->contents().exceptions;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].document, "doc_2");
    EXPECT_EQ(e[1].document, "doc_1");
    EXPECT_EQ(e[1].hash, kH2);
    EXPECT_TRUE(r->exceptions_known("doc_1", kH2));
    EXPECT_FALSE(r->exceptions_known("doc_1", kH1));

    ASSERT_TRUE(r->forget_exceptions("doc_1"));
    EXPECT_FALSE(r->exceptions_known("doc_1", kH2));
    // Read back from disk, which shows that forgetting is saved too; doc_2 is the one left.
    EXPECT_EQ(load()->contents().exceptions.size(), 1u);

    // 5000 documents recorded, then a 5001st: the newest 5000 stay.
    std::string text = "version: 1\nexceptions:\n";
    for (int i = 0; i < 5000; ++i)
        text +=
            "  - document: d" + std::to_string(i) + "\n    hash: " + kH1 + "\n    recorded_at: t\n";
    write_registry(text);
    r = load();
    // Exactly 5000 entries are within the limit, so loading drops none.
    ASSERT_EQ(r->contents().exceptions.size(), 5000u);
    ASSERT_TRUE(r->record_exceptions("d5000", kH1));
    e = r->contents().exceptions;
    ASSERT_EQ(e.size(), 5000u);
    // The oldest entry, d0, made room for d5000, so the list now starts at d1.
    EXPECT_EQ(e.front().document, "d1");
    EXPECT_EQ(e.back().document, "d5000");
}

TEST(TrustRegistryPath, WhatBelongsToTheRegistry) {
    const fs::path app = "/home/u/.local/share/com.tavvel.app";
    // The rows fix the matching rules: letter case and a trailing slash make no difference, and
    // names are compared as whole path components, so trusty is not trust. A moved-aside file does
    // not belong to the registry, nor does a trust.yaml outside the app folder.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home/u/.local/share/com.tavvel.app/trust.yaml", true},
        {"/home/u/.local/share/com.tavvel.app/TRUST.YAML", true},
        {"/home/u/.local/share/com.tavvel.app/trust/", true},
        {"/home/u/.local/share/com.tavvel.app/trust/playbooks/ab.json", true},
        {"/home/u/.local/share/com.tavvel.app/trust.yaml.corrupt-20261216-231105", false},
        {"/home/u/.local/share/com.tavvel.app/trusty", false},
        {"/home/u/.local/share/com.tavvel.app/trusty/x", false},
        {"/elsewhere/trust.yaml", false},
    };
    for (const auto& [path, registry] : cases)
        EXPECT_EQ(trust::is_registry_path(path, app), registry) << path;
}

}  // namespace
