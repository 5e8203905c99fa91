// The parts of the prompt pipeline on their own: the window table, the cost of images and
// their placeholders, the zone-C line of a turn and the session capability texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/prompt_pipeline/attachment_blocks.hpp"
#include "services/prompt_pipeline/build_prompt.hpp"
#include "services/prompt_pipeline/token_estimate.hpp"
#include "services/prompt_pipeline/zone_c.hpp"
#include "util/log.hpp"

namespace {

namespace pp = tavvel_lib::services::prompt_pipeline;
namespace providers = tavvel_lib::providers;
namespace caps = tavvel_lib::tavvels::capabilities;
using providers::ProviderType;

struct WindowCase {
    ProviderType provider;
    std::optional<uint32_t> window;
    uint32_t used, reserve;
    std::size_t min, max;
};

TEST(PromptParts, HistoryWindowTable) {
    tavvel_lib::log::set_quiet(true);
    const WindowCase cases[] = {
        {ProviderType::Cloud, 4096, 200000, 4096, 5, 15},
        {ProviderType::Cloud, std::nullopt, 200000, 4096, 5, 15},
        {ProviderType::Local, 8000, 8000, 1000, 2, 3},
        {ProviderType::Local, 16384, 16384, 2048, 2, 3},
        {ProviderType::Local, 16385, 16385, 2048, 3, 8},
        {ProviderType::Local, 32768, 32768, 2048, 3, 8},
        {ProviderType::Local, 32769, 32769, 2048, 4, 12},
        {ProviderType::Local, 131072, 131072, 2048, 4, 12},
        {ProviderType::Local, 131073, 131073, 2048, 5, 15},
        {ProviderType::Local, std::nullopt, 8192, 1024, 2, 3},
    };
    for (const auto& c : cases) {
        const pp::HistoryWindow w = pp::history_window(c.provider, c.window);
        const std::string label = std::to_string(c.window.value_or(0));
        EXPECT_EQ(w.window, c.used) << label;
        EXPECT_EQ(w.reserve, c.reserve) << label;
        EXPECT_EQ(w.min_turns, c.min) << label;
        EXPECT_EQ(w.max_turns, c.max) << label;
    }
}

TEST(PromptParts, TokenArithmeticSaturates) {
    EXPECT_EQ(pp::estimate_tokens(""), 0u);
    EXPECT_EQ(pp::estimate_tokens("abcde"), 2u);
    EXPECT_EQ(pp::message_tokens("abcd"), 5u);
    EXPECT_EQ(pp::sat_add(4294967290u, 10u), 4294967295u);
    EXPECT_EQ(pp::sat_sub(3u, 5u), 0u);
}

providers::ChatAttachment image(std::optional<std::string> name, std::string data,
                                std::optional<uint32_t> w, std::optional<uint32_t> h) {
    providers::ChatAttachment a;
    a.media_type = "image/jpeg";
    a.data = std::move(data);
    a.width = w;
    a.height = h;
    a.name = std::move(name);
    return a;
}

struct ImageCase {
    const char* name;
    providers::ChatAttachment attachment;
    bool cloud;
    uint32_t tokens;
    bool is_image;
};

TEST(PromptParts, AttachmentBlocksCostByArea) {
    const ImageCase cases[] = {
        {"100 x 100", image("a.jpg", "QUJD", 100, 100), true, 64, true},
        {"2000 x 2000", image("a.jpg", "QUJD", 2000, 2000), true, 3278, true},
        {"1000 x 900", image("a.jpg", "QUJD", 1000, 900), true, 1200, true},
        {"no size", image("a.jpg", "QUJD", std::nullopt, 100), true, 1600, true},
        {"area past 32 bits", image("a.jpg", "QUJD", 100000, 100000), true, 3278, true},
        // "[attached image: a.jpg]" has 23 bytes.
        {"local model", image("a.jpg", "QUJD", 100, 100), false, 6, false},
        {"cloud without data", image("a.jpg", "", 100, 100), true, 6, false},
        // "[attached image: image/jpeg]" has 28 bytes.
        {"no name", image(std::nullopt, "", std::nullopt, std::nullopt), false, 7, false},
    };
    for (const auto& c : cases) {
        const pp::AttachmentBlocks b = pp::attachment_blocks({c.attachment}, c.cloud);
        EXPECT_EQ(b.tokens, c.tokens) << c.name;
        ASSERT_EQ(b.blocks.size(), 1u) << c.name;
        EXPECT_EQ(std::holds_alternative<providers::content::Image>(b.blocks[0]), c.is_image)
            << c.name;
    }
}

TEST(PromptParts, ZoneCLineAddsTheImages) {
    providers::ChatMessage turn{"assistant",
                                "PLAN_UPDATE:{}",
                                {image("a.jpg", "x", 1, 1), image(std::nullopt, "", {}, {})}};
    EXPECT_EQ(pp::build_zone_c(turn),
              "[plan updated]\n[attached image: a.jpg]\n[attached image: image/jpeg]");
}

TEST(PromptParts, SessionCapabilitiesLeadZoneB) {
    tavvel_lib::log::set_quiet(true);
    pp::PromptInputs in;
    in.system_prompt = "SYSTEM";
    caps::Capability session;
    session.id = "s";
    session.scope = caps::CapabilityScope::Session;
    session.prompt.full = "SESSION FULL";
    session.prompt.simple = "SESSION SIMPLE";
    caps::Capability gated;
    gated.id = "g";
    gated.feature = "mermaid";
    gated.prompt.full = "STATIC GATED";
    in.capabilities = {session, gated};
    in.document_title = "T";
    const auto full =
        pp::build_prompt(ProviderType::Cloud, std::nullopt, std::nullopt, in, {}, "hi");
    EXPECT_EQ(full.system_blocks.size(), 2u);
    EXPECT_EQ(full.system_blocks[0].text, "SYSTEM");
    EXPECT_TRUE(full.zone_b.starts_with("SESSION FULL\n\n<user_context>")) << full.zone_b;
    in.enabled_features = {"mermaid"};
    in.tier = caps::ModelTier::Simple;
    const auto simple = pp::build_prompt(ProviderType::Local, std::nullopt, 8192, in, {}, "hi");
    EXPECT_EQ(simple.system_blocks[0].text, "SYSTEM");  // the gated entry has no simple text
    EXPECT_TRUE(simple.zone_b.starts_with("SESSION SIMPLE\n\n")) << simple.zone_b;
    in.tier = caps::ModelTier::Full;
    const auto gated_on = pp::build_prompt(ProviderType::Local, std::nullopt, 8192, in, {}, "hi");
    EXPECT_EQ(gated_on.system_blocks[0].text, "SYSTEM\n\nSTATIC GATED");
    EXPECT_EQ(gated_on.system, gated_on.system_blocks[0].text + "\n\n" + gated_on.zone_b);
}

// A new message of blanks with one image: the image alone on the cloud, its placeholder alone
// on a local model; the blanks still count as the message's text.
TEST(PromptParts, BlankMessageWithAnImageSendsTheImageOnly) {
    tavvel_lib::log::set_quiet(true);
    pp::PromptInputs in;
    in.system_prompt = "S";
    in.attachments = {image("shot.png", "QUJD", 100, 100)};
    const auto cloud =
        pp::build_prompt(ProviderType::Cloud, std::nullopt, std::nullopt, in, {}, "  ");
    ASSERT_EQ(cloud.messages.size(), 1u);
    ASSERT_EQ(cloud.messages[0].content.size(), 1u);
    EXPECT_EQ(std::get<providers::content::Image>(cloud.messages[0].content[0]).data, "QUJD");
    EXPECT_EQ(cloud.stats.zone_d_tokens, 64u + 1u + 4u);
    const auto local = pp::build_prompt(ProviderType::Local, std::nullopt, 8192, in, {}, "  ");
    ASSERT_EQ(local.messages[0].content.size(), 1u);
    EXPECT_EQ(std::get<providers::content::Text>(local.messages[0].content[0]).text,
              "[attached image: shot.png]");
}

}  // namespace
