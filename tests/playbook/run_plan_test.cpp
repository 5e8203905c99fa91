// The run plan of a Playbook Check over playbooks read from their files: the grouping of
// 0 to 41 positions, one group on the cloud, the keys, and the exact block text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "playbook/file.hpp"
#include "playbook/run_plan.hpp"
#include "support/temp_dir.hpp"

namespace {

// No data folder here: nothing is private to these reads.
const tavvel_lib::filesystem::private_files::PrivateFiles kNoPrivateFiles{};

namespace fs = std::filesystem;
namespace pb = tavvel_lib::playbook;
using tavvel_test::write_file;

// The checked-in fixtures are read in place from the source tree, whose path is fixed at build
// time; the generated playbooks go to a temporary folder instead.
const fs::path kFixtures = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "playbook" / "fixtures";

// Reduces groups to their lengths, so a test can state the split without listing the indices.
std::vector<std::size_t> sizes(const std::vector<std::vector<std::size_t>>& groups) {
    std::vector<std::size_t> out;
    for (const auto& g : groups) out.push_back(g.size());
    return out;
}

// The cases fit a split into as few groups as a limit of twenty allows, with sizes that differ by
// at most one and the larger ones in front. With single set, the limit does not apply.
TEST(RunPlan, GroupsAreConsecutiveRunsOfAtMostTwentyLargerFirst) {
    struct Case {
        std::size_t n;
        bool single;
        std::vector<std::size_t> sizes;
    };
    // For 41 positions three groups are needed; 41 is 3 times 13 plus 2, so the first two groups
    // take 14. For 21 the split is 11 and 10, not 20 and 1. Zero positions give no group at all,
    // even with single set.
    const std::vector<Case> cases = {
        {0, false, {}},        {0, true, {}},         {1, false, {1}},           {20, false, {20}},
        {21, false, {11, 10}}, {40, false, {20, 20}}, {41, false, {14, 14, 13}}, {41, true, {41}},
        {21, true, {21}},
    };
    for (const Case& c : cases) {
        const auto groups = pb::group_indices(c.n, c.single);
        EXPECT_EQ(sizes(groups), c.sizes) << c.n << " " << c.single;
        // Indices start at 0 and must run on across group borders, so next catches a gap, a repeat
        // or a wrong order, and its final value catches missing positions at the end.
        std::size_t next = 0;
        for (const auto& g : groups)
            for (std::size_t i : g) EXPECT_EQ(i, next++) << c.n;
        EXPECT_EQ(next, c.n);
    }
    // Keys count from 1 and are padded to two digits; a third digit is kept, not cut.
    EXPECT_EQ(pb::position_key(1), "p01");
    EXPECT_EQ(pb::position_key(12), "p12");
    EXPECT_EQ(pb::position_key(100), "p100");
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a temporary
// folder.
class RunPlanFiles : public ::testing::Test {
  protected:
    // A playbook of `n` positions read from its file; even positions have one acceptable item.
    pb::file::LoadedPlaybook playbook_of(std::size_t n) {
        std::string text = "# Playbook: Supply\n\n- Governing law: Polish\n\nTerms we accept.\n";
        for (std::size_t i = 1; i <= n; ++i) {
            text += "\n## Clause " + std::to_string(i) + "\n\n- Preferred: Wording " +
                    std::to_string(i) + ".\n";
            if (i % 2 == 0) text += "- Acceptable: Fallback " + std::to_string(i) + ".\n";
        }
        // canonical resolves symbolic links, so the reader gets a real path even where the
        // system's temporary folder is reached through a link, as on macOS.
        const fs::path path = fs::canonical(tmp_.path()) / "supply.playbook.md";
        write_file(path, text);
        auto loaded = pb::file::read_playbook(path.string(), kNoPrivateFiles);
        // ASSERT_TRUE cannot be used in a function that returns a value. After a failed read the
        // caller gets an empty playbook, and its own checks on the number of positions then stop
        // it.
        EXPECT_TRUE(loaded) << loaded.error().message();
        return loaded ? *loaded : pb::file::LoadedPlaybook{};
    }
    tavvel_test::TempDir tmp_{"tavvel-plan"};
};

TEST_F(RunPlanFiles, APlanOfTheFixtureHasItsExactBlock) {
    auto loaded =
        pb::file::read_playbook((kFixtures / "nda-en.playbook.md").string(), kNoPrivateFiles);
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto plan = pb::PlaybookRunPlan::build(*loaded, false);
    EXPECT_EQ(plan.playbook_name, "Mutual NDA");
    EXPECT_EQ(plan.file_name, "nda-en.playbook.md");
    EXPECT_EQ(plan.hash, loaded->hash);
    EXPECT_EQ(plan.review, pb::types::ReviewFields::from_playbook(loaded->playbook));
    ASSERT_EQ(plan.blocks.size(), 1u);
    // Blank lines separate the header and the positions, and the block ends without a line feed. A
    // part with no value leaves no line behind: p02 has neither Acceptable nor Unacceptable.
    EXPECT_EQ(plan.blocks[0],
              "Playbook: Mutual NDA\n"
              "Agreement type: Non-disclosure agreement\n"
              "Our side: Discloser\n"
              "Governing law: England and Wales\n"
              "\n"
              "p01: Confidentiality period\n"
              "  Preferred: Five years from disclosure.\n"
              "  Acceptable:\n"
              "    - Three years from disclosure.\n"
              "    - Two years for trade secrets only; never less.\n"
              "  Unacceptable: Less than two years.\n"
              "\n"
              "p02: Governing law\n"
              "  Preferred: The laws of England and Wales.");
    // The plan keeps the id and the priority next to the key, although the block text shows
    // neither.
    EXPECT_EQ(plan.positions[0], (pb::PlanPosition{"p01", "confidentiality-period", 2, true,
                                                   pb::types::Priority::High}));
    EXPECT_EQ(plan.group_size(), 2u);
}

// The 21 positions split into 11 and 10, so the second group opens with the twelfth. Keys count
// over the whole playbook rather than within a group, and the second block repeats the header
// lines.
TEST_F(RunPlanFiles, TheSecondGroupOfTwentyOnePositionsOpensWithP12) {
    const auto loaded = playbook_of(21);
    ASSERT_EQ(loaded.playbook.positions.size(), 21u);
    const auto plan = pb::PlaybookRunPlan::build(loaded, false);
    ASSERT_EQ(plan.blocks.size(), 2u);
    EXPECT_EQ(plan.group_size(), 11u);
    // The cut falls on the blank line before p13, so the text compared still ends with the line
    // feed that closes the p12 entry.
    EXPECT_EQ(plan.blocks[1].substr(0, plan.blocks[1].find("\np13")),
              "Playbook: Supply\n"
              "Governing law: Polish\n"
              "\n"
              "p12: Clause 12\n"
              "  Preferred: Wording 12.\n"
              "  Acceptable:\n"
              "    - Fallback 12.\n");
    EXPECT_EQ(plan.group_keys(1).front(), "p12");
    EXPECT_EQ(plan.group_keys(1).back(), "p21");
    // Clause 21 is odd and has no fallback, so its preferred wording is the last text of the
    // block.
    EXPECT_TRUE(plan.blocks[1].ends_with("p21: Clause 21\n  Preferred: Wording 21."));
    // On the cloud the same playbook is one group, one block.
    const auto cloud = pb::PlaybookRunPlan::build(loaded, true);
    // The flag passed to build lifts the limit of twenty, and group_size follows the one large
    // group.
    EXPECT_EQ(sizes(cloud.groups), std::vector<std::size_t>{21});
    EXPECT_EQ(cloud.blocks.size(), 1u);
    EXPECT_EQ(cloud.group_size(), 21u);
}

// This playbook is built in memory with nothing but a name. No empty header-only block may appear,
// and group_size must give 0 although there is no first group to measure.
TEST_F(RunPlanFiles, APlanWithoutPositionsHasNoGroups) {
    pb::file::LoadedPlaybook empty;
    empty.playbook.name = "Empty";
    const auto plan = pb::PlaybookRunPlan::build(empty, false);
    EXPECT_TRUE(plan.groups.empty());
    EXPECT_TRUE(plan.blocks.empty());
    EXPECT_EQ(plan.group_size(), 0u);
}

}  // namespace
