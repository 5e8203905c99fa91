// The catalogue listing through the headless bridge, on machines of 8 and 16 GiB, with models
// installed as tiny GGUF headers at the start of sparse files of the catalogue's sizes; and
// the two checks the engine commands share.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/curated_models.hpp"
#include "engine/compat.hpp"
#include "engine/installed.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace compat = engine::compat;
namespace installed = engine::installed;
namespace local_engine = commands::local_engine;

// Checks how list_curated_models marks each quant as downloaded or not and badges it against the
// machine's memory, and then two functions for choosing a chat model. A listing test calls machine
// for an app with a fixed amount of memory, install to put models into its data folder, and list
// to ask the command; quants_of flattens the answer for lookup. Rebuilding the app keeps the
// folder, so what is installed outlives a change of machine. The ChatModelChoice tests need no app
// and call their functions directly.
class CatalogueListing : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path()),
                                                    program_dispatch());
    }
    // A fresh app over the same folders, on a machine of that much memory.
    void machine(double total_gib) {
        // gtest has already run SetUp once. Running it again replaces the app, so each memory size
        // is registered on a new one and not on top of the last.
        SetUp();
        // The listing's available_gb follows the first figure, the total; the second is 1.0 on
        // every machine.
        app_->app().manage<compat::MemoryReader>(
            std::make_shared<compat::FixedMemory>(compat::FixedMemory::gib(total_gib, 1.0)));
    }
    std::filesystem::path models() const { return app_->app().folders().app_data / "models"; }
    // The catalogue's own size for the quant, a real header at its start.
    void install(const std::string& id, const std::string& quant, uint64_t size,
                 std::optional<uint64_t> kv = std::nullopt) {
        // The record and the file get the same size. Without a kv value the record holds none, and
        // the listing then keeps the catalogue's figure.
        auto record = sample_record(id, quant);
        record.size_bytes = size;
        record.kv_bytes_per_token = kv;
        install_model(models(), record, gguf_header(), size);
    }
    Json list() {
        auto r = app_->invoke("list_curated_models");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }
    // "id/quant" -> the quant's element.
    static std::map<std::string, Json> quants_of(const Json& listing) {
        std::map<std::string, Json> out;
        for (const auto& m : listing["models"]) {
            for (const auto& q : m["quants"]) {
                // The id is part of the key because quant names such as Q4_K_M repeat from model
                // to model.
                out[m["id"].get<std::string>() + "/" + q["quant"].get<std::string>()] = q;
            }
        }
        return out;
    }

    TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(CatalogueListing, IsAnAsyncCommandOfTheEngine) {
    const auto* entry = program_table().find("list_curated_models");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Engine);
    EXPECT_EQ(entry->mode, CommandMode::Async);
}

// What one quant should show on one machine: the key as quants_of builds it, the memory needed,
// rounded to one decimal, and the badge.
struct Expected {
    const char* key;
    float required_gb;
    const char* badge;
};

TEST_F(CatalogueListing, BadgesOnSixteenAndEightGiBWithNothingInstalled) {
    // The badge follows the need divided by the memory. On 16 GiB, 9.3 is 0.58 and green, 11.3 is
    // 0.71 and yellow, 14.8 is 0.93 and orange, and 16.3 is above 1 and red. The same 6.8 that is
    // green there comes to 0.85 on 8 GiB and turns yellow.
    const struct {
        double ram;
        float available;
        std::vector<Expected> quants;
    } machines[] = {
        {16.0,
         16.0f,
         {
             {"qwen3.5-9b/Q4_K_M", 6.8f, "green"},
             {"qwen3.5-9b/Q8_0", 11.3f, "yellow"},
             {"granite-4.1-8b/Q4_K_M", 7.3f, "green"},
             {"gpt-oss-20b/MXFP4", 13.2f, "yellow"},
             {"mistral-small-3.2-24b/Q4_K_M", 16.3f, "red"},
             {"qwen3.5-35b-a3b/Q4_K_M", 22.2f, "red"},
             {"gpt-oss-120b/MXFP4", 62.9f, "red"},
             {"bielik-11b-v3.0/Q4_K_M", 9.3f, "green"},
             {"bielik-11b-v3.0/Q8_0", 14.8f, "orange"},
             {"bge-m3/Q5_K_M", 2.2f, "green"},
             {"nomic-embed-text-v1.5/F16", 1.9f, "green"},
         }},
        {8.0,
         8.0f,
         {
             {"qwen3.5-9b/Q4_K_M", 6.8f, "yellow"},      // 0.85
             {"granite-4.1-8b/Q4_K_M", 7.3f, "orange"},  // 7.25 / 8
             {"bge-m3/Q5_K_M", 2.2f, "green"},
             {"gpt-oss-20b/MXFP4", 13.2f, "red"},
         }},
    };
    for (const auto& m : machines) {
        machine(m.ram);
        const Json listing = list();
        // The recommendation is the same on both machines, although the model's Q4_K_M is green on
        // one and yellow on the other.
        EXPECT_EQ(listing["recommended_model_id"], "qwen3.5-9b") << m.ram;
        const auto quants = quants_of(listing);
        // The listing has 13 quants on either machine. The loop below looks at all of them, the
        // table above only at some.
        EXPECT_EQ(quants.size(), 13u);
        for (const auto& [key, q] : quants) {
            EXPECT_EQ(q["downloaded"], false) << key;
            EXPECT_EQ(q["compat"]["available_gb"], Json(static_cast<double>(m.available))) << key;
        }
        for (const auto& e : m.quants) {
            ASSERT_TRUE(quants.count(e.key)) << e.key;
            const Json& c = quants.at(e.key)["compat"];
            // Compared as text, since the figure is sent as a float: 6.8f has to appear as 6.8,
            // while widened to a double it would print as 6.800000190734863. The check of
            // available_gb above can use a double because 8 and 16 are exact in both.
            EXPECT_EQ(c["required_gb"].dump(), util::json::f32(e.required_gb).dump()) << e.key;
            EXPECT_EQ(c["badge"], e.badge) << e.key << " on " << m.ram;
        }
    }
}

TEST_F(CatalogueListing, EntriesAreSentInTheirExactForm) {
    machine(16.0);
    const Json listing = list();
    std::vector<std::string> top;
    for (auto it = listing.begin(); it != listing.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"models", "recommended_model_id"}));
    ASSERT_EQ(listing["models"].size(), 9u);
    // The whole text is compared, so key order, number format and the set of fields all count. A
    // field added to the listing has to be added here too.
    EXPECT_EQ(listing["models"][1].dump(),
              R"({"id":"granite-4.1-8b","display_name":"Granite 4.1 8B","role":"chat",)"
              R"("purpose":"Dependable alternative to the default - fast, clean agent edits; )"
              R"(less depth on long, complex analysis.","license":"apache-2.0",)"
              R"("license_url":"https://huggingface.co/ibm-granite/granite-4.1-8b",)"
              R"("param_billions":8.0,"context_length":131072,"supports_tools":true,)"
              R"("supports_thinking":false,"polish_rating":2,"is_default":false,"quants":[)"
              R"({"quant":"Q4_K_M","size_bytes":5347914400,"recommended":true,"downloaded":false,)"
              R"("compat":{"required_gb":7.3,"available_gb":16.0,"badge":"green"}},)"
              R"({"quant":"Q8_0","size_bytes":9345610400,"recommended":false,"downloaded":false,)"
              R"("compat":{"required_gb":11.3,"available_gb":16.0,"badge":"yellow"}}]})");
    // This model has fields that the one before lacks, such as active_param_billions and
    // playbook_check: they are left out where they don't apply, not sent as null. An empty
    // output_capabilities is still sent, as [].
    EXPECT_EQ(listing["models"][2].dump(),
              R"({"id":"gpt-oss-20b","display_name":"GPT-OSS 20B","role":"chat",)"
              R"("purpose":"Steps up from the default - stronger reasoning on dense legal text; )"
              R"(slower to start and heavier to run.","license":"apache-2.0",)"
              R"("license_url":"https://huggingface.co/openai/gpt-oss-20b",)"
              R"("param_billions":20.9,"active_param_billions":3.6,"context_length":131072,)"
              R"("supports_tools":true,"supports_thinking":true,"polish_rating":3,)"
              R"("is_default":false,"output_capabilities":[],"playbook_check":"unsupported",)"
              R"("quants":[{"quant":"MXFP4","size_bytes":12109566560,"recommended":true,)"
              R"("downloaded":false,)"
              R"("compat":{"required_gb":13.2,"available_gb":16.0,"badge":"yellow"}}]})");
    const Json& bge = listing["models"][7];
    EXPECT_EQ(bge["role"], "embedding");
    // Text again, so that stray digits from a float conversion would fail here and on the next
    // line.
    EXPECT_EQ(bge["param_billions"].dump(), "0.57");
    EXPECT_EQ(listing["models"][8]["param_billions"].dump(), "0.137");
    EXPECT_EQ(listing["models"][0]["is_default"], true);
    // Nothing the engine alone needs reaches the front end.
    for (const auto& m : listing["models"]) {
        for (const char* hidden : {"repo", "revision", "kv_bytes_per_token", "tool_schema",
                                   "pooling", "dimensions", "query_prefix", "document_prefix"}) {
            EXPECT_FALSE(m.contains(hidden)) << m["id"] << " " << hidden;
        }
        for (const auto& q : m["quants"]) EXPECT_FALSE(q.contains("file"));
    }
}

TEST_F(CatalogueListing, InstalledQuantsAreMarkedAndUseTheirOwnKvSize) {
    machine(16.0);
    // Q4_K_M with a KV size of its own: 9 x 4.5 / 8 + 131072 x 8192 B + 1.5 = 7.5625.
    install("qwen3.5-9b", "Q4_K_M", 5680522464, 131072);
    // Only the letter case of the quant differs from Q8_0: not the catalogue's quant.
    install("qwen3.5-9b", "q8_0", 9527502048, 131072);
    // Installed without a KV size: the catalogue's figure stays.
    install("granite-4.1-8b", "Q8_0", 9345610400);
    // The real size of the biggest file: a sparse file takes no room.
    install("gpt-oss-120b", "MXFP4", 65369017728, 1);
    const Json listing = list();
    const auto quants = quants_of(listing);
    // The KV size of the install moves qwen3.5-9b/Q4_K_M from the catalogue's 6.8 up to 7.6, and
    // gpt-oss-120b from 62.9 down to 62.4. For the former the weights aren't taken from the file
    // size: 5680522464 B is 5.29 GiB, which would give 7.8. The quants that aren't installed keep
    // their figures, even beside an installed one of the same model.
    const struct {
        const char* key;
        bool downloaded;
        float required_gb;
    } rows[] = {
        {"qwen3.5-9b/Q4_K_M", true, 7.6f},      {"qwen3.5-9b/Q8_0", false, 11.3f},
        {"granite-4.1-8b/Q4_K_M", false, 7.3f}, {"granite-4.1-8b/Q8_0", true, 11.3f},
        {"gpt-oss-120b/MXFP4", true, 62.4f},  // 60.88 + 8192 B + 1.5
        {"gpt-oss-20b/MXFP4", false, 13.2f},
    };
    for (const auto& r : rows) {
        const Json& q = quants.at(r.key);
        EXPECT_EQ(q["downloaded"], r.downloaded) << r.key;
        EXPECT_EQ(q["compat"]["required_gb"].dump(), util::json::f32(r.required_gb).dump())
            << r.key;
    }
    // The recommendation always judges by the catalogue's own figures.
    EXPECT_EQ(listing["recommended_model_id"], "qwen3.5-9b");
}

TEST_F(CatalogueListing, AMachineReadingNoMemoryGetsRedEverywhere) {
    // A total of 0 gives nothing to divide the need by. The listing still succeeds: every quant is
    // red, even the smallest, and the recommended id is sent as null.
    machine(0.0);
    const Json listing = list();
    EXPECT_TRUE(listing["recommended_model_id"].is_null());
    for (const auto& [key, q] : quants_of(listing)) {
        EXPECT_EQ(q["compat"]["badge"], "red") << key;
        EXPECT_EQ(q["compat"]["available_gb"].dump(), "0.0") << key;
    }
}

TEST_F(CatalogueListing, UnreadableInstallsShowAsNotDownloaded) {
    machine(16.0);
    install("bge-m3", "Q5_K_M", 468000000);
    // The model file stays but its record can't be parsed.
    write_file(models() / "bge-m3/Q5_K_M.json", "{not json");
    install("nomic-embed-text-v1.5", "F16", 274000000);
    // The other way round: the record is whole but the model file is gone. Neither install may
    // count as downloaded, and neither may make the listing fail, which list checks.
    std::filesystem::remove(models() / "nomic-embed-text-v1.5/F16.gguf");
    const auto quants = quants_of(list());
    EXPECT_EQ(quants.at("bge-m3/Q5_K_M")["downloaded"], false);
    EXPECT_EQ(quants.at("nomic-embed-text-v1.5/F16")["downloaded"], false);
}

TEST(CatalogueListingFolders, NoDataFolderIsTheCommandsError) {
    TempDir dir;
    auto folders = shell::Folders::under(dir.path());
    // Emptied before the app is built, because the app is given its folders at construction. The
    // fixture isn't used here, as its SetUp builds the app with all folders set.
    folders.app_data.clear();
    shell::HeadlessApp app(folders, program_dispatch());
    auto r = app.invoke("list_curated_models");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "resolving app data dir");
}

TEST(ChatModelChoice, OnlyInstalledChatModels) {
    TempDir dir;
    const auto models = dir / "models";
    // Installed just like the chat model below and different in role, so it is refused for its
    // role and not for being absent.
    install_model(models, sample_record("bge-m3", "Q5_K_M", installed::ModelRole::Embedding),
                  gguf_header(), 100);
    // The id isn't one of the catalogue's: being installed as a chat model is enough to be
    // accepted.
    install_model(models, sample_record("mine", "Q4_K_M"), gguf_header(), 100);
    const struct {
        const char* id;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"mine", nullptr},
        {"bge-m3", "model 'bge-m3' is not a chat model"},
        {"qwen3.5-9b", "model 'qwen3.5-9b' is not downloaded"},  // in the catalogue, not installed
        {"MINE", "model 'MINE' is not downloaded"},
    };
    for (const auto& c : cases) {
        auto st = local_engine::validate_chat_model(models, c.id);
        EXPECT_EQ(st.has_value(), c.error == nullptr) << c.id;
        // An accepted model has no error to read, and its row has no message to compare.
        if (!st) {
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

TEST(ChatModelChoice, PreferredModelIsTheFirstListedWithTheStoredId) {
    // A type of the test's own: the function under test takes a list of any element type that has
    // these two fields.
    struct Listed {
        std::string id;
        std::string display_name;
    };
    // The id "a" is there twice, to show that the first entry wins over the later one.
    const std::vector<Listed> listed = {{"a", "First A"}, {"b", "B"}, {"a", "Second A"}};
    const struct {
        // No stored id gives no model, and neither does a stored id that isn't listed, such as "c"
        // or "A", which differs from "a" only in letter case. There is no falling back on the
        // first entry.
        std::optional<std::string> stored;
        std::optional<std::string> display_name;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"a", "First A"},    {"b", "B"},
        {"c", std::nullopt},          {"A", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = local_engine::resolve_preferred_model(c.stored, listed);
        // Stops the test when only one side has a value. Past this point a result means that the
        // row has a display name, and each such row also has a stored id, so both can be
        // dereferenced below.
        ASSERT_EQ(p.has_value(), c.display_name.has_value()) << c.stored.value_or("(none)");
        if (!p) continue;
        EXPECT_EQ(p->id, *c.stored);
        // Exactly two keys in this order; the row for b gives {"id":"b","display_name":"B"}.
        EXPECT_EQ(local_engine::to_json(*p).dump(),
                  R"({"id":")" + *c.stored + R"(","display_name":")" + *c.display_name + R"("})");
    }
}

}  // namespace
}  // namespace tavvel_test
