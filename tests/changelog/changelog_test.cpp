// The release notes: the embedded text as shipped, and what the reader accepts and refuses.

#include <gtest/gtest.h>

#include <map>

#include "changelog/changelog.hpp"

using namespace tavvel_lib;
using changelog::ChangeType;

namespace {

// Pins the shipped text exactly, so adding a release or a change entry means updating the version
// list, the total and the count of its type here together.
TEST(EmbeddedChangelog, HoldsEveryReleaseInOrderWithItsCounts) {
    const auto& log = changelog::changelog();
    const std::vector<std::string> versions = {"1.0.0", "1.1.0", "1.2.0", "1.2.1", "1.2.2", "1.3.0",
                                               "1.3.1", "1.3.2", "1.3.3", "1.3.4", "1.3.5", "1.3.6",
                                               "1.4.0", "1.4.1", "1.5.0", "1.6.0", "1.6.1"};
    std::vector<std::string> seen;
    std::map<ChangeType, int> counts;
    int changes = 0;
    std::string last_date;
    for (const auto& e : log.versions) {
        seen.push_back(e.version);
        // The shipped notes are held to more than the reader demands: parsing accepts an entry
        // without a summary or with the maintenance mark, but here each release needs a non-empty
        // summary and no such mark.
        EXPECT_TRUE(e.summary && !e.summary->empty()) << e.version;
        EXPECT_FALSE(e.maintenance) << e.version;
        EXPECT_EQ(e.date.size(), 10u) << e.version;
        // Dates are compared as text, which follows the calendar only while they are written year
        // first with padded fields: "2025-01-02" sorts after "2025-01-01". The empty starting
        // value lets the first release pass, and two releases on one date fail.
        EXPECT_GT(e.date, last_date) << e.version;
        last_date = e.date;
        for (const auto& c : e.changes) {
            ++counts[c.type];
            ++changes;
            EXPECT_FALSE(c.text.empty()) << e.version;
        }
    }
    // Comparing the whole list catches a missing, extra, repeated or misplaced release, oldest
    // first.
    EXPECT_EQ(seen, versions);
    // The total is the sum of the four counts below, 55 + 41 + 46 + 2 = 144, so a change of some
    // further type would break it.
    EXPECT_EQ(changes, 144);
    EXPECT_EQ(counts[ChangeType::Added], 55);
    EXPECT_EQ(counts[ChangeType::Changed], 41);
    EXPECT_EQ(counts[ChangeType::Fixed], 46);
    EXPECT_EQ(counts[ChangeType::Removed], 2);
    // One parse for every caller.
    EXPECT_EQ(&changelog::changelog(), &log);
}

TEST(ChangelogReader, AcceptsTheDocumentedFormAndRefusesEverythingElse) {
    const std::string head = "# notes\nversions:\n";
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"full entry",
         head + "  - version: '1.0.0'\n    date: '2025-01-01'\n    summary: 'S.'\n"
                "    changes:\n      - type: 'added'\n        text: 'T.'\n",
         true},
        {"maintenance entry",
         head + "  - version: '1.0.1'\n    date: '2025-01-02'\n    maintenance: true\n"
                "    changes: []\n",
         true},
        {"unknown keys are ignored",
         head + "  - version: '1.0.0'\n    date: '2025-01-01'\n    author: 'x'\n"
                "    changes:\n      - type: 'fixed'\n        text: 'T.'\n        issue: 4\n",
         true},
        {"no entries", "versions: []\n", true},
        {"capital change type",
         head + "  - version: '1.0.0'\n    date: 'd'\n    changes:\n"
                "      - type: 'Added'\n        text: 'T.'\n",
         false},
        {"unknown change type",
         head + "  - version: '1.0.0'\n    date: 'd'\n    changes:\n"
                "      - type: 'security'\n        text: 'T.'\n",
         false},
        {"version written as a number", head + "  - version: 1.0\n    date: 'd'\n    changes: []\n",
         false},
        {"missing date", head + "  - version: '1.0.0'\n    changes: []\n", false},
        {"missing changes", head + "  - version: '1.0.0'\n    date: 'd'\n", false},
        {"maintenance not a boolean",
         head + "  - version: '1.0.0'\n    date: 'd'\n    maintenance: 'yes'\n    changes: []\n",
         false},
        {"change without text",
         head + "  - version: '1.0.0'\n    date: 'd'\n    changes:\n      - type: 'added'\n",
         false},
        {"no versions key", "releases: []\n", false},
        {"not YAML", "versions: [\n", false},
    };
    // The date 'd' in refused cases is not what fails them, since the lookup test below parses
    // dates just as short; each is refused for the fault its name gives.
    for (const auto& c : cases) {
        auto r = changelog::parse_changelog(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().full_message());
        if (!r) {
            // Broken YAML and a well-formed text of the wrong shape must both carry this same
            // outer message; the particulars appear only in the full message.
            EXPECT_EQ(r.error().message(), "parsing changelog.yaml") << c.name;
        }
    }
}

// The near misses 'v1.6.1' and '1.6.01' come first, so a lookup that dropped the prefix or
// compared numbers would give date "a" or "b". Of the two exact matches, "c" shows the earlier one
// is taken; "d" would mean the later.
TEST(ChangelogReader, LookupIsByExactTextAndTheFirstEntryWins) {
    auto r = changelog::parse_changelog(
        "versions:\n"
        "  - {version: 'v1.6.1', date: 'a', changes: []}\n"
        "  - {version: '1.6.01', date: 'b', changes: []}\n"
        "  - {version: '1.6.1', date: 'c', maintenance: true, changes: []}\n"
        "  - {version: '1.6.1', date: 'd', summary: 'S.', changes: []}\n");
    ASSERT_TRUE(r) << r.error().full_message();
    const auto* e = r->find("1.6.1");
    // Stops the test here on a null result, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->date, "c");
    // Without a summary the key is left out; changes stay an array when empty.
    EXPECT_EQ(e->to_json().dump(),
              R"({"version":"1.6.1","date":"c","maintenance":true,"changes":[]})");
    EXPECT_EQ(r->find("1.6.2"), nullptr);
}

}  // namespace
