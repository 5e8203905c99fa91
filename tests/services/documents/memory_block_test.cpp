// The document memory block: its YAML form (key order, what is left out, what is kept), the
// rule limit and the emptiness test.

#include <gtest/gtest.h>

#include <string>

#include "services/documents/memory_block.hpp"
#include "util/yaml.hpp"

namespace {

using namespace tavvel_lib::services::memory_block;
namespace yaml = tavvel_lib::util::yaml;

// Turns YAML text into a block for the tests below. A text that from_yaml refuses is reported as a
// failure but still gives an empty block, so the caller's own comparison runs too.
DocumentMemoryBlock read(const std::string& text) {
    auto node = yaml::parse(text);
    EXPECT_TRUE(node) << node.error().message();
    auto block = from_yaml(*node);
    EXPECT_TRUE(block) << block.error().message();
    return block ? *block : DocumentMemoryBlock{};
}

// The input is deliberately shuffled: zeta comes first and document_type last. The output must not
// depend on that order, and the two keys the block has no field for follow the known ones, alpha
// before zeta.
TEST(MemoryBlockYaml, WritesKnownKeysInOrderThenOthersSorted) {
    const DocumentMemoryBlock block = read(
        "zeta: 1\n"
        "focus: clause 4\n"
        "playbook_exceptions:\n  - document: doc_1\n"
        "alpha: [x]\n"
        "constraints: [Use formal tone, Cite clauses]\n"
        "tone: formal\n"
        "language: pl\n"
        "document_type: contract\n");
    // Comparing the whole text also pins the list style: the flow list [x] comes back as one item
    // per line.
    EXPECT_EQ(yaml::emit(to_yaml(block)),
              "document_type: contract\n"
              "language: pl\n"
              "tone: formal\n"
              "constraints:\n  - Use formal tone\n  - Cite clauses\n"
              "focus: clause 4\n"
              "playbook_exceptions:\n  - document: doc_1\n"
              "alpha:\n  - x\n"
              "zeta: 1\n");
}

// A null and an empty list both vanish on writing, so reading and writing such a file shortens it.
TEST(MemoryBlockYaml, LeavesOutWhatIsAbsentOrEmpty) {
    const std::pair<std::string, std::string> cases[] = {
        {"tone: casual\nconstraints: []\nplaybook_exceptions: []\n", "tone: casual\n"},
        {"tone: casual\nlanguage: ~\nplaybook_exceptions: ~\nconstraints: ~\n", "tone: casual\n"},
        {"focus: ''\n", "focus: \"\"\n"},  // an empty text is still a value
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(yaml::emit(to_yaml(read(in))), want) << in;
    }
}

TEST(MemoryBlockYaml, RefusesValuesOfTheWrongShape) {
    const std::string cases[] = {
        "tone: [a]\n", "language: {a: 1}\n", "constraints: just one\n", "constraints: [[nested]]\n",
        "[a, b]\n",    "plain text\n",
    };
    for (const auto& text : cases) {
        auto node = yaml::parse(text);
        // Stops on broken YAML, so that a parse error cannot pass for a refusal by from_yaml.
        ASSERT_TRUE(node) << text;
        EXPECT_FALSE(from_yaml(*node)) << text;
    }
}

TEST(MemoryBlock, EnforceLimitsKeepsTheNewestTen) {
    for (std::size_t n : {0u, 1u, 10u, 11u, 12u, 25u}) {
        DocumentMemoryBlock block;
        // Fills the vector directly because add_constraint would drop old rules itself and leave
        // enforce_limits nothing to do.
        for (std::size_t i = 0; i < n; ++i) block.constraints.push_back("r" + std::to_string(i));
        block.enforce_limits();
        const std::size_t kept = std::min<std::size_t>(n, kMaxConstraints);
        ASSERT_EQ(block.constraints.size(), kept) << n;
        for (std::size_t i = 0; i < kept; ++i) {
            // With n = 12 and kept = 10 the first rule left is r2 and the last is r11, in their
            // old order.
            EXPECT_EQ(block.constraints[i], "r" + std::to_string(n - kept + i)) << n;
        }
    }
}

// Null and empty lists count as nothing, but a list holding a null, a damaged playbook value or an
// unknown key must still be stored, or saving would lose it.
TEST(MemoryBlock, NothingToStoreOnlyWhenEveryPartIsEmpty) {
    const std::pair<std::string, bool> cases[] = {
        {"{}\n", true},
        {"constraints: []\nplaybook_exceptions: []\n", true},
        {"playbook_exceptions: ~\n", true},
        {"document_type: contract\n", false},
        {"language: en\n", false},
        {"tone: formal\n", false},
        {"focus: x\n", false},
        {"constraints: [a]\n", false},
        {"playbook_exceptions: [~]\n", false},
        {"playbook_exceptions: damaged\n", false},
        {"other: 1\n", false},
    };
    for (const auto& [text, empty] : cases) {
        EXPECT_EQ(read(text).nothing_to_store(), empty) << text;
    }
    EXPECT_TRUE(DocumentMemoryBlock{}.nothing_to_store());
}

}  // namespace
