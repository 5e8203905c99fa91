// The curated catalogue: the compiled-in entries and tables, the strict reading of its text,
// the lookups, the memory figure of a catalogue quant and the recommendation by RAM.

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model_registry.hpp"

namespace tavvel_test {
namespace {

namespace reg = tavvel_lib::engine::model_registry;
using reg::ModelRole;

// Pins every compiled-in entry, in order, against a hand-written copy. The order counts as well as
// the values: the default is checked by position, and the checks after the loop use indexes into
// the same list, so adding or moving an entry means changing both.
TEST(Catalogue, CompiledInEntriesInOrder) {
    const struct {
        const char* id;
        ModelRole role;
        const char* display_name;
        // An empty optional is a value of its own here: the entry gives no active parameter count,
        // which is not the same as a count of zero.
        std::optional<float> params, active;
        uint32_t context;
        // Bytes of cache for one token of context. The two embedding entries have none, which
        // sends their memory figure down another path, tested further down.
        std::optional<uint64_t> kv;
        bool tools, thinking;
        uint8_t polish;
        const char* license;
        const char* license_url;
    } rows[] = {
        {"qwen3.5-9b",
         ModelRole::Chat,
         "Qwen3.5 9B",
         9.0f,
         {},
         262144,
         32768,
         true,
         true,
         4,
         "apache-2.0",
         "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF"},
        {"granite-4.1-8b",
         ModelRole::Chat,
         "Granite 4.1 8B",
         8.0f,
         {},
         131072,
         163840,
         true,
         false,
         2,
         "apache-2.0",
         "https://huggingface.co/ibm-granite/granite-4.1-8b"},
        {"gpt-oss-20b", ModelRole::Chat, "GPT-OSS 20B", 20.9f, 3.6f, 131072, 49152, true, true, 3,
         "apache-2.0", "https://huggingface.co/openai/gpt-oss-20b"},
        {"mistral-small-3.2-24b",
         ModelRole::Chat,
         "Mistral Small 3.2 24B",
         24.0f,
         {},
         131072,
         163840,
         true,
         false,
         4,
         "apache-2.0",
         "https://huggingface.co/mistralai/Mistral-Small-3.2-24B-Instruct-2506"},
        {"qwen3.5-35b-a3b", ModelRole::Chat, "Qwen3.5 35B-A3B", 35.0f, 3.0f, 262144, 20480, true,
         true, 4, "apache-2.0", "https://huggingface.co/unsloth/Qwen3.5-35B-A3B-GGUF"},
        {"gpt-oss-120b", ModelRole::Chat, "GPT-OSS 120B", 117.0f, 5.1f, 131072, 73728, true, true,
         3, "apache-2.0", "https://huggingface.co/openai/gpt-oss-120b"},
        {"bielik-11b-v3.0",
         ModelRole::Chat,
         "Bielik 11B v3",
         11.0f,
         {},
         32768,
         204800,
         false,
         false,
         5,
         "apache-2.0",
         "https://huggingface.co/speakleash/Bielik-11B-v3.0-Instruct-GGUF"},
        {"bge-m3",
         ModelRole::Embedding,
         "BGE-M3 (multilingual)",
         0.57f,
         {},
         8192,
         {},
         false,
         false,
         5,
         "mit",
         "https://huggingface.co/BAAI/bge-m3"},
        {"nomic-embed-text-v1.5",
         ModelRole::Embedding,
         "Nomic Embed v1.5 (English, lighter)",
         0.137f,
         {},
         8192,
         {},
         false,
         false,
         2,
         "apache-2.0",
         "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5"},
    };
    const auto& models = reg::catalogue().models;
    // An assert and not an expect, because the loop indexes `rows` by the catalogue's size and
    // would run past its end if an entry were added here unseen.
    ASSERT_EQ(models.size(), std::size(rows));
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        const auto& r = rows[i];
        EXPECT_EQ(m.id, r.id);
        EXPECT_EQ(m.role, r.role) << r.id;
        EXPECT_EQ(m.display_name, r.display_name);
        // Floats are compared without tolerance, so the catalogue text has to read to the same
        // 32-bit value as the literal, for example 20.9f.
        EXPECT_EQ(m.param_billions, r.params) << r.id;
        EXPECT_EQ(m.active_param_billions, r.active) << r.id;
        EXPECT_EQ(m.context_length, r.context) << r.id;
        EXPECT_EQ(m.kv_bytes_per_token, r.kv) << r.id;
        EXPECT_EQ(m.supports_tools, r.tools) << r.id;
        EXPECT_EQ(m.supports_thinking, r.thinking) << r.id;
        EXPECT_EQ(m.polish_rating, r.polish) << r.id;
        EXPECT_EQ(m.license, r.license) << r.id;
        EXPECT_EQ(m.license_url, r.license_url) << r.id;
        EXPECT_EQ(m.revision, "main") << r.id;
        EXPECT_FALSE(m.purpose.empty()) << r.id;
        // The first entry and no other carries the default flag.
        EXPECT_EQ(m.is_default, i == 0) << r.id;
    }
    using PC = reg::PlaybookCheckSupport;
    // The field has three states: supported, unsupported and not stated. Entry 0 states that it is
    // unsupported, while entry 1 leaves the key out and so must read as nullopt.
    EXPECT_EQ(models[0].playbook_check, PC::Unsupported);
    EXPECT_EQ(models[1].playbook_check, std::nullopt);
    EXPECT_EQ(models[1].output_capabilities, std::nullopt);
    // An empty list that is written out stays an empty list. It must not collapse into the nullopt
    // of entry 1, where the key is absent.
    EXPECT_EQ(models[2].output_capabilities, std::vector<reg::OutputType>{});
    EXPECT_EQ(models[4].playbook_check, PC::Supported);
    EXPECT_EQ(models[6].playbook_check, PC::Unsupported);
    EXPECT_EQ(models[7].pooling, "cls");
    EXPECT_EQ(models[7].dimensions, 1024u);
    EXPECT_EQ(models[8].pooling, "mean");
    EXPECT_EQ(models[8].dimensions, 768u);
    // The trailing space belongs to the prefix, and a reader that trimmed its strings would lose
    // it.
    EXPECT_EQ(models[8].query_prefix, "search_query: ");
    EXPECT_EQ(models[8].document_prefix, "search_document: ");
    EXPECT_EQ(models[0].purpose,
              "Reliable default - handles everyday documents and agent edits well; larger models "
              "read complex contracts more accurately.");
}

// Lists the quants of all the entries in one flat table, in catalogue order. In each entry exactly
// one quant is marked as recommended.
TEST(Catalogue, CompiledInQuants) {
    const struct {
        const char* id;
        const char* quant;
        const char* file;
        // Needs 64 bits: even the smallest chat file, at 5347914400 bytes, is past the 4294967295
        // that fit in 32.
        uint64_t size;
        bool recommended;
    } rows[] = {
        {"qwen3.5-9b", "Q4_K_M", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464, true},
        {"qwen3.5-9b", "Q8_0", "Qwen3.5-9B-Q8_0.gguf", 9527502048, false},
        {"granite-4.1-8b", "Q4_K_M", "granite-4.1-8b-Q4_K_M.gguf", 5347914400, true},
        {"granite-4.1-8b", "Q8_0", "granite-4.1-8b-Q8_0.gguf", 9345610400, false},
        {"gpt-oss-20b", "MXFP4", "gpt-oss-20b-MXFP4.gguf", 12109566560, true},
        {"mistral-small-3.2-24b", "Q4_K_M",
         "mistralai_Mistral-Small-3.2-24B-Instruct-2506-Q4_K_M.gguf", 14333915264, true},
        {"qwen3.5-35b-a3b", "Q4_K_M", "Qwen3.5-35B-A3B-Q4_K_M.gguf", 22016023168, true},
        {"gpt-oss-120b", "MXFP4", "gpt-oss-120b-F16.gguf", 65369017728, true},
        {"bielik-11b-v3.0", "Q4_K_M", "Bielik-11B-v3.0-Instruct.Q4_K_M.gguf", 6720000000, true},
        {"bielik-11b-v3.0", "Q8_0", "Bielik-11B-v3.0-Instruct.Q8_0.gguf", 11900000000, false},
        {"bge-m3", "Q5_K_M", "bge-m3-Q5_K_M.gguf", 468000000, true},
        {"bge-m3", "F16", "bge-m3-FP16.gguf", 1100000000, false},
        {"nomic-embed-text-v1.5", "F16", "nomic-embed-text-v1.5.f16.gguf", 274000000, true},
    };
    // Runs on across the entries and does not start again for each one, so a quant that is missing
    // or out of place shifts the rows after it and shows up there as well.
    std::size_t row = 0;
    for (const auto& m : reg::catalogue().models) {
        for (const auto& q : m.quants) {
            // Stops before reading past the table when the catalogue has more quants than rows.
            // The check after the loops covers the opposite case, fewer quants than rows.
            ASSERT_LT(row, std::size(rows));
            const auto& r = rows[row++];
            EXPECT_EQ(m.id, r.id);
            EXPECT_EQ(q.quant, r.quant) << r.id;
            // File names are data and can't be built from the quant: the MXFP4 quant of
            // gpt-oss-120b is stored in a file named F16, and the F16 quant of bge-m3 in one named
            // FP16.
            EXPECT_EQ(q.file, r.file);
            EXPECT_EQ(q.size_bytes, r.size) << r.file;
            EXPECT_EQ(q.recommended, r.recommended) << r.file;
        }
    }
    EXPECT_EQ(row, std::size(rows));
}

// Covers the lookups by model id and by architecture. An unknown architecture gets a fallback
// value, while an unknown id gets nullopt or a null pointer.
TEST(Catalogue, LookupsByIdAndArchitecture) {
    using RR = reg::ReasoningRoundtrip;
    using OC = reg::OutputConstraintRoute;
    EXPECT_EQ(reg::default_chat_model_id(), "qwen3.5-9b");
    for (const char* arch : {"gpt-oss"}) {
        EXPECT_EQ(reg::reasoning_roundtrip_for(arch), RR::ToolTurns);
        EXPECT_EQ(reg::output_constraint_for(arch), OC::JsonSchema);
    }
    // Near misses of the one listed architecture: the key is matched whole and with its case, so
    // neither "GPT-OSS" nor "gpt-oss2" finds it, and the empty name takes the fallback too.
    for (const char* arch : {"qwen35", "", "llama", "GPT-OSS", "gpt-oss2"}) {
        EXPECT_EQ(reg::reasoning_roundtrip_for(arch), RR::Strip) << arch;
        EXPECT_EQ(reg::output_constraint_for(arch), OC::Grammar) << arch;
        EXPECT_EQ(reg::reasoning_format_for(arch), std::nullopt) << arch;
    }
    // The reasoning format has a table of its own. An architecture listed for the round-trip and
    // the output constraint still has no format unless that table names it.
    EXPECT_EQ(reg::reasoning_format_for("gpt-oss"), std::nullopt);
    for (const auto& m : reg::catalogue().models) {
        // One entry alone sets a tool schema. The rest must give nullopt and not some default
        // variant, so that a caller can tell "not stated" from a choice.
        const auto expected = m.id == "mistral-small-3.2-24b"
                                  ? std::optional(reg::ToolSchemaVariant::Full)
                                  : std::nullopt;
        EXPECT_EQ(reg::tool_schema_for(m.id), expected) << m.id;
        // Compares addresses, not contents: the lookup must point into the shared catalogue
        // itself, not at a copy.
        EXPECT_EQ(reg::find_model(m.id), &m);
    }
    EXPECT_EQ(reg::tool_schema_for("not-in-the-catalogue"), std::nullopt);
    EXPECT_EQ(reg::find_model("QWEN3.5-9B"), nullptr);
}

TEST(Catalogue, RequiredMemoryOfEachRecommendedQuant) {
    const struct {
        const char* id;
        const char* quant;
        // Q8_0 counts 1.0625 per parameter, so the Bielik row is 11 x 1.0625 = 11.6875, plus
        // 204800 x 8192 bytes = 1.5625 GiB, plus 1.5, which gives 14.75.
        float gb;
    } rows[] = {
        {"qwen3.5-9b", "Q4_K_M", 6.8125f},
        {"granite-4.1-8b", "Q4_K_M", 7.25f},
        {"gpt-oss-20b", "MXFP4", 13.153f},
        {"mistral-small-3.2-24b", "Q4_K_M", 16.25f},
        {"qwen3.5-35b-a3b", "Q4_K_M", 22.161f},
        {"gpt-oss-120b", "MXFP4", 62.942f},
        {"bielik-11b-v3.0", "Q8_0", 14.75f},
        {"bge-m3", "Q5_K_M", 2.2176f},  // no KV size: 0.57 / 7 x 8 x 0.5 for the cache
        {"bge-m3", "F16", 0.57f * 2 + 0.57f / 7 * 4 + 1.5f},
        {"nomic-embed-text-v1.5", "F16", 1.8523f},
    };
    for (const auto& r : rows) {
        const auto* m = reg::find_model(r.id);
        ASSERT_NE(m, nullptr) << r.id;
        // Points into the entry's own list, which stays in place because the catalogue outlives
        // the test. It remains null when the quant's name is not found, and the assert below then
        // stops the test before the dereference.
        const reg::CuratedQuant* q = nullptr;
        for (const auto& x : m->quants) {
            if (x.quant == r.quant) q = &x;
        }
        ASSERT_NE(q, nullptr) << r.quant;
        // Passes the entry's own cache size, which is empty for the embedding entries and makes
        // the function estimate the cache from the parameter count. The tolerance is there because
        // several rows are rounded to three decimals.
        EXPECT_NEAR(reg::catalogue_required_gb(*m, *q, m->kv_bytes_per_token), r.gb, 0.001f)
            << r.id << " " << r.quant;
    }
    // An installed file's own KV size replaces the catalogue's.
    const auto* qwen = reg::find_model("qwen3.5-9b");
    // 131072 x 8192 bytes is 1 GiB where the catalogue's 32768 gives 0.25, so the figure rises by
    // 0.75 from 6.8125 to 7.5625. The weights and the fixed part stay the same.
    EXPECT_FLOAT_EQ(reg::catalogue_required_gb(*qwen, qwen->quants[0], 131072), 7.5625f);
}

// The rows sit on both sides of each step. A limit belongs to the tier below it, as 16 and 24
// still give the smaller model and 16.5 and 24.5 the next one, while the last step has already
// happened at 96. A model that needs exactly the memory there is still fits: 6.8125 is the figure
// of qwen3.5-9b to the last digit.
TEST(Catalogue, RecommendationByTotalMemory) {
    const struct {
        float ram;
        std::optional<std::string_view> id;
    } rows[] = {
        {4.0f, std::nullopt},       {6.8125f, "qwen3.5-9b"},    {8.0f, "qwen3.5-9b"},
        {16.0f, "qwen3.5-9b"},      {16.5f, "gpt-oss-20b"},     {24.0f, "gpt-oss-20b"},
        {24.5f, "qwen3.5-35b-a3b"}, {32.0f, "qwen3.5-35b-a3b"}, {95.0f, "qwen3.5-35b-a3b"},
        {96.0f, "gpt-oss-120b"},    {128.0f, "gpt-oss-120b"},   {0.0f, std::nullopt},
        {-8.0f, std::nullopt},
    };
    // Zero and negative memory go through the same call and must come out as no recommendation,
    // not as the smallest model.
    for (const auto& r : rows) EXPECT_EQ(reg::recommended_model_for(r.ram), r.id) << r.ram;
}

TEST(Catalogue, ParsedOnceForAllThreads) {
    constexpr int kThreads = 8;
    // Holds the threads until all eight have started, so that their calls overlap instead of
    // running one after another.
    std::latch start(kThreads);
    // Sized before the threads start. Each one writes only its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<const reg::CuratedCatalogue*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. The rest may
        // be captured by reference, since the threads are joined before those objects go away.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &reg::catalogue();
        });
    }
    // The joins also order the writes to `seen` before the read below.
    for (auto& t : threads) t.join();
    // One distinct address means that every thread got the same object. The parentheses matter:
    // with braces the set would hold the two iterators instead of the pointers between them.
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
}

// A one-model catalogue with `extra` lines added to its entry and `tail` after it.
std::string text_with(const std::string& extra, const std::string& tail = "",
                      const std::string& quant_extra = "") {
    // The arguments go in as raw text, so the caller supplies the indentation and the final
    // newline: four spaces for `extra`, eight for `quant_extra`, none for a top-level key in
    // `tail`. Note that `quant_extra` lands before `tail`, although it is the last parameter.
    return "models:\n"
           "  - id: a\n"
           "    display_name: A\n"
           "    role: chat\n"
           "    repo: o/a\n"
           "    purpose: p\n"
           "    license: mit\n"
           "    context_length: 4096\n" +
           extra +
           "    quants:\n"
           "      - quant: Q4_K_M\n"
           "        file: a.gguf\n"
           "        size_bytes: 100\n" +
           quant_extra + tail;
}

// Changes the first match only. If `from` is missing the test is marked as failed and the text
// comes back as it was, because calling replace with npos would throw. Without that check, an edit
// of the base text could quietly turn a case into the plain minimal one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Number cases sit just past a limit: 4294967296 is one more than 32 bits hold, 256 one more than
// 8 bits hold, and 1e60 is beyond the largest float, about 3.4e38. Types are not converted either:
// "768" in quotes is no integer and a bare yes is no boolean, but a whole number is accepted where
// a float is expected. Unknown keys are ignored, while unknown words as values are errors.
TEST(CatalogueText, StrictReading) {
    // `error` is a part of the reader's message; nullptr where the text reads.
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"minimal", text_with(""), nullptr},
        {"unknown keys anywhere",
         text_with("    colour: blue\n", "extra: {a: 1}\n", "        x: 1\n"), nullptr},
        {"comments only", "# nothing\n", "no YAML document"},
        {"empty", "", "no YAML document"},
        {"two documents", text_with("") + "---\nmodels: []\n", "more than one document"},
        {"no models", "recommendation_tiers: []\n", "missing field `models`"},
        {"not a mapping", "- a\n", "expected a mapping"},
        {"key given twice", text_with("    repo: o/b\n"), "duplicate key `repo`"},
        {"architecture given twice",
         text_with("", "output_constraint_by_arch:\n  x: grammar\n  x: json_schema\n"),
         "duplicate key `x`"},
        {"role unknown", replaced(text_with(""), "role: chat", "role: rerank"),
         "models[0].role: unknown variant `rerank`"},
        {"tool_schema unknown", text_with("    tool_schema: tiny\n"), "unknown variant `tiny`"},
        {"tool_schema simplified", text_with("    tool_schema: simplified\n"), nullptr},
        {"playbook_check unknown", text_with("    playbook_check: maybe\n"),
         "unknown variant `maybe`"},
        {"output type unknown", text_with("    output_capabilities: [text, essay]\n"),
         "output_capabilities[1]: unknown variant `essay`"},
        {"output types", text_with("    output_capabilities: [json, list, traffic_light]\n"),
         nullptr},
        {"round-trip word unknown", text_with("", "reasoning_roundtrip_by_arch:\n  x: always\n"),
         "reasoning_roundtrip_by_arch.x: unknown variant `always`"},
        {"quoted number", text_with("    dimensions: \"768\"\n"),
         "dimensions: expected an integer"},
        {"negative context", replaced(text_with(""), "4096", "-1"), "context_length: expected"},
        {"context past u32", replaced(text_with(""), "4096", "4294967296"),
         "context_length: expected"},
        {"polish past u8", text_with("    polish_rating: 256\n"), "from 0 to 255"},
        {"boolean as text", text_with("    supports_tools: \"yes\"\n"), "expected a boolean"},
        {"yes is not a boolean", text_with("    is_default: yes\n"), "expected a boolean"},
        {"missing quant file", replaced(text_with(""), "        file: a.gguf\n", ""),
         "quants[0]: missing field `file`"},
        {"tiers need a model", text_with("", "recommendation_tiers:\n  - max_gb: 8\n"),
         "recommendation_tiers[0]: missing field `model`"},
        {"float past f32", text_with("    param_billions: 1e60\n"), "finite 32-bit"},
        {"integer parameter count", text_with("    param_billions: 9\n"), nullptr},
    };
    // Every case runs even after one has failed, so the name goes into each message to tell them
    // apart.
    for (const auto& c : cases) {
        auto r = reg::parse_catalogue(c.text);
        const std::string message = r ? std::string() : r.error().full_message();
        EXPECT_EQ(r.has_value(), c.error == nullptr) << c.name << ": " << message;
        if (!r) {
            // The outer message is the same for every failure. The path and the cause are found
            // only in the full message, which is why the search below uses that one.
            EXPECT_EQ(r.error().message(), "parsing curated_models.yaml") << c.name;
            // `error` is null when a text that should read did not. The stand-by string keeps that
            // null pointer out of find, which would read through it.
            EXPECT_NE(message.find(c.error ? c.error : "?"), std::string::npos)
                << c.name << ": " << message;
        }
    }
}

// An absent key is not uniformly false or empty: tool support is assumed unless the entry denies
// it, while thinking, the default flag and a quant's recommendation have to be stated.
TEST(CatalogueText, DefaultsOfAbsentKeys) {
    auto r = reg::parse_catalogue(text_with(""));
    ASSERT_TRUE(r) << r.error().full_message();
    const auto& m = r->models.at(0);
    EXPECT_EQ(m.revision, "main");
    EXPECT_TRUE(m.supports_tools);
    EXPECT_FALSE(m.supports_thinking);
    EXPECT_FALSE(m.is_default);
    EXPECT_FALSE(m.quants.at(0).recommended);
    EXPECT_EQ(m.output_capabilities, std::nullopt);
    EXPECT_TRUE(r->recommendation_tiers.empty());
    EXPECT_EQ(r->recommendation_ceiling_model, std::nullopt);
    EXPECT_TRUE(r->reasoning_format_by_arch.empty());
    // No tiers and no ceiling: nothing is ever recommended.
    for (float ram : {0.0f, 8.0f, 1000.0f})
        EXPECT_EQ(reg::recommended_model_for(ram, *r), std::nullopt);
}

// A chat entry with the flag wins over an earlier one without it, then the first chat entry
// counts, and with no chat entry the id is empty. The embedding entry comes first in every case,
// so a lookup that took the first entry whatever its role would fail.
TEST(CatalogueText, DefaultChatModelFallsBackInOrder) {
    const std::string embed =
        "  - {id: e, display_name: E, role: embedding, repo: o/e, purpose: p, license: mit,\n"
        "     context_length: 512, quants: []}\n";
    // Builds a chat entry in flow style. `quants` is given as an empty list, which reads without
    // error.
    auto chat = [](const char* id, bool is_default) {
        return std::string("  - {id: ") + id +
               ", display_name: C, role: chat, repo: o/c, purpose: p, license: mit,\n"
               "     context_length: 512, is_default: " +
               (is_default ? "true" : "false") + ", quants: []}\n";
    };
    const struct {
        std::string models;
        const char* expected;
    } cases[] = {
        {embed + chat("c1", false) + chat("c2", true), "c2"},
        {embed + chat("c1", false) + chat("c2", false), "c1"},
        {embed, ""},
    };
    for (const auto& c : cases) {
        auto r = reg::parse_catalogue("models:\n" + c.models);
        ASSERT_TRUE(r) << r.error().full_message();
        EXPECT_EQ(reg::default_chat_model_id(*r), c.expected);
    }
}

TEST(CatalogueText, TheRecommendationTriesOneTierOnly) {
    // The 8 GiB tier names a model that does not fit; no smaller one is offered instead.
    const std::string text =
        "models:\n"
        "  - {id: big, display_name: B, role: chat, repo: o/b, purpose: p, license: mit,\n"
        "     context_length: 512, param_billions: 20, kv_bytes_per_token: 0,\n"
        "     quants: [{quant: Q8_0, file: b.gguf, size_bytes: 1, recommended: true}]}\n"
        "  - {id: small, display_name: S, role: chat, repo: o/s, purpose: p, license: mit,\n"
        "     context_length: 512, param_billions: 1,\n"
        "     quants: [{quant: Q4_0, file: s.gguf, size_bytes: 1}]}\n"
        "recommendation_tiers:\n"
        "  - {max_gb: 8, model: big}\n"
        "  - {max_gb: 16, model: small}\n"
        "recommendation_ceiling_model: missing\n";
    auto r = reg::parse_catalogue(text);
    ASSERT_TRUE(r) << r.error().full_message();
    // The Q8_0 model needs 20 x 1.0625 = 21.25 for its weights plus 1.5, so 22.75 against the 8
    // there are. Its cache size of 0 is a stated value and adds nothing, unlike an absent one,
    // which would be estimated.
    EXPECT_EQ(reg::recommended_model_for(8.0f, *r), std::nullopt);
    // `small` has no recommended quant, and the ceiling names no entry.
    EXPECT_EQ(reg::recommended_model_for(12.0f, *r), std::nullopt);
    // 64 is above both tiers, so the ceiling model is looked up. An id that matches no entry gives
    // no recommendation rather than an error at this point, and the text itself also parsed
    // without complaint.
    EXPECT_EQ(reg::recommended_model_for(64.0f, *r), std::nullopt);
}

}  // namespace
}  // namespace tavvel_test
