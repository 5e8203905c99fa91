// The answer finisher on real files in a workspace root: the text the user sees, the memory
// block written into the front matter alone, and the rules reported as really added.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filesystem/frontmatter.hpp"
#include "filesystem/guarded_replace.hpp"
#include "services/chat/answer_finisher.hpp"
#include "services/chat/memory_files.hpp"
#include "services/chat/step_rules.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib::services::chat;
using tavvel_lib::filesystem::frontmatter::snapshot_mtime;
using tavvel_lib::services::chat::types::MemoryChanges;
using tavvel_test::read_file;

class AnswerFinisherTest : public tavvel_test::MemoryFilesTest {
  protected:
    FinishedAnswer finish(std::string_view answer, const std::optional<std::string>& path,
                          bool cut_off = false) {
        return finish_answer(runtime_, answer, path, cut_off, files());
    }
    tavvel_lib::runtime::Runtime runtime_{{2, 2}};
};

// A document in the writer's own layout, so that a rewrite changes only `tavvel`.
std::string doc_with(const std::string& tavvel_block) {
    return "---\nid: doc_aaaaaaaaaaaa\ntitle: Supply contract\ncreated: 2024-05-01T10:00:00Z\n"
           "modified: 2024-05-01T10:00:00Z\nstatus: active\n" +
           tavvel_block + "---\n\n# Supply contract\n\nBody line.\n";
}

std::string rules_block(int from, int to) {
    std::string out = "tavvel:\n  constraints:\n";
    for (int i = from; i <= to; ++i) out += "    - r" + std::to_string(i) + "\n";
    return out;
}

std::vector<std::string> rules(int from, int to, const std::string& prefix = "r") {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST_F(AnswerFinisherTest, TagsChangeOnlyTheMemoryMapping) {
    // A front matter as the writer lays it out, with a quoted title and keys the record does
    // not know: after the two writes the file differs only by the lines of `tavvel`.
    const std::string head =
        "---\n"
        "id: doc_aaaaaaaaaaaa\n"
        "title: 'Supply contract'\n"
        "created: 2024-05-01T10:00:00Z\n"
        "modified: 2024-05-02T10:00:00.250Z\n"
        "tags:\n"
        "  - legal\n"
        "  - supply\n"
        "status: draft\n";
    const std::string tail =
        "custom_key: \"kept as written\"\n"
        "another: 12\n"
        "---\n"
        "\n"
        "# Supply contract\n"
        "\n"
        "  Indented body line.\n";
    const fs::path doc = write("contract.md", head + tail);
    const std::string answer =
        "Here is the summary.\n"
        "[CONSTRAINT: Use formal tone]\n"
        "More text.\n"
        "[CONSTRAINT: Cite clause numbers]\n"
        "\n"
        "[MEMORY: type=Contract, lang=EN, tone=formal]\n";
    const auto out = finish(answer, doc.string());
    EXPECT_EQ(out.text, "Here is the summary.\nMore text.");
    ASSERT_TRUE(out.memory_changes);
    EXPECT_EQ(*out.memory_changes, (MemoryChanges{{"Use formal tone", "Cite clause numbers"}, {}}));
    EXPECT_EQ(read_file(doc), head +
                                  "tavvel:\n"
                                  "  document_type: contract\n"
                                  "  language: en\n"
                                  "  tone: formal\n"
                                  "  constraints:\n"
                                  "    - Use formal tone\n"
                                  "    - Cite clause numbers\n" +
                                  tail);
    EXPECT_EQ(names(root()), std::set<std::string>{"contract.md"});
}

TEST_F(AnswerFinisherTest, NothingIsWritten) {
    const std::string full =
        "tavvel:\n  document_type: contract\n  language: en\n  tone: formal\n  constraints:\n"
        "    - Use formal tone\n";
    struct Case {
        std::string name;
        std::optional<std::string> file;  // the document's text; none: no file at all
        bool pass_path;
        std::string answer;
        bool cut_off;
        std::string text;
        std::string warning;  // a line the log must hold; empty: no warning at all
    };
    const Case cases[] = {
        {"no path", std::nullopt, false, "Answer.\n[MEMORY: type=report, lang=en]", false,
         "Answer.", ""},
        {"no path, only tags, cut off", std::nullopt, false,
         "[CONSTRAINT: a rule]\n[MEMORY: tone=casual]", true, std::string(kCutOffNote), ""},
        {"no front matter", std::string("Just a body.\n"), true, "Answer.\n[CONSTRAINT: Be brief]",
         false, "Answer.",
         "WARN [Chat] File has no readable frontmatter, memory block not persisted: "},
        {"an unclosed front matter", std::string("---\nid: doc_aaaaaaaaaaaa\nbody\n"), true,
         "[MEMORY: type=report]", false, "",
         "WARN [Chat] File has no readable frontmatter, memory block not persisted: "},
        {"a memory value of the wrong shape", doc_with("tavvel: [1, 2]\n"), true,
         "Answer. [MEMORY: type=report]", false, "Answer.",
         "WARN [Chat] File has no readable frontmatter, memory block not persisted: "},
        {"a memory key given twice", doc_with("tavvel:\n  tone: formal\n  tone: casual\n"), true,
         "Answer. [MEMORY: type=report]", false, "Answer.",
         "WARN [Chat] File has no readable frontmatter, memory block not persisted: "},
        {"a stored type is never replaced", doc_with(full), true,
         "Answer.\n[MEMORY: type=invoice, lang=pl, tone=casual]", false, "Answer.", ""},
        {"a repeated rule", doc_with(full), true, "Answer.\n[CONSTRAINT: Use formal tone]", false,
         "Answer.", ""},
        {"a tag with only invalid values is no tag", doc_with(""), true,
         "Answer.\n[MEMORY: type=a/b]", false, "Answer.\n[MEMORY: type=a/b]", ""},
        {"an empty rule", doc_with(""), true, "Answer.\n[CONSTRAINT:  ]\n\n\n", true,
         "Answer.\n\n" + std::string(kCutOffNote), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = root() / "doc.md";
        fs::remove(doc);
        if (c.file) tavvel_test::write_file(doc, *c.file);
        const auto snapshot = snapshot_mtime(doc);
        tavvel_lib::log::Capture capture;
        const auto out =
            finish(c.answer, c.pass_path ? std::optional(doc.string()) : std::nullopt, c.cut_off);
        EXPECT_EQ(out.text, c.text);
        EXPECT_FALSE(out.memory_changes);
        EXPECT_EQ(fs::exists(doc), c.file.has_value());
        if (c.file) {
            EXPECT_EQ(read_file(doc), *c.file);
            EXPECT_EQ(snapshot_mtime(doc), snapshot);  // not even replaced by the same text
        }
        std::vector<std::string> warnings;
        for (const auto& line : capture.lines()) {
            if (line.starts_with("WARN ")) warnings.push_back(line);
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        } else {
            ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        }
        EXPECT_EQ(names(root()),
                  c.file ? std::set<std::string>{"doc.md"} : std::set<std::string>{});
    }
}

TEST_F(AnswerFinisherTest, TheRulesReallyAdded) {
    struct Case {
        std::string name;
        std::string stored;
        std::string answer;
        std::vector<std::string> rules_after;
        std::optional<MemoryChanges> changes;
    };
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "[CONSTRAINT: n" + std::to_string(i) + "]\n";
    std::vector<std::string> ten_then_two = rules(3, 10);
    ten_then_two.insert(ten_then_two.end(), {"n1", "n2"});
    const Case cases[] = {
        {"two new rules when ten are stored", rules_block(1, 10),
         "[CONSTRAINT: n1]\n[CONSTRAINT: n2]", ten_then_two,
         MemoryChanges{{"n1", "n2"}, rules(1, 10)}},
        {"rules pushed out within the same write are not reported", "", twelve, rules(3, 12, "n"),
         MemoryChanges{rules(3, 12, "n"), {}}},
        {"a rule found twice is listed twice",
         rules_block(1, 1),
         "[CONSTRAINT: a] and [CONSTRAINT: a]",
         {"r1", "a"},
         MemoryChanges{{"a", "a"}, {"r1"}}},
        {"a stored rule among new ones is not reported",
         rules_block(1, 2),
         "[CONSTRAINT: r2][CONSTRAINT: b]",
         {"r1", "r2", "b"},
         MemoryChanges{{"b"}, {"r1", "r2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = write("doc.md", doc_with(c.stored));
        const auto out = finish(c.answer, doc.string());
        EXPECT_EQ(out.memory_changes, c.changes);
        const auto written = tavvel_lib::filesystem::frontmatter::parse_frontmatter(read_file(doc));
        ASSERT_TRUE(written && written->first.tavvel);
        const auto block = tavvel_lib::services::memory_block::from_yaml(*written->first.tavvel);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->constraints, c.rules_after);
        EXPECT_EQ(written->second, "# Supply contract\n\nBody line.\n");
    }
}

TEST_F(AnswerFinisherTest, TheMemoryTagIsReadFirstAndTakesItsTailWithIt) {
    const fs::path doc = write("doc.md", doc_with(""));
    const auto out =
        finish("Answer.\n[MEMORY: type=report][CONSTRAINT: Never applied]\n", doc.string());
    EXPECT_EQ(out.text, "Answer.");
    EXPECT_FALSE(out.memory_changes);
    EXPECT_EQ(read_file(doc), doc_with("tavvel:\n  document_type: report\n"));

    // Past the 100 bytes the tag is no tag; the rule after it is applied and the tag stays.
    const fs::path other = write("other.md", doc_with(""));
    const std::string tail = "[CONSTRAINT: Applied]" + std::string(90, 'x');
    const auto kept = finish("Answer.\n[MEMORY: type=report]" + tail, other.string());
    EXPECT_EQ(kept.text, "Answer.\n[MEMORY: type=report]" + std::string(90, 'x'));
    EXPECT_EQ(kept.memory_changes, (MemoryChanges{{"Applied"}, {}}));
    EXPECT_EQ(read_file(other), doc_with("tavvel:\n  constraints:\n    - Applied\n"));
}

TEST_F(AnswerFinisherTest, RequestsInEvictedMessagesAreWrittenThroughTheSameWay) {
    const fs::path doc = write("doc.md", doc_with("tavvel:\n  focus: penalties\n"));
    const auto write_done = persist_memory_change(
        runtime_, doc.string(),
        evicted_requests_mutation(
            {{"user", "Make it formal, and write in English"}, {"assistant", "more casual"}}),
        files());
    ASSERT_TRUE(write_done);
    EXPECT_EQ(write_done->before.focus, "penalties");
    EXPECT_FALSE(write_done->before.tone);
    EXPECT_EQ(write_done->after.tone, "formal");
    EXPECT_EQ(read_file(doc), doc_with("tavvel:\n  language: en\n  tone: formal\n  constraints:\n"
                                       "    - tone set to formal\n  focus: penalties\n"));
}

TEST_F(AnswerFinisherTest, AJobThatNeverRanIsAWarning) {
    const fs::path doc = write("doc.md", doc_with(""));
    runtime_.shutdown();
    tavvel_lib::log::Capture capture;
    const auto out = finish("Answer.\n[CONSTRAINT: Be brief]", doc.string());
    EXPECT_EQ(out.text, "Answer.");
    EXPECT_FALSE(out.memory_changes);
    EXPECT_EQ(read_file(doc), doc_with(""));
    EXPECT_TRUE(capture.contains("WARN [Chat] memory-block persist task join failed: "))
        << testing::PrintToString(capture.lines());
}

}  // namespace
