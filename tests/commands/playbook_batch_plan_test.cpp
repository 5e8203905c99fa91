// The Playbook Check's two helpers of the batch commands: the approved playbook of a run's
// context, through the source over a real registry and real files, and the section size of a
// check with the worked numbers and the saturating steps.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "commands/playbook_batch.hpp"
#include "playbook/file.hpp"
#include "support/temp_dir.hpp"
#include "trust/approved.hpp"

namespace {

// No data folder here: nothing is private to these reads.
const tavvel_lib::filesystem::private_files::PrivateFiles kNoPrivateFiles{};

namespace fs = std::filesystem;
namespace pb = tavvel_lib::playbook;
namespace pbb = tavvel_lib::commands::playbook_batch;
using tavvel_lib::providers::ProviderType;
using tavvel_lib::services::execution::SizingInputs;
using tavvel_lib::tavvels::types::ExecutionContext;
using tavvel_lib::tavvels::types::ExecutionMode;
using tavvel_lib::tavvels::types::Tavvel;
using tavvel_test::read_file;
using tavvel_test::write_file;

const fs::path kFixtures = fs::path(TAVVEL_SOURCE_DIR) / "tests" / "playbook" / "fixtures";

TEST(ApprovedPlaybook, EveryMessageOfTheRunsPlaybookIsReached) {
    tavvel_test::TempDir tmp("tavvel-pbrun");
    const fs::path base = fs::canonical(tmp.path());
    auto registry = tavvel_lib::trust::registry::TrustRegistry::load(base / "data");
    const tavvel_lib::trust::RegistryPlaybookSource source(registry, {}, {});
    const fs::path path = base / "nda.playbook.md";
    fs::copy_file(kFixtures / "nda-en.playbook.md", path);
    auto run = [&](std::optional<std::string> chosen) {
        ExecutionContext context;
        context.playbook_path = std::move(chosen);
        auto r = pbb::approved_playbook(context, source);
        return r ? "approved:" + r->loaded.file_name : r.error().message();
    };
    EXPECT_EQ(run(std::nullopt), pbb::kChoosePlaybook);
    EXPECT_EQ(run(""), pbb::kChoosePlaybook);
    EXPECT_EQ(run(" \t "), pbb::kChoosePlaybook);
    EXPECT_EQ(run(path.string()), pb::kNotApproved);
    auto loaded = pb::file::read_playbook(path.string(), kNoPrivateFiles);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(registry->approve(loaded->path, loaded->playbook));
    EXPECT_EQ(run(path.string()), "approved:nda.playbook.md");
    // The path is passed on untrimmed: with a blank in front it names no file.
    EXPECT_EQ(run(" " + path.string()), pb::kNotFound);
    const std::string original = read_file(path);
    write_file(path, original + "\n## Term\n\n- Preferred: One year.\n");
    EXPECT_EQ(run(path.string()), pb::kChangedSinceApproval);
    write_file(path, original + "\n## Term\n\n- Note: none.\n");
    EXPECT_EQ(run(path.string()), pb::kFormatErrors);
    EXPECT_EQ(run((base / "x.md").string()), pb::kNotAPlaybookName);
}

// A plan whose largest group has `largest` positions and whose largest block has `bytes`.
pb::PlaybookRunPlan plan_of(std::size_t largest, std::size_t bytes) {
    pb::PlaybookRunPlan plan;
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < largest; ++i) group.push_back(i);
    plan.groups = {group, {0}};
    plan.blocks = {std::string(bytes, 'b'), "short"};
    return plan;
}

TEST(PlaybookChunkTarget, TheWorkedNumbers) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    const pb::PlaybookRunPlan twenty = plan_of(20, 4000);
    const pb::PlaybookRunPlan empty;
    const pb::PlaybookRunPlan huge = plan_of(1000, 16);
    struct Case {
        const char* name;
        std::optional<uint32_t> window;
        uint32_t overhead, ratio;
        const pb::PlaybookRunPlan* plan;
        pbb::ChunkTarget expected;
    };
    const std::vector<Case> cases = {
        {"no plan", 8192, 1000, 1000, nullptr, {true, 3192}},
        {"twenty positions, 4000-byte block", 8192, 1000, 1000, &twenty, {true, 2182}},
        {"ratio 1200", 8192, 1000, 1200, &twenty, {false, 1483}},
        {"ratio below 1000 counts as 1000", 8192, 1000, 400, &twenty, {true, 2182}},
        {"ratio 0", 8192, 1000, 0, nullptr, {true, 3192}},
        {"no groups: reserve 400, extra 10", 8192, 1000, 1000, &empty, {true, 6782}},
        {"window not above the reserve", 4000, 0, 1000, nullptr, {false, 0}},
        {"no window", std::nullopt, 0, 1000, nullptr, {false, 0}},
        {"largest window", kMax, 0, 1000, nullptr, {true, kMax - 4000}},
        {"overhead saturates", kMax, kMax, 1000, &twenty, {false, 0}},
        {"reserve of 1000 positions", 200'000, 0, 1000, &huge, {true, 200'000 - 180'400 - 14}},
    };
    Tavvel tavvel;
    for (const Case& c : cases) {
        SizingInputs inputs;
        inputs.local_ctx = c.window;
        inputs.overhead_tokens = c.overhead;
        inputs.ratio_permille = c.ratio;
        EXPECT_EQ(pbb::playbook_chunk_target(tavvel, ProviderType::Local, inputs, c.plan),
                  c.expected)
            << c.name;
    }
    // The cloud: fixed sizes by the tavvel's mode, whatever the plan and the local inputs.
    SizingInputs none;
    EXPECT_EQ(pbb::playbook_chunk_target(tavvel, ProviderType::Cloud, none, &twenty),
              (pbb::ChunkTarget{true, 24000}));
    tavvel.params.mode = ExecutionMode::Quality;
    EXPECT_EQ(pbb::playbook_chunk_target(tavvel, ProviderType::Cloud, none, nullptr),
              (pbb::ChunkTarget{true, 12000}));
}

}  // namespace
