// Pass 0 and the prompt of a section: which chunks feed the digest within the budget, the
// digest request and every way it gives no head, and the composition of the system part.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "prompts/registry.hpp"
#include "runtime/runtime.hpp"
#include "services/execution/map_prompt.hpp"
#include "services/execution/pass0.hpp"
#include "support/recording_provider.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
namespace ex = services::execution;
using tavvel_test::RecordingProvider;
using Path = std::vector<std::string>;

// Each chunk is filled with its own letter, so a selected text shows which chunks it came from.
// Tokens are bytes / 4 rounded up, and the total of 9 is only a filler here.
ex::Chunk chunk(uint32_t index, std::size_t bytes, Path path) {
    return {std::string(bytes, char('a' + index)), std::move(path), index, 9,
            static_cast<uint32_t>((bytes + 3) / 4)};
}

// Chunk i holds 4 x (i + 1) bytes of its letter.
std::vector<ex::Chunk> contract() {
    // The token costs are 1 to 6 in order. The headings of chunks 2, 3 and 5 are picked as
    // definitions: the last part of a path counts, capitals do not matter, and "Redefinition"
    // matches inside a word. "Scope" and "Schedule" are not picked.
    return {chunk(0, 4, {}),
            chunk(1, 8, {"Scope"}),
            chunk(2, 12, {"Deed", "Definitions"}),
            chunk(3, 16, {"INTERPRETATION OF TERMS"}),
            chunk(4, 20, {"Schedule"}),
            chunk(5, 24, {"Redefinition of Scope"})};
}

TEST(Pass0, SelectsTheOpeningAndDefinitionSectionsWithinTheBudget) {
    const auto chunks = contract();
    // Builds the expected text from indexes, with the blank line between chunks that the selection
    // must also use.
    auto join = [&](std::vector<std::size_t> picks) {
        std::string s;
        for (std::size_t i : picks) s += (s.empty() ? "" : "\n\n") + chunks[i].text;
        return s;
    };
    // The budgets sit on the edges. With 14 the sum 1 + 3 + 4 + 6 just fits and with 13 the last
    // chunk is refused. With 8 the sum 1 + 3 + 4 fits and with 7 chunk 3 is out. A budget of 0
    // still gives the opening, although it costs 1.
    const struct {
        uint32_t budget;
        std::string expected;
    } cases[] = {
        {100, join({0, 2, 3, 5})},
        {14, join({0, 2, 3, 5})},  // 1 + 3 + 4 + 6 tokens
        {13, join({0, 2, 3})},     // the first refused ends the selection
        {8, join({0, 2, 3})},
        {7, join({0, 2})},
        {0, join({0})},  // the first chunk always
    };
    for (const auto& c : cases)
        EXPECT_EQ(ex::select_definitions_text(chunks, c.budget), c.expected) << c.budget;

    tavvels::types::Tavvel t;
    // A tavvel without a batch setting has no input for the digest, even when the chunks hold
    // definitions.
    EXPECT_FALSE(ex::pass0_input_for(t, chunks, 100));
    t.batch = tavvels::types::BatchConfig{tavvels::types::SharedContext::Definitions};
    EXPECT_EQ(ex::pass0_input_for(t, chunks, 100), join({0, 2, 3, 5}));
    // A selection of nothing but white space counts as none, so the always chosen first chunk does
    // not lead to an empty request.
    EXPECT_FALSE(ex::pass0_input_for(t, {{" \n\t", {}, 0, 1, 1}}, 100));
}

class Pass0Digest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::set_quiet(true);
        auto reg = prompts::PromptRegistry::create(dir_.path() / "prompts.yaml");
        ASSERT_TRUE(reg) << reg.error().message();
        prompts_ = *reg;
        tavvel_.batch = tavvels::types::BatchConfig{tavvels::types::SharedContext::Definitions};
        // Model and mode must carry over to the digest request. The 300 tokens and the temperature
        // of 0.9 must not, and they are set apart from the values expected below so that a copied
        // one shows.
        tavvel_.params.model = "m1";
        tavvel_.params.mode = tavvels::types::ExecutionMode::Quality;
        tavvel_.params.max_tokens = 300;
        tavvel_.params.temperature = 0.9f;
    }
    tavvel_test::TempDir dir_;
    runtime::Runtime runtime_{{2, 2}};
    std::shared_ptr<prompts::PromptRegistry> prompts_;
    tavvels::types::Tavvel tavvel_;
};

TEST_F(Pass0Digest, TheRequestAndEveryAnswerWithoutAHead) {
    const auto chunks = contract();
    // Any answer without a usable digest gives no head and no error, so the caller can go on
    // without one. A cut off answer is refused although it holds text, because its list of
    // definitions may be incomplete.
    const struct {
        const char* name;
        Result<providers::CompletionResponse> answer;
        std::optional<std::string> digest;
    } cases[] = {
        {"a digest, trimmed", RecordingProvider::answer("  Fee: the price.\n"), "Fee: the price."},
        {"a blank answer", RecordingProvider::answer(" \n\t "), std::nullopt},
        {"a provider error", fail("down"), std::nullopt},
        {"cut off", RecordingProvider::answer("Fee: the", "max_tokens"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue holds a single answer, which matches the one call a digest may make.
        auto provider = std::make_shared<RecordingProvider>(
            std::deque<Result<providers::CompletionResponse>>{c.answer});
        const auto head =
            ex::shared_head_of_run(runtime_, provider, *prompts_, tavvel_, chunks, 100);
        if (c.digest) {
            ASSERT_TRUE(head);
            // The head is built from the trimmed digest: "  Fee: the price.\n" must give the same
            // head as "Fee: the price.".
            EXPECT_EQ(*head, *ex::shared_head_for(*prompts_, *c.digest));
            EXPECT_NE(head->find("<shared_context>\n" + *c.digest + "\n</shared_context>"),
                      std::string::npos)
                << *head;
        } else {
            EXPECT_FALSE(head);
        }
        const auto requests = provider->requests();
        // Exactly one request in each case: an error, a blank answer or a cut off one is not tried
        // again.
        ASSERT_EQ(requests.size(), 1u);
        const auto& q = requests[0];
        EXPECT_EQ(q.base.max_tokens, ex::kPass0MaxTokens);
        EXPECT_EQ(q.base.temperature, 0.0f);
        EXPECT_EQ(q.base.model, "m1");
        EXPECT_EQ(q.base.model_mode, "quality");
        EXPECT_FALSE(q.base.response_format);
        EXPECT_FALSE(q.base.system_blocks);
        // Rendering with empty content gives the bare instructions. The equality therefore shows
        // that no document text gets into the system part, and the selection is looked for in the
        // user message.
        EXPECT_EQ(q.base.system, *prompts_->render(prompts::PromptId::BatchPass0Definitions,
                                                   Json{{"content", ""}}));
        ASSERT_EQ(q.messages.size(), 1u);
        EXPECT_EQ(q.messages[0].role, "user");
        EXPECT_NE(q.messages[0].content.find(ex::select_definitions_text(chunks, 100)),
                  std::string::npos);
        // Chunk 4 is neither the opening nor a definition section, so it must stay out even though
        // the budget of 100 has room for it.
        EXPECT_EQ(q.messages[0].content.find(chunks[4].text), std::string::npos);
    }
    // Without shared definitions no call is made.
    auto provider = std::make_shared<RecordingProvider>();
    // This changes the fixture's tavvel, so it has to come after the cases that need the setting.
    tavvel_.batch.reset();
    EXPECT_FALSE(ex::shared_head_of_run(runtime_, provider, *prompts_, tavvel_, chunks, 100));
    EXPECT_TRUE(provider->requests().empty());
}

TEST(MapPrompt, SystemPartAndUserText) {
    using Blocks = std::optional<std::vector<providers::SystemBlock>>;
    // The cases fix the trimming rules. "Sys \n" and " H \n" join as "Sys\n\nH", a system of only
    // white space counts as missing, and an empty suffix leaves "P" without a trailing separator.
    // The first case shows that cacheable does nothing without a head.
    const struct {
        const char* name;
        std::optional<std::string> system;
        std::optional<std::string> head;
        bool cacheable;
        std::string suffix;
        std::string user;
        std::optional<std::string> expected_system;
        Blocks blocks;
    } cases[] = {
        {"no head", "Sys", std::nullopt, true, "S", "P\n\nS", "Sys", std::nullopt},
        {"head and system, plain", "Sys \n", " H \n", false, "S", "P\n\nS", "Sys\n\nH",
         std::nullopt},
        {"head alone without system", std::nullopt, "H", false, "", "P", "H", std::nullopt},
        {"a blank system gives the head alone", " \n ", "H\n", false, "S", "P\n\nS", "H",
         std::nullopt},
        {"cacheable: one ephemeral block", "Sys", "H", true, "S", "P\n\nS", std::nullopt,
         Blocks{{{"Sys\n\nH", "ephemeral"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ex::MapPrompt p =
            ex::assemble_map_prompt(c.system, c.head, c.cacheable, "P", c.suffix);
        EXPECT_EQ(p.user, c.user);
        // The plain system and the blocks exclude each other. When the head is cacheable the text
        // moves into the block and the plain system must be empty, or it would be sent twice.
        EXPECT_EQ(p.system, c.expected_system);
        EXPECT_EQ(p.system_blocks, c.blocks);
    }
}

}  // namespace
