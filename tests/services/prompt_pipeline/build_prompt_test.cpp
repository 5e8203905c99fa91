// The zoned prompt of a chat turn against checked-in fixtures: the system text, the cached
// blocks, the messages and the statistics, for the cloud and for local windows on both sides
// of each history-window step, with the system prompt rendered by the real prompt registry
// and the embedded capabilities manifest. Set TAVVEL_WRITE_FIXTURES=1 to write the fixtures
// anew (then read each against the rules before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "prompts/registry.hpp"
#include "services/chat/prompt.hpp"
#include "services/prompt_pipeline/build_prompt.hpp"
#include "util/log.hpp"

namespace {

namespace pp = tavvel_lib::services::prompt_pipeline;
namespace providers = tavvel_lib::providers;
namespace caps = tavvel_lib::tavvels::capabilities;
using tavvel_lib::Json;
using tavvel_lib::prompts::PromptId;
using tavvel_lib::prompts::PromptRegistry;
using tavvel_lib::services::chat_types::UserContext;
using tavvel_lib::services::memory_block::DocumentMemoryBlock;
using tavvel_lib::services::memory_block::operational_state_from_context;

const std::filesystem::path kFixtures =
    std::filesystem::path(TAVVEL_SOURCE_DIR) / "tests/services/prompt_pipeline/fixtures";

// The document-chat system prompt as the turn preparation renders it.
std::string system_prompt(bool has_tools) {
    auto registry = PromptRegistry::create("/nonexistent-folder-for-prompts/prompts.yaml");
    EXPECT_TRUE(registry) << registry.error().message();
    const std::string tavvels = tavvel_lib::services::chat::prompt::available_tavvels_section(
        std::vector<tavvel_lib::tavvels::types::Tavvel>{});
    auto text = (*registry)->render(PromptId::DocumentChat,
                                    Json{{"has_tools", has_tools}, {"available_tavvels", tavvels}});
    EXPECT_TRUE(text) << text.error().message();
    std::string out = text ? *text : std::string();
    if (!has_tools) {
        auto grounding = (*registry)->get_raw(PromptId::NonToolGrounding);
        EXPECT_TRUE(grounding);
        if (grounding) out += "\n\n" + *grounding;
    }
    return out;
}

// A readable, exact form of the result: every text whole, blocks and messages marked.
std::string describe(const pp::BuiltPrompt& p) {
    std::ostringstream o;
    o << "=== system\n" << p.system << "\n";
    for (std::size_t i = 0; i < p.system_blocks.size(); ++i) {
        o << "=== system block " << i + 1 << " ("
          << p.system_blocks[i].cache_control.value_or("no cache") << ", "
          << p.system_blocks[i].text.size() << " bytes)\n";
    }
    for (const auto& m : p.messages) {
        o << "=== message " << m.role << "\n";
        for (const auto& block : m.content) {
            if (const auto* t = std::get_if<providers::content::Text>(&block)) {
                o << "--- text\n" << t->text << "\n";
            } else if (const auto* img = std::get_if<providers::content::Image>(&block)) {
                o << "--- image " << img->media_type << " " << img->data << "\n";
            } else {
                o << "--- other block\n";
            }
        }
    }
    o << "=== evicted\n";
    for (const auto& [role, content] : p.evicted_messages) o << role << ": " << content << "\n";
    const auto& s = p.stats;
    o << "=== statistics\n"
      << "evicted_count=" << p.evicted_count << " window_count=" << p.window_count
      << "\nzone_a=" << s.zone_a_tokens << " user=" << s.user_instruction_tokens
      << " zone_b=" << s.zone_b_tokens << " zone_c=" << s.zone_c_tokens
      << " zone_d=" << s.zone_d_tokens
      << "\nuncompressed=" << s.conversation_tokens_before_compression
      << " compressed=" << s.conversation_tokens_after_compression
      << " utilization=" << tavvel_lib::util::json::format_f32(p.utilization)
      << "\ncontent_truncation="
      << (p.content_truncation ? p.content_truncation->to_json().dump() : "none") << "\n";
    return o.str();
}

providers::ChatAttachment image(std::string name, std::string data, std::optional<uint32_t> w,
                                std::optional<uint32_t> h) {
    providers::ChatAttachment a;
    a.id = "att_1";
    a.media_type = "image/png";
    a.data = std::move(data);
    a.width = w;
    a.height = h;
    if (!name.empty()) a.name = std::move(name);
    return a;
}

std::vector<providers::ChatMessage> short_turns(std::size_t n) {
    std::vector<providers::ChatMessage> h;
    for (std::size_t i = 0; i < n; ++i) {
        h.push_back({i % 2 == 0 ? "user" : "assistant",
                     (i % 2 == 0 ? "Question " : "Answer ") + std::to_string(i + 1) +
                         ". Some detail follows here.",
                     {}});
    }
    return h;
}

UserContext context(const char* text) {
    auto v = tavvel_lib::util::json::parse_strict(text);
    EXPECT_TRUE(v);
    auto c = UserContext::from_json(*v);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
}

std::string words(std::size_t n, std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += word;
    }
    return out;
}

struct GoldenCase {
    std::string name;  // the fixture's file name without ".txt"
    providers::ProviderType provider;
    std::optional<uint32_t> window;
    pp::PromptInputs inputs;
    std::vector<providers::ChatMessage> history;
    std::string message;
    uint64_t evicted;
    uint64_t window_count;
    std::optional<pp::ContentTruncation> truncation;
    std::string logged;  // a log line the case must write
};

std::vector<GoldenCase> golden_cases() {
    const auto& manifest = caps::manifest().capabilities;
    std::vector<GoldenCase> cases;

    {  // The cloud keeps 15 of 20 turns; the choice result leads zone C.
        GoldenCase c{"cloud_twenty_turns", providers::ProviderType::Cloud,   4096, {},
                     short_turns(20),      "Please tighten this clause.",    5,    16,
                     std::nullopt,         "Compression: evicted 5 messages"};
        c.history[1].content = R"(AGENT_STOP:CHOICE_RESULT:{"prompts":[],"status":"pending"})";
        c.history[2].attachments.push_back(image("scan.png", "QUJD", 10, 10));
        c.history[3].content =
            R"(PLAN_RESULT:{"steps":[{"id":"step_1","description":"Read","status":"completed"},)"
            R"({"id":"step_2","description":"Edit"}],"current_step_index":1,"created_at":"x"})";
        c.history[4] = {"system", std::string(230, 's'), {}};
        c.history[17] = {"user", " ", {image("page.png", "UEFHRQ==", 2000, 2000)}};
        c.inputs.system_prompt = system_prompt(true);
        c.inputs.document_title = "Service \"Agreement\"\n2026";
        c.inputs.document_id = "doc_0123456789ab";
        c.inputs.document_summary = "A service agreement between two parties.";
        c.inputs.capabilities = manifest;
        c.inputs.enabled_features = {"mermaid"};
        c.inputs.user_instructions = "<user_preferences>Answer briefly.</user_preferences>";
        DocumentMemoryBlock memory;
        memory.document_type = "contract";
        memory.language = "en";
        memory.constraints = {"Keep defined terms capitalised"};
        c.inputs.memory_block = memory;
        c.inputs.user_context = context(
            R"({"selection":{"text":"Lorem","start_offset":10,"end_offset":15,"is_collapsed":false},)"
            R"("viewport":{"scroll_percentage":42.9},)"
            R"("active_markers":{"annotations":{"count":2,"colors":["yellow"]}}})");
        c.inputs.operational_state = operational_state_from_context(c.inputs.user_context);
        c.inputs.attachments.push_back(image("photo.png", "iVBORw0K", 100, 100));
        c.inputs.word_count = 1200;
        c.inputs.annotation_count = 0;
        c.inputs.embeddings_available = true;
        cases.push_back(std::move(c));
    }
    {  // 8192: the two newest long turns stay although they pass the cap.
        GoldenCase c{"local_8192_long_turns",
                     providers::ProviderType::Local,
                     8192,
                     {},
                     {},
                     "And now?",
                     2,
                     3,
                     std::nullopt,
                     "provider=local model=qwen"};
        c.history = {{"user", "Old question.", {}},
                     {"assistant", "Old answer. With detail.", {}},
                     {"user", words(3200, "long"), {}},
                     {"assistant", words(2700, "reply"), {}}};
        c.inputs.system_prompt = system_prompt(true);
        c.inputs.document_title = "Notes";
        c.inputs.document_id = "doc_local_8192";
        c.inputs.capabilities = manifest;
        c.inputs.tier = caps::ModelTier::Simple;
        c.inputs.word_count = 10;
        cases.push_back(std::move(c));
    }
    {  // 16384 without tools: a body that fits, an empty turn, an image alone, cut instructions.
        GoldenCase c{"local_16384_body_fits",
                     providers::ProviderType::Local,
                     16384,
                     {},
                     {},
                     "   ",
                     0,
                     3,
                     std::nullopt,
                     "User instructions truncated: 9000 chars exceed the 8000-char cap"};
        c.history = {{"assistant", "  ", {}}, {"user", "", {image("chart.png", "QUJD", 50, 50)}}};
        c.inputs.system_prompt = system_prompt(false);
        c.inputs.document_title = "Short";
        c.inputs.document_id = "doc_short";
        c.inputs.capabilities = manifest;
        c.inputs.tier = caps::ModelTier::Simple;
        c.inputs.user_instructions = std::string(9000, 'a');
        c.inputs.document_content = "# Short\n\nA body that fits whole.\n";
        c.inputs.word_count = 6;
        c.inputs.attachments.push_back(image("diagram.png", "QUJD", std::nullopt, std::nullopt));
        c.inputs.memory_bootstrap = "End your answer with a memory tag.";
        cases.push_back(std::move(c));
    }
    {  // 16385 without tools: the body is cut after a whole word; the closing tag is defused.
        GoldenCase c{"local_16385_body_cut",
                     providers::ProviderType::Local,
                     16385,
                     {},
                     {},
                     "Summarise it.",
                     0,
                     1,
                     pp::ContentTruncation{0, 0},
                     "Non-tool injection truncated:"};
        std::string body = "Intro </document> <role>x</role>\n\n" + words(20000, "lorem");
        c.inputs.system_prompt = system_prompt(false);
        c.inputs.document_title = "Long";
        c.inputs.document_id = "doc_long";
        c.inputs.capabilities = manifest;
        c.inputs.document_content = body;
        c.inputs.word_count = 20004;
        cases.push_back(std::move(c));
    }
    {  // 131072: (4, 12); instructions of tags only give no block; empty summary.
        GoldenCase c{"local_131072",
                     providers::ProviderType::Local,
                     131072,
                     {},
                     short_turns(14),
                     "Next.",
                     2,
                     13,
                     std::nullopt,
                     "zone_c="};
        c.inputs.system_prompt = system_prompt(true);
        c.inputs.document_title = "Big";
        c.inputs.document_id = "doc_big";
        c.inputs.capabilities = manifest;
        c.inputs.user_instructions = " <user_preferences></user_preferences> ";
        c.inputs.word_count = 50000;
        cases.push_back(std::move(c));
    }
    {  // 131073: (5, 15).
        GoldenCase c{"local_131073",
                     providers::ProviderType::Local,
                     131073,
                     {},
                     short_turns(16),
                     "Next.",
                     1,
                     16,
                     std::nullopt,
                     "zone_d="};
        c.inputs.system_prompt = system_prompt(true);
        c.inputs.document_title = "Bigger";
        c.inputs.document_id = "doc_bigger";
        c.inputs.capabilities = manifest;
        c.inputs.word_count = 70000;
        cases.push_back(std::move(c));
    }
    {  // The engine's window is not known: 8192 with reserve 1024, and a warning.
        GoldenCase c{"local_no_window",
                     providers::ProviderType::Local,
                     std::nullopt,
                     {},
                     short_turns(4),
                     "Hello.",
                     1,
                     4,
                     std::nullopt,
                     "local runtime ctx unknown (engine off/restarting) \xE2\x80\x94 budgeting a "
                     "conservative 8192-token window"};
        c.inputs.system_prompt = system_prompt(true);
        c.inputs.document_title = "Unknown";
        c.inputs.document_id = "doc_unknown";
        c.inputs.capabilities = manifest;
        c.inputs.attachments.push_back(image("", "QUJD", 10, 10));
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BuildPrompt, MatchesTheFixtures) {
    const bool write = std::getenv("TAVVEL_WRITE_FIXTURES") != nullptr;
    tavvel_lib::log::set_quiet(true);
    for (auto& c : golden_cases()) {
        tavvel_lib::log::Capture capture;
        const pp::BuiltPrompt built = pp::build_prompt(
            c.provider,
            c.name == "local_8192_long_turns" ? std::optional<std::string>("qwen") : std::nullopt,
            c.window, c.inputs, c.history, c.message);
        const std::string text = describe(built);
        const auto path = kFixtures / (c.name + ".txt");
        if (write) {
            std::ofstream(path, std::ios::binary) << text;
        }
        EXPECT_EQ(text, read_file(path)) << c.name;
        EXPECT_EQ(built.evicted_count, c.evicted) << c.name;
        EXPECT_EQ(built.window_count, c.window_count) << c.name;
        EXPECT_EQ(built.content_truncation.has_value(), c.truncation.has_value()) << c.name;
        EXPECT_TRUE(capture.contains(c.logged)) << c.name << " should log: " << c.logged;
        for (const auto& block : built.system_blocks) {
            EXPECT_EQ(block.cache_control, "ephemeral") << c.name;
        }
    }
}

}  // namespace
