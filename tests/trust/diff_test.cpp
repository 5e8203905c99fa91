// The playbook diff over its edge cases as one table, each compared with the whole JSON
// reply it gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/compact_json.hpp"
#include "trust/diff.hpp"

namespace {

using namespace tavvel_lib;
using playbook::types::PlaybookContent;
using playbook::types::Position;

// With no title given, the title is the id itself, so going from pos("a") to pos("x") changes two
// fields, title and id, as the retitled heading cases expect. The preferred text is the same "p"
// everywhere, so it shows up in a diff only where a case sets it.
Position pos(const std::string& id, const std::string& title = "") {
    Position p;
    p.id = id;
    p.title = title.empty() ? id : title;
    p.preferred = "p";
    return p;
}

// Name and description are the same for every content built here, which is why both are null in
// the replies of cases that don't set them afterwards.
PlaybookContent with(std::vector<Position> positions) {
    PlaybookContent c;
    c.name = "N";
    c.description = "D";
    c.positions = std::move(positions);
    return c;
}

// The name is used only in failure messages, to tell which row of the table broke.
struct Case {
    const char* name;
    PlaybookContent old_content;
    PlaybookContent new_content;
    std::string expected;  // the compact JSON of the diff
};

// An empty diff still carries all seven keys: null for name and description, an empty array for
// each list. The loop below also uses this text to decide what any() must return.
constexpr const char* kNothing =
    R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[],"changed":[]})";

TEST(PlaybookDiff, EdgeCases) {
    // The positions are left equal to those of the old content, so only the two top-level strings
    // may differ.
    PlaybookContent renamed = with({pos("a")});
    renamed.name = "M";
    renamed.description = "E";
    // The three header values cover three outcomes: our_side is only in the old content,
    // agreement_type only in the new one, and governing_law is "PL" in both and so must not be
    // listed.
    PlaybookContent header_old = with({});
    header_old.header.our_side = "Buyer";
    header_old.header.governing_law = "PL";
    PlaybookContent header_new = with({});
    header_new.header.agreement_type = "NDA";
    header_new.header.governing_law = "PL";

    // The same two items in opposite order. The list counts as changed, so the order of acceptable
    // wordings is part of the content.
    Position reordered = pos("a");
    reordered.acceptable = {"y", "x"};
    Position listed = pos("a");
    listed.acceptable = {"x", "y"};
    // The note is present but empty, while pos("a") leaves it unset. The diff must keep the two
    // apart: null on the old side, "" on the new.
    Position empty_note = pos("a");
    empty_note.note = "";
    // The id stays "a" although the title becomes "A2", so the diff pairs this with the old "a"
    // and reports a changed title instead of a removal and an addition. The acceptable list is
    // left alone and is therefore missing from the expected fields.
    Position every = pos("a", "A2");
    every.required = true;
    every.priority = playbook::types::Priority::High;
    every.preferred = "q";
    every.unacceptable = "u";
    every.model_wording = "m";
    every.note = "n";
    every.source = "s";

    // Places count from 1. Moves are judged among the positions both sides share: when b is
    // removed from a, b, c, the position c goes from place 3 to 2 but is not reported. A removed
    // entry gives its old index, an added one its new index.
    const std::vector<Case> cases = {
        {"identical contents", with({pos("a"), pos("b")}), with({pos("a"), pos("b")}), kNothing},
        {"name and description", with({pos("a")}), renamed,
         R"({"name":{"old":"N","new":"M"},"description":{"old":"D","new":"E"},"header":[],)"
         R"("added":[],"removed":[],"moved":[],"changed":[]})"},
        {"header values deleted, added and kept", header_old, header_new,
         R"({"name":null,"description":null,"header":[{"field":"agreement_type","old":null,)"
         R"("new":"NDA"},{"field":"our_side","old":"Buyer","new":null}],"added":[],)"
         R"("removed":[],"moved":[],"changed":[]})"},
        {"a rotation moves all three", with({pos("a"), pos("b"), pos("c")}),
         with({pos("b"), pos("c"), pos("a")}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[)"
         R"({"id":"b","title":"b","from":2,"to":1},{"id":"c","title":"c","from":3,"to":2},)"
         R"({"id":"a","title":"a","from":1,"to":3}],"changed":[]})"},
        {"a removal moves nothing", with({pos("a"), pos("b"), pos("c")}),
         with({pos("a"), pos("c")}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[{"id":"b",)"
         R"("title":"b","index":2}],"moved":[],"changed":[]})"},
        {"a retitled heading keeps its place", with({pos("a"), pos("b")}),
         with({pos("x"), pos("b")}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[],)"
         R"("changed":[{"id":"x","title":"x","fields":[{"field":"title","old":"a","new":"x"},)"
         R"({"field":"id","old":"a","new":"x"}]}]})"},
        {"a retitled heading that also moved is removed and added", with({pos("a"), pos("b")}),
         with({pos("b"), pos("x")}),
         R"({"name":null,"description":null,"header":[],"added":[{"id":"x","title":"x",)"
         R"("index":2}],"removed":[{"id":"a","title":"a","index":1}],"moved":[],"changed":[]})"},
        {"an acceptable list that only changed order", with({listed}), with({reordered}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[],)"
         R"("changed":[{"id":"a","title":"a","fields":[{"field":"acceptable","old":["x","y"],)"
         R"("new":["y","x"]}]}]})"},
        {"absent against empty is a change", with({pos("a")}), with({empty_note}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[],)"
         R"("changed":[{"id":"a","title":"a","fields":[{"field":"note","old":null,"new":""}]}]})"},
        {"every field in its order", with({pos("a")}), with({every}),
         R"({"name":null,"description":null,"header":[],"added":[],"removed":[],"moved":[],)"
         R"("changed":[{"id":"a","title":"A2","fields":[{"field":"title","old":"a","new":"A2"},)"
         R"({"field":"required","old":false,"new":true},{"field":"priority","old":"medium",)"
         R"("new":"high"},{"field":"preferred","old":"p","new":"q"},{"field":"unacceptable",)"
         R"("old":null,"new":"u"},{"field":"model_wording","old":null,"new":"m"},)"
         R"({"field":"note","old":null,"new":"n"},{"field":"source","old":null,"new":"s"}]}]})"},
        {"changes come in new order, additions at the end", with({pos("b"), pos("a")}),
         with({every, pos("b"), pos("c")}),
         R"({"name":null,"description":null,"header":[],"added":[{"id":"c","title":"c",)"
         R"("index":3}],"removed":[],"moved":[{"id":"a","title":"A2","from":2,"to":1},)"
         R"({"id":"b","title":"b","from":1,"to":2}],"changed":[{"id":"a","title":"A2",)"
         R"("fields":[{"field":"title","old":"a","new":"A2"},{"field":"required","old":false,)"
         R"("new":true},{"field":"priority","old":"medium","new":"high"},{"field":"preferred",)"
         R"("old":"p","new":"q"},{"field":"unacceptable","old":null,"new":"u"},)"
         R"({"field":"model_wording","old":null,"new":"m"},{"field":"note","old":null,)"
         R"("new":"n"},{"field":"source","old":null,"new":"s"}]}]})"},
    };
    // Comparing the whole text also fixes the order of keys and of list entries, so a reordering
    // in the JSON output fails here even when the values are right.
    for (const Case& c : cases) {
        const trust::diff::PlaybookDiff d = trust::diff::diff(c.old_content, c.new_content);
        EXPECT_EQ(playbook::compact_json(trust::diff::to_json_value(d)), c.expected) << c.name;
        // Only the row that expects kNothing may give a false any(); each other row must give
        // true.
        EXPECT_EQ(d.any(), std::string(c.expected) != kNothing) << c.name;
    }
}

}  // namespace
