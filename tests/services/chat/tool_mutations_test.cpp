// The edits made for changed ranges and insertions: each names text whose first occurrence is
// the changed place, widened where the bare text occurs earlier, and the reference applier
// turns the text before into the text after.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "services/chat/tool_mutations.hpp"
#include "services/chat_types/record_reader.hpp"
#include "support/mutation_applier.hpp"

namespace {

using tavvel_lib::services::chat::tools::changes_for_ranges;
using tavvel_lib::services::chat::tools::EditCost;
using tavvel_lib::services::chat::tools::InsertStyle;
using tavvel_lib::services::chat::tools::kEditHeldFloor;
using tavvel_lib::services::chat::tools::kEditHeldPerByte;
using tavvel_lib::services::chat::tools::kEditSearchFloor;
using tavvel_lib::services::chat::tools::kEditSearchPerByte;
using tavvel_lib::services::chat::tools::mutation_for_insert;
using tavvel_lib::services::chat::tools::mutations_for_changes;
using tavvel_lib::services::chat::tools::TextChange;
using tavvel_lib::services::chat::types::TextMutation;
using tavvel_lib::services::chat_types::compact;
using tavvel_test::apply_by_place;
using tavvel_test::apply_mutations;

// Applies the changes straight to the text by byte offset, giving the result the edits are
// compared with. It runs from the last change to the first, so a replacement of another length
// moves only text already dealt with: in "cat, cat", replacing 5..8 leaves 0..3 where it was. This
// needs the changes ascending and without overlap.
std::string changed(std::string text, const std::vector<TextChange>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        text.replace(it->start, it->end - it->start, it->replacement);
    }
    return text;
}

// Drops "from" and "to" before printing, so the expected strings pin down only the kind of edit,
// the text it names and its content. Where an edit lands is checked apart from this, by applying
// it or by its `at`.
std::string wire(const std::vector<TextMutation>& ms) {
    tavvel_lib::Json out = tavvel_lib::Json::array();
    for (const auto& m : ms) {
        auto j = m.to_json();
        j.erase("from");
        j.erase("to");
        out.push_back(std::move(j));
    }
    return compact(out);
}

TEST(ChangeMutations, NameTheChangedPlaceAndNothingMoreThanNeeded) {
    struct Case {
        const char* name;
        std::string text;
        // Half-open byte ranges in `text`, not character counts: "żółw" takes seven bytes, so the
        // second word of "żółw żółw" is 8..15.
        std::vector<TextChange> changes;
        std::string mutations;
    };
    // Widening, traced: in "cat, cat" the range 5..8 cannot be named "cat", which first occurs at
    // 0, but " cat" first occurs at 4, so the space joins both find and content. In "aaaa" the
    // last letter cannot be "a", "aa" or "aaa", as each of them first occurs at 0, so only the
    // whole text names it. Later edits are searched in the text the earlier ones leave: after the
    // first edit in "cat and dog, cat" the second " cat" is still the first one, at 12.
    const Case cases[] = {
        {"a lone occurrence is named bare",
         "alpha beta",
         {{6, 10, "gamma"}},
         R"([{"type":"replace","find":"beta","content":"gamma"}])"},
        {"a deletion stays a delete while unambiguous",
         "alpha beta",
         {{5, 10, ""}},
         R"([{"type":"delete","find":" beta"}])"},
        {"the second of two equal texts is widened",
         "cat, cat",
         {{5, 8, "dog"}},
         R"([{"type":"replace","find":" cat","content":" dog"}])"},
        {"a widened delete puts the neighbours back as a replace",
         "ab ab",
         {{3, 5, ""}},
         R"([{"type":"replace","find":" ab","content":" "}])"},
        {"a range equal to its replacement gives no edit",
         "Terms terms",
         {{0, 5, "Terms"}, {6, 11, "Terms"}},
         R"([{"type":"replace","find":"terms","content":"Terms"}])"},
        {"a replacement holding its own text moves the later edits",
         "cat, cat",
         {{0, 3, "cat and dog"}, {5, 8, "cat and dog"}},
         R"([{"type":"replace","find":"cat","content":"cat and dog"},)"
         R"({"type":"replace","find":" cat","content":" cat and dog"}])"},
        {"widening steps over whole characters",
         "żółw żółw",
         {{8, 15, "x"}},
         R"([{"type":"replace","find":" żółw","content":" x"}])"},
        {"a repeating text widens to the left up to the start",
         "aaaa",
         {{3, 4, ""}},
         R"([{"type":"replace","find":"aaaa","content":"aaa"}])"},
    };
    for (const Case& c : cases) {
        const auto ms = mutations_for_changes(c.text, c.changes);
        EXPECT_EQ(wire(ms), c.mutations) << c.name;
        const auto applied = apply_mutations(c.text, ms);
        // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
        // text when an edit was refused.
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
        EXPECT_EQ(*applied, changed(c.text, c.changes)) << c.name;
    }
}

// Every occurrence of `find` replaced, as a match-all does it.
std::vector<TextChange> every(const std::string& text, const std::string& find,
                              const std::string& replacement) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The search resumes behind the match, so matches never overlap: "aa" in "aaaa" gives 0..2 and
    // 2..4. `find` must not be empty, or the position would never advance and the loop would not
    // end.
    for (auto at = text.find(find); at != std::string::npos; at = text.find(find, at + find.size()))
        ranges.emplace_back(at, at + find.size());
    return changes_for_ranges(ranges, replacement);
}

// A replacement that holds its find on a text that repeats made every later edit name all the
// text before it, each searched for anew: the cost grew with the square of the matches. It
// stays within a fixed multiple of the texts, and the edits still give the changed text.
TEST(ChangeMutations, CostStaysLinearWhenTheReplacementHoldsItsFind) {
    // The sentence is 32 bytes with 11 small "a", so the loop ends at exactly 16,000 bytes with
    // 5,500 matches. The capital "A" is not one of them.
    std::string prose;
    while (prose.size() < 16'000) prose += "A banana, a papaya and a guava. ";
    // The last case is the plain one: once an "a" has become "b", the next "a" is again the first
    // in the text and its bare name will do. In the others each replacement leaves an "a" in front
    // of the matches still to come.
    const struct {
        const char* name;
        std::string text;
        const char* find;
        const char* replacement;
    } cases[] = {
        {"a run of one letter doubled", std::string(16'000, 'a'), "a", "aa"},
        {"a run of one letter behind digits", std::string(16'000, 'a'), "a", "10a"},
        {"prose", prose, "a", "10a"},
        {"a replacement without its find", std::string(16'000, 'a'), "a", "b"},
    };
    for (const auto& c : cases) {
        const auto changes = every(c.text, c.find, c.replacement);
        // The size the cost is measured against is the text plus all replacements. Doubling 16,000
        // letters gives 16,000 + 32,000 = 48,000 bytes.
        std::size_t bytes = c.text.size();
        for (const auto& change : changes) bytes += change.replacement.size();
        EditCost cost;
        const auto ms = mutations_for_changes(c.text, changes, &cost);
        // The limit grows in step with `bytes`, with the floor as a constant share for short
        // texts. A cost that grows with the square of the matches would quadruple when the text
        // doubles, while this limit about doubles.
        EXPECT_LE(cost.searched, 2 * (kEditSearchPerByte * bytes + kEditSearchFloor)) << c.name;
        EXPECT_LE(cost.held, 2 * (kEditHeldPerByte * bytes + kEditHeldFloor)) << c.name;
        // A low cost proves nothing if the edits are wrong, so the same edits must still produce
        // the changed text.
        const auto applied = apply_mutations(c.text, ms);
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
        EXPECT_EQ(*applied, changed(c.text, changes)) << c.name;
    }
}

TEST(InsertMutations, EndExactlyAtTheInsertionPoint) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t offset;
        InsertStyle style;
        // The anchor is a half-open byte range, and it may be empty, as for the insertion on an
        // empty line.
        std::size_t anchor_start;
        std::size_t anchor_end;
        std::string mutation;
    };
    // An "after" text must have its first occurrence end at the offset. In "Note\nNote\nEnd" the
    // bare "Note" ends at 4, while "\nNote" starts at 4 and ends at 9, as wanted. A "before" text
    // must first start at the offset, so it widens to the right: "Intro " is first found at 6. In
    // "abab" at 2 there is nothing to the right left to add and "ab" starts at 0, so the edit
    // turns into an insert after "b", which first ends at 2.
    const Case cases[] = {
        {"at the start with an empty after", "Intro\nBody", 0, InsertStyle::After, 0, 0,
         R"({"type":"insert","after":"","content":"X"})"},
        {"after an anchor, from the anchor to the line feed", "Intro text\nBody", 10,
         InsertStyle::After, 0, 0, R"({"type":"insert","after":"Intro text","content":"X"})"},
        {"after an anchor whose line also occurs earlier", "Note\nNote\nEnd", 9, InsertStyle::After,
         5, 9, R"({"type":"insert","after":"\nNote","content":"X"})"},
        {"an empty line is named by the line feeds before it", "a\n\nb\n\nc", 3, InsertStyle::After,
         3, 3, R"({"type":"insert","after":"\n\n","content":"X"})"},
        {"before an anchor on the first line", "Intro\nIntro", 0, InsertStyle::Before, 0, 5,
         R"({"type":"insert_before","before":"Intro","content":"X"})"},
        {"before an anchor that also starts earlier", "Intro\nIntro more", 6, InsertStyle::Before,
         6, 11, R"({"type":"insert_before","before":"Intro ","content":"X"})"},
        {"before a repeating tail falls back to the text before", "abab", 2, InsertStyle::Before, 2,
         4, R"({"type":"insert","after":"b","content":"X"})"},
        {"at the end is an append", "Intro", 5, InsertStyle::End, 5, 5,
         R"({"type":"append","content":"X"})"},
        {"after the last line without a line feed is an insert", "a\nlast", 6, InsertStyle::After,
         2, 6, R"({"type":"insert","after":"last","content":"X"})"},
    };
    for (const Case& c : cases) {
        const TextMutation m =
            mutation_for_insert(c.text, c.offset, "X", c.style, c.anchor_start, c.anchor_end);
        EXPECT_EQ(wire({m}), "[" + std::string(c.mutation) + "]") << c.name;
        // ASCII texts: the editor's offset is the byte offset.
        EXPECT_EQ(m.at, (TextMutation::Span{c.offset, c.offset})) << c.name;
        const auto applied = apply_mutations(c.text, {m});
        ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
        std::string expected = c.text;
        expected.insert(c.offset, "X");
        EXPECT_EQ(*applied, expected) << c.name;
    }
}

TEST(RangeChanges, SkipRangesAsTheReplacementDoes) {
    // Traced: 2..6 starts before the kept 0..4 ends and is dropped, 6..9 is measured against 0..4
    // and not against the dropped range, so it stays, and 9..8 ends before it starts. What remains
    // is ascending and without overlap, as mutations_for_changes demands.
    const auto changes = changes_for_ranges({{0, 4}, {2, 6}, {6, 9}, {9, 8}, {10, 12}}, "x");
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (const auto& c : changes) kept.emplace_back(c.start, c.end);
    EXPECT_EQ(kept, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {6, 9}, {10, 12}}));
}

// Random texts over a small alphabet, so that equal texts repeat, with random changes: the
// edits always reproduce the changed text.
TEST(ChangeMutations, ReproduceRandomChangesOnRepetitiveTexts) {
    // The seed is fixed, so each run draws the same rounds and the round number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(46);
    // Characters of one, two and four bytes, so that a range or a widening that cuts a character
    // in half would show up. `length` counts characters, and it can be 0, which tests the empty
    // text too.
    const std::string alphabet[] = {"a", "b", " ", "\n", "ą", "😀"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 24);
        for (int i = 0; i < length; ++i) text += alphabet[rng() % 6];
        std::vector<std::size_t> cuts;  // character boundaries
        for (std::size_t i = 0; i <= text.size(); ++i) {
            // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so any
            // other byte starts one: "aą" gives the cuts 0, 1 and 3. The end of the text is always
            // a cut, so `cuts` is never empty and the modulo by its size below is sound.
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                cuts.push_back(i);
            }
        }
        std::vector<TextChange> changes;
        std::size_t at = 0;
        while (at + 1 < cuts.size() && rng() % 3 != 0) {
            // `at`, `from` and `to` are indexes into `cuts`, not byte offsets. `to` may equal
            // `from`, which makes the change a pure insertion, or no change at all when the
            // replacement is empty too.
            const std::size_t from = at + rng() % (cuts.size() - at);
            const std::size_t to = from + rng() % (cuts.size() - from);
            std::string replacement;
            for (unsigned i = rng() % 3; i > 0; --i) replacement += alphabet[rng() % 6];
            changes.push_back({cuts[from], cuts[to], replacement});
            // Starting one cut further on keeps the changes ascending, with at least one character
            // between them. Touching changes are therefore not drawn here; the death test below
            // covers them.
            at = to + 1;
        }
        const auto ms = mutations_for_changes(text, changes);
        const auto applied = apply_mutations(text, ms);
        ASSERT_TRUE(applied) << "round " << round << ": " << applied.error().message();
        ASSERT_EQ(*applied, changed(text, changes)) << "round " << round << " on '" << text << "'";
        const auto placed = apply_by_place(text, ms);
        ASSERT_TRUE(placed) << "round " << round << ": " << placed.error().message();
        ASSERT_EQ(*placed, changed(text, changes)) << "round " << round << " on '" << text << "'";

        const std::size_t offset = cuts[rng() % cuts.size()];
        for (InsertStyle style : {InsertStyle::After, InsertStyle::Before, InsertStyle::End}) {
            // The anchor is empty and the offset is any character boundary, so End is also asked
            // for in the middle of a text. The insertion must land at the offset whatever the
            // style.
            const TextMutation m = mutation_for_insert(text, offset, "Z", style, offset, offset);
            std::string expected = text;
            expected.insert(offset, "Z");
            const auto inserted = apply_mutations(text, {m});
            ASSERT_TRUE(inserted) << "round " << round << ": " << inserted.error().message();
            ASSERT_EQ(*inserted, expected) << "round " << round << " at " << offset;
            const auto placed = apply_by_place(text, {m});
            ASSERT_TRUE(placed) << "round " << round << ": " << placed.error().message();
            ASSERT_EQ(*placed, expected) << "round " << round << " at " << offset;
        }
    }
}

// The changes the tools hand over are ours, so breaking their order is a fault of the core,
// stopped where the edits are built rather than sent to the page as a wrong edit.
TEST(ChangeMutationsDeathTest, ChangesOutOfOrderOrOffBoundariesAbort) {
    // In this style the child process starts the test binary anew instead of going on from a bare
    // fork, so threads of the parent cannot leave it with locks held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Byte positions the cases rely on: "ż" is 2..4, the space 10..11, the emoji 11..15, and the
    // whole text is 19 bytes long.
    const std::string text = "Zażółć 😀 end";
    struct Case {
        const char* name;
        std::vector<TextChange> changes;
        // A pattern searched for in what the dying process writes to stderr, so a part of the
        // message is enough. Order is reported ahead of boundaries: the overlapping case also
        // starts at 3, inside "ż", yet the order message is expected.
        const char* rule;
    };
    const Case cases[] = {
        {"overlapping", {{0, 4, "x"}, {3, 6, "y"}}, "ascending and without overlap"},
        {"descending", {{10, 11, "x"}, {0, 1, "y"}}, "ascending and without overlap"},
        {"ending before it starts", {{5, 2, "x"}}, "ascending and without overlap"},
        {"beyond the text", {{0, text.size() + 1, "x"}}, "ascending and without overlap"},
        {"inside a two-byte letter", {{3, 4, "x"}}, "character boundaries"},
        {"inside the emoji", {{0, 13, "x"}}, "character boundaries"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH((void)mutations_for_changes(text, c.changes), c.rule) << c.name;
    }
    // Touching changes are in order.
    const std::vector<TextChange> touching = {{0, 2, "A"}, {2, 4, "B"}};
    EXPECT_EQ(*apply_by_place(text, mutations_for_changes(text, touching)),
              changed(text, touching));
}

TEST(ReferenceApplier, RefusesEditsThatNameNothing) {
    struct Case {
        const char* name;
        TextMutation mutation;
    };
    // An empty find or "before" is refused although a plain string search would find it at 0. Only
    // an insert takes an empty "after", meaning the start of the text, as the sequence below
    // shows.
    const Case cases[] = {
        {"a find that does not occur", TextMutation{TextMutation::Replace{"zzz", "y"}}},
        {"an empty find", TextMutation{TextMutation::Delete{""}}},
        {"an empty before", TextMutation{TextMutation::InsertBefore{"", "y"}}},
        {"an after that does not occur", TextMutation{TextMutation::Insert{"q", "y"}}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(apply_mutations("abc", {c.mutation})) << c.name;
    }
    // Each edit works on the text the one before it left: "<abc abc", "<x abc", "<x [abc",
    // "<x[abc", "<x[abc>". The bracket lands at the second "abc" because the first has already
    // become "x", so another order would give another text.
    const auto fine =
        apply_mutations("abc abc", {TextMutation{TextMutation::Insert{"", "<"}},
                                    TextMutation{TextMutation::Replace{"abc", "x"}},
                                    TextMutation{TextMutation::InsertBefore{"abc", "["}},
                                    TextMutation{TextMutation::Delete{" "}},
                                    TextMutation{TextMutation::Append{">"}}});
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, "<x[abc>");
}

}  // namespace
