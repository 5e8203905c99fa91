// Memory estimate, preflight and badges, from the figures the model views and loads use.

#include <string>

#include <gtest/gtest.h>

#include "engine/compat.hpp"

namespace tavvel_test {
namespace {

namespace compat = tavvel_lib::engine::compat;
using compat::CompatBadge;
using Kind = compat::PreflightVerdict::Kind;

TEST(BitsPerWeight, FromTheQuantisationLabel) {
    const struct {
        const char* label;
        float bits;
    } cases[] = {
        {"Q4_K_M", 4.5f}, {"q4_k_m", 4.5f}, {"IQ4_XS", 4.5f}, {"Q8_0", 8.5f},
        {"Q5_K_S", 5.5f}, {"Q6_K", 6.5f},   {"F16", 16.0f},   {"BF16", 16.0f},
        {"FP16", 16.0f},  {"f16", 16.0f},   {"F32", 32.0f},   {"f32", 32.0f},
        {"Q3_K_M", 5.0f}, {"Q2_K", 5.0f},   {"MXFP4", 5.0f},  {"", 5.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(compat::bits_per_weight(c.label), c.bits) << c.label;
}

TEST(MemoryEstimate, WeightsCacheAndOverhead) {
    const struct {
        const char* name;
        compat::EstimateInput in;
        float expected;
    } cases[] = {
        // 9 x 4.5 / 8 + 32768 B x 8192 + 1.5
        {"dense, cache from the header", {9.0f, {}, 5680522464ull, 32768, "Q4_K_M", 8192}, 6.8125f},
        // A dense model never takes its weights from the file size.
        {"dense ignores the file size", {8.0f, {}, 999999999999ull, 163840, "Q4_K_M", 8192}, 7.25f},
        // Mixture of experts: weights from the file, 20480 B x 8192 = 0.15625 GiB.
        {"experts, weights from the file",
         {35.0f, 3.0f, 22016023168ull, 20480, "Q4_K_M", 8192},
         22016023168.0f / 1073741824.0f + 0.15625f + 1.5f},
        // A file size of 0 falls back to the parameter count.
        {"experts without a size", {20.0f, 4.0f, 0ull, 0, "Q8_0", 1024}, 20.0f * 8.5f / 8 + 1.5f},
        // No KV size: (active / 7) x (context / 1024) x 0.5.
        {"heuristic on the active count",
         {28.0f, 7.0f, 7516192768ull, {}, "Q4_K_M", 4096},
         7.0f + 2.0f + 1.5f},
        {"heuristic on the total count", {7.0f, {}, {}, {}, "F32", 2048}, 28.0f + 1.0f + 1.5f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(compat::estimate_gb(c.in), c.expected) << c.name;
}

TEST(Preflight, RefusesWarnsOrPasses) {
    const struct {
        float weights, estimate, total, available;
        Kind kind;
        const char* text;
    } cases[] = {
        {20.0f, 22.0f, 16.0f, 15.0f, Kind::Refuse,
         "This model needs about 21.5 GB of memory just to load its weights; this computer has "
         "16.0 GB. Choose a smaller model."},
        {5.0f, 17.0f, 16.0f, 15.0f, Kind::Tight,
         "estimated 17.0 GB with the KV cache exceeds the 16.0 GB total; the KV term is an upper "
         "bound or a heuristic, so the load is attempted"},
        {5.0f, 7.0f, 16.0f, 6.0f, Kind::Tight,
         "needs about 7.0 GB, 6.0 GB of 16.0 GB free right now"},
        {5.0f, 7.0f, 16.0f, 8.0f, Kind::Fine, ""},
        // Exactly at the limits still passes.
        {14.5f, 16.0f, 16.0f, 16.0f, Kind::Fine, ""},
        // Halves round away from zero in the texts as in the badges.
        {1.0f, 7.25f, 16.0f, 6.25f, Kind::Tight,
         "needs about 7.3 GB, 6.3 GB of 16.0 GB free right now"},
        // A machine that reads 0 refuses everything.
        {0.5f, 2.0f, 0.0f, 0.0f, Kind::Refuse,
         "This model needs about 2.0 GB of memory just to load its weights; this computer has "
         "0.0 GB. Choose a smaller model."},
    };
    for (const auto& c : cases) {
        const auto v = compat::preflight_memory(c.weights, c.estimate, c.total, c.available);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        EXPECT_EQ(v.text, c.text);
    }
}

TEST(Badge, FromTheUnroundedRatio) {
    const struct {
        float estimate, ram;
        CompatBadge badge;
        float required, available;
    } cases[] = {
        {8.0f, 16.0f, CompatBadge::Green, 8.0f, 16.0f},
        {11.2f, 16.0f, CompatBadge::Green, 11.2f, 16.0f},  // 0.7 exactly
        {12.8f, 16.0f, CompatBadge::Yellow, 12.8f, 16.0f},
        {14.4f, 16.0f, CompatBadge::Yellow, 14.4f, 16.0f},  // 0.9 exactly
        {16.0f, 16.0f, CompatBadge::Orange, 16.0f, 16.0f},
        {16.1f, 16.0f, CompatBadge::Red, 16.1f, 16.0f},
        // 16.04 rounds to 16.0 but is over the limit: the badge is red all the same.
        {16.04f, 16.0f, CompatBadge::Red, 16.0f, 16.0f},
        {7.25f, 8.0f, CompatBadge::Orange, 7.3f, 8.0f},
        {6.8125f, 8.0f, CompatBadge::Yellow, 6.8f, 8.0f},
        {1.0f, 0.0f, CompatBadge::Red, 1.0f, 0.0f},
        {1.0f, -4.0f, CompatBadge::Red, 1.0f, -4.0f},
    };
    for (const auto& c : cases) {
        const auto got = compat::badge_for(c.estimate, c.ram);
        EXPECT_EQ(got.badge, c.badge) << c.estimate << " on " << c.ram;
        EXPECT_EQ(got.required_gb, c.required) << c.estimate;
        EXPECT_EQ(got.available_gb, c.available) << c.ram;
    }
}

TEST(Badge, SerialisesInFieldOrderWithShortFloats) {
    EXPECT_EQ(compat::to_json(compat::badge_for(6.8125f, 16.0f)).dump(),
              R"({"required_gb":6.8,"available_gb":16.0,"badge":"green"})");
    const char* names[] = {"green", "yellow", "orange", "red"};
    const CompatBadge badges[] = {CompatBadge::Green, CompatBadge::Yellow, CompatBadge::Orange,
                                  CompatBadge::Red};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(compat::wire_name(badges[i]), names[i]);
}

TEST(MemoryReader, GivesGiBOfTheReaderAndTheSystemReadsSomething) {
    const auto machine = compat::FixedMemory::gib(16.0, 6.5);
    EXPECT_EQ(compat::total_ram_gb(machine), 16.0f);
    EXPECT_EQ(compat::available_ram_gb(machine), 6.5f);
    // The real machine: some memory, and no more available than there is.
    const float total = compat::total_ram_gb();
    EXPECT_GT(total, 0.0f);
    EXPECT_LE(compat::available_ram_gb(), total);
}

}  // namespace
}  // namespace tavvel_test
