// download_model, download_hf_model and cancel_model_download through the headless bridge
// against the mock HTTPS hub: a catalogue quant recorded with the catalogue's fields and no
// token sent; a hub chat model read from its header, downloaded, verified and recorded; the
// names refused before any request; a cancel of a running download and one with nothing
// running.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "engine/hub_client.hpp"
#include "engine/installed.hpp"
#include "engine/launch_config.hpp"
#include "secrets/fake_keychain.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/sqlite_store.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/database_support.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace hf = engine::hf_search;
namespace fs = std::filesystem;

// Fixture that runs commands through a headless app whose hub settings point at a mock HTTPS
// server. Each test gets its own temporary folder, server and app, so an installed model or a
// request log never carries over from one test to the next.
class ModelDownloadCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path() / "app"),
                                                    program_dispatch());
        // The hub settings go in before any command runs. They carry the mock's address and its CA
        // file, which the client needs to accept the HTTPS certificate.
        app_->app().manage<hf::HubSettings>(
            std::make_shared<hf::HubSettings>(hf::HubSettings{hub_.base_url(), hub_.ca_file()}));
        // The default model sits in a subfolder of its repo, so tests using it also cover a file
        // path with a slash in it. The handler reads file_ through this when a request comes in.
        hub_.route("/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf",
                   [this](const httplib::Request&, httplib::Response& res) {
                       res.set_content(file_, "application/octet-stream");
                   });
        // The tree listing is where a download finds the published hash. Size and oid are computed
        // from file_ itself, so verification passes for exactly these bytes.
        hub_.json(
            "/api/models/o/r-GGUF/tree/main",
            Json::array({{{"path", "sub/r-Q4_K_M.gguf"},
                          {"size", file_.size()},
                          {"lfs", {{"oid", util::sha256_hex(file_)}, {"size", file_.size()}}}}})
                .dump());
    }
    // On success the response's value is the command's result. When ok is false it is the error
    // message, which is why refusals are compared against got.value too.
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    // `bytes` as <repo>/<file> on the hub, with its published hash (none: not in LFS).
    void publish(const std::string& repo, const std::string& file, const std::string& bytes,
                 bool lfs = true) {
        // The handler copies the bytes, since it answers requests long after the caller's string
        // may be gone.
        hub_.route("/" + repo + "/resolve/main/" + file,
                   [bytes](const httplib::Request&, httplib::Response& res) {
                       res.set_content(bytes, "application/octet-stream");
                   });
        Json entry{{"path", file}, {"size", bytes.size()}};
        // Both arms are spelled as Json because the conditional needs one common type. With lfs
        // false the entry still has its path and size but a null lfs, so there is no hash to check
        // the file against.
        entry["lfs"] =
            lfs ? Json{{"oid", util::sha256_hex(bytes)}, {"size", bytes.size()}} : Json(nullptr);
        hub_.json("/api/models/" + repo + "/tree/main", Json::array({entry}).dump());
    }
    // Puts a token under hf_token in a fake keychain and hands the app a secret manager built on
    // it. The item is set before the manager exists, so the token is there from its first lookup.
    void store_token(const std::string& value) {
        auto fallback = secrets::SqliteSecretStore::open(dir_.path() / "secrets.db");
        ASSERT_TRUE(fallback);
        auto chain = std::make_shared<FakeKeychain::Shared>();
        chain->items["hf_token"] = value;
        app_->app().manage<secrets::SecretManager>(std::make_shared<secrets::SecretManager>(
            std::make_unique<FakeKeychain>(chain), std::move(*fallback)));
    }
    // The status of each progress event so far, in the order emitted. Comparing the whole list
    // also proves that no further event was sent.
    std::vector<std::string> progress_statuses() {
        std::vector<std::string> out;
        for (const auto& e : app_->events().named("models:download-progress")) {
            out.push_back(e.payload["status"].get<std::string>());
        }
        return out;
    }
    // Only composes the path and creates nothing, so a test can use it to check that a refused
    // command never made the folder.
    fs::path models() const { return app_->app().folders().app_data / "models"; }

    // Members are destroyed in reverse order: the app goes first, while the server it talks to and
    // the folder holding its files still exist.
    TempDir dir_{"tavvel-model-downloads"};
    MockHub hub_;
    std::string file_ = gguf_header() + std::string(8192, '\0');
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(ModelDownloadCommands, AHubChatModelIsInstalledWithItsHeaderFigures) {
    auto got = call("download_hf_model",
                    {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}, {"license", "mit"}});
    ASSERT_TRUE(got.ok) << got.value;
    const Json& r = got.value;
    // The key is derived from the request: the repo's slash becomes two underscores and the quant
    // comes from the file name, so o/r-GGUF with sub/r-Q4_K_M.gguf gives o__r-GGUF and Q4_K_M. The
    // cancel tests below rely on the same key.
    EXPECT_EQ(r["id"], "o__r-GGUF");
    EXPECT_EQ(r["quant"], "Q4_K_M");
    EXPECT_EQ(r["role"], "chat");
    EXPECT_EQ(r["display_name"], "test model");
    EXPECT_EQ(r["context_length"], 4096);
    EXPECT_EQ(r["size_bytes"], file_.size());
    EXPECT_FLOAT_EQ(r["param_billions"].get<float>(), 0.1f);  // a tiny file: the floor
    EXPECT_EQ(r["kv_bytes_per_token"], 2048);                 // read back from the installed file
    EXPECT_EQ(r["supports_tools"], true);
    EXPECT_EQ(r["sha256"], util::sha256_hex(file_));
    // The source keeps the file's path in the repo, sub/ included, while the installed file
    // checked below is named by its quant alone.
    EXPECT_EQ(r["source_url"],
              hub_.base_url() + "/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf?download=true");
    EXPECT_EQ(r["license"], "mit");
    const auto models = engine::models_dir(app_->app());
    ASSERT_TRUE(models);
    // The read is capped at 1 MiB, well above this file's size. A failed read becomes an empty
    // string and shows up as a mismatch.
    EXPECT_EQ(util::read_regular_file(*models / "o__r-GGUF" / "Q4_K_M.gguf", 1 << 20).value_or(""),
              file_);

    // Asked again, the installed record answers.
    auto again = call("download_hf_model", {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}});
    ASSERT_TRUE(again.ok) << again.value;
    // The second request named no license, yet the answer equals the first record, license mit
    // included. The record is therefore returned as stored, not built again from the new
    // arguments.
    EXPECT_EQ(again.value, r);
}

// A header's context length past the engine's range is recorded as the range's ceiling; one
// inside it as it is.
TEST_F(ModelDownloadCommands, AnAbsurdContextLengthInTheHeaderIsHeldToTheEnginesRange) {
    struct Case {
        uint64_t header;
        uint32_t recorded;
    };
    // The first value is the largest that fits 32 bits. The second, 1 << 40, would become 0 if it
    // were cut to 32 bits before the range check, so it shows that the clamp works on the full
    // 64-bit value. The third is the boundary itself, and the last lies inside the range.
    const Case cases[] = {
        {4294967295ull, engine::tuning::kContextCeiling},
        {1ull << 40, engine::tuning::kContextCeiling},
        {engine::tuning::kContextCeiling, engine::tuning::kContextCeiling},
        {131072, 131072},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        AttentionShape shape;
        shape.context_length = c.header;
        // Each case needs its own repo (o/ctx1-GGUF, o/ctx2-GGUF and so on). With a shared one the
        // record installed by the first case would answer the later ones and their headers would
        // not be read.
        const std::string repo = "o/ctx" + std::to_string(++n) + "-GGUF";
        publish(repo, "m-Q4_K_M.gguf", gguf_header(shape) + std::string(4096, '\0'));
        auto got = call("download_hf_model", {{"repo", repo}, {"file", "m-Q4_K_M.gguf"}});
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ(got.value["context_length"], c.recorded);
    }
    // The table above uses the constant on both sides, so it would still pass if the constant
    // changed. This pins the number itself.
    EXPECT_EQ(engine::tuning::kContextCeiling, 1048576u);
}

// A cancel asked while the file's header is still read is kept: the download stops once the
// header is in, before the tree or the file is asked for.
TEST_F(ModelDownloadCommands, ACancelWhileTheHeaderIsReadStopsTheDownload) {
    const std::string path = "/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf";
    std::promise<void> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    // Replaces the fixture's route with one that holds the first ranged request until the test
    // releases it. The Range test comes first, so a plain request does not use up the flag;
    // exchange then lets a single request through, because setting the promise twice would throw.
    // The later download is served without waiting.
    hub_.route(path, [&, released](const httplib::Request& req, httplib::Response& res) {
        // Only the header read asks for a range of a fresh download.
        if (!req.get_header_value("Range").empty() && first.exchange(false)) {
            asked.set_value();
            released.wait_for(std::chrono::seconds(30));
        }
        res.set_content(file_, "application/octet-stream");
    });
    // The callback shares ownership of the promise, so it can still deliver its answer if a failed
    // assertion has already ended the test body.
    auto answer = std::make_shared<std::promise<shell::Response>>();
    auto done = answer->get_future();
    app_->invoke_async("download_hf_model",
                       Json{{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}},
                       [answer](shell::Response r) { answer->set_value(std::move(r)); });
    // Kept in a variable and asserted only after the release. An assertion here would leave the
    // test with the handler still waiting.
    const bool reading =
        asked.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    auto cancel = call("cancel_model_download", {{"modelId", "o__r-GGUF"}, {"quant", "Q4_K_M"}});
    // Released only once the cancel has answered. The header read cannot have finished before
    // that, so the cancel is certain to arrive during it.
    release.set_value();
    ASSERT_TRUE(reading) << "the header was never asked for";
    ASSERT_TRUE(cancel.ok) << cancel.value;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto got = done.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "download cancelled");
    // The full list is compared: a download stopped this early reports its cancellation and no
    // progress before it.
    EXPECT_EQ(progress_statuses(), std::vector<std::string>{"cancelled"});
    // The request log shows how far the download got. There must be no tree listing, and each
    // request for the file must carry a range, which marks it as a header read and not the
    // download itself.
    for (const auto& seen : hub_.seen()) {
        EXPECT_EQ(seen.target.find("/tree/"), std::string::npos) << seen.target;
        if (seen.path == path) EXPECT_FALSE(seen.range.empty()) << "the file itself was asked for";
    }
    EXPECT_FALSE(fs::exists(models() / "o__r-GGUF" / "Q4_K_M.gguf"));

    // The key is free again: the next download runs through.
    auto again = call("download_hf_model", {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}});
    EXPECT_TRUE(again.ok) << again.value;
}

TEST_F(ModelDownloadCommands, BadNamesAreRefusedBeforeAnyRequest) {
    struct Case {
        Json args;
        std::string message;
    };
    // One fault per case: a repo with three parts, a revision that climbs with .., a file that is
    // not .gguf, and one part of a split model. Where no revision is given, the message shows
    // main, the default.
    const std::vector<Case> cases{
        {{{"repo", "o/r/x"}, {"file", "a.gguf"}},
         "invalid Hugging Face repo / revision / file: o/r/x @ main / a.gguf"},
        {{{"repo", "o/r"}, {"revision", "../x"}, {"file", "a.gguf"}},
         "invalid Hugging Face repo / revision / file: o/r @ ../x / a.gguf"},
        {{{"repo", "o/r"}, {"file", "a.bin"}},
         "invalid Hugging Face repo / revision / file: o/r @ main / a.bin"},
        {{{"repo", "o/r"}, {"file", "m-Q8_0-00001-of-00002.gguf"}},
         "multi-part (split) GGUF models are not supported yet — pick a single-file quant"},
    };
    for (const auto& c : cases) {
        auto got = call("download_hf_model", c.args);
        EXPECT_FALSE(got.ok) << c.args;
        EXPECT_EQ(got.value, c.message) << c.args;
    }
    // The mock logs what reaches it, so an empty log proves the names were checked before the
    // network was used.
    EXPECT_TRUE(hub_.seen().empty());
}

TEST_F(ModelDownloadCommands, ACancelWithNothingRunningIsDroppedNotKept) {
    auto cancel = call("cancel_model_download", {{"modelId", "o__r-GGUF"}, {"quant", "Q4_K_M"}});
    ASSERT_TRUE(cancel.ok) << cancel.value;
    EXPECT_TRUE(cancel.value.is_null());
    // This request has the key that was just cancelled, o__r-GGUF with Q4_K_M. Had the cancel been
    // remembered, the download would end as cancelled.
    auto got = call("download_hf_model", {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}});
    EXPECT_TRUE(got.ok) << got.value;
}

// An embedding model is registered for search; a row of that name already there is updated,
// keeping its provider and default mark, and never doubled.
TEST_F(ModelDownloadCommands, AnEmbeddingModelIsRegisteredForSearch) {
    const auto bert = write_tiny_bert_model(dir_.path());
    ASSERT_FALSE(bert.empty());
    const std::string bytes = util::read_regular_file(bert, 64 << 20).value_or("");
    ASSERT_FALSE(bytes.empty());
    hub_.route("/o/bge-GGUF/resolve/main/bge-F16.gguf",
               [bytes](const httplib::Request&, httplib::Response& res) {
                   res.set_content(bytes, "application/octet-stream");
               });
    hub_.json("/api/models/o/bge-GGUF/tree/main",
              Json::array({{{"path", "bge-F16.gguf"},
                            {"size", bytes.size()},
                            {"lfs", {{"oid", util::sha256_hex(bytes)}, {"size", bytes.size()}}}}})
                  .dump());
    const fs::path db_path = dir_.path() / "tavvel.db";
    auto db = db::open_database(db_path);
    ASSERT_TRUE(db);
    app_->app().manage<database::Database>(db);
    // The query has no limit, so a doubled row would appear as a second element and fail the
    // comparison.
    const std::string rows =
        "SELECT provider, dimensions, is_default, is_available FROM embedding_models "
        "WHERE name = 'o__bge-GGUF'";
    struct Case {
        const char* name;
        const char* before;  // SQL run first, or empty
        Json rows;
    };
    // The cases run in order on one database. The second alters the row that the first download
    // registered: dimensions go from 7 back to 32 and is_available from 0 to 1, while provider
    // other and is_default 1 must survive.
    const std::vector<Case> cases{
        {"a new row", "",
         Json::array({{{"provider", "llamacpp"},
                       {"dimensions", 32},
                       {"is_default", 0},
                       {"is_available", 1}}})},
        {"an existing row",
         "UPDATE embedding_models SET provider = 'other', dimensions = 7, is_default = 1, "
         "is_available = 0 WHERE name = 'o__bge-GGUF'",
         Json::array({{{"provider", "other"},
                       {"dimensions", 32},
                       {"is_default", 1},
                       {"is_available", 1}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.before) {
            ASSERT_TRUE(db->with_conn(
                [&](const database::Connection& conn) { return conn.execute(c.before); }));
        }
        // On the second pass the model is already installed, so registration has to happen for
        // that request too, not only after a fresh download.
        auto got = call("download_hf_model", {{"repo", "o/bge-GGUF"}, {"file", "bge-F16.gguf"}});
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ(got.value["role"], "embedding");
        EXPECT_EQ(got.value["dimensions"], 32);
        EXPECT_EQ(got.value["supports_tools"], false);
        // The field must be absent, not null. The check uses contains because operator[] on a
        // non-const value would add the missing key.
        EXPECT_FALSE(got.value.contains("kv_bytes_per_token"));
        EXPECT_EQ(db::sqlite_cli_json(db_path, rows), c.rows);
    }
}

// A catalogue embedding model is registered for search as a hub one is: a missing row comes
// back, one marked unavailable is marked available with the file's dimensions.
TEST_F(ModelDownloadCommands, ACatalogueEmbeddingModelIsRegisteredForSearch) {
    const fs::path db_path = dir_.path() / "tavvel.db";
    auto db = db::open_database(db_path);
    ASSERT_TRUE(db);
    app_->app().manage<database::Database>(db);
    publish("gpustack/bge-m3-GGUF", "bge-m3-Q5_K_M.gguf",
            gguf_header({"bert"}) + std::string(2048, '\0'));
    const std::string rows =
        "SELECT provider, dimensions, is_default, is_available FROM embedding_models "
        "WHERE name = 'bge-m3'";
    struct Case {
        const char* name;
        const char* before;
        Json rows;
    };
    // The first case deletes the row and the download must put it back. The second then spoils
    // that row: 7 must become 1024 and is_available 1 again, while the default mark set by the
    // update stays.
    const std::vector<Case> cases{
        {"no row", "DELETE FROM embedding_models WHERE name = 'bge-m3'",
         Json::array({{{"provider", "llamacpp"},
                       {"dimensions", 1024},
                       {"is_default", 0},
                       {"is_available", 1}}})},
        {"a row marked unavailable",
         "UPDATE embedding_models SET dimensions = 7, is_default = 1, is_available = 0 "
         "WHERE name = 'bge-m3'",
         Json::array({{{"provider", "llamacpp"},
                       {"dimensions", 1024},
                       {"is_default", 1},
                       {"is_available", 1}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->with_conn(
            [&](const database::Connection& conn) { return conn.execute(c.before); }));
        auto got = call("download_model", {{"modelId", "bge-m3"}, {"quant", "Q5_K_M"}});
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ(db::sqlite_cli_json(db_path, rows), c.rows);
    }
}

TEST_F(ModelDownloadCommands, DownloadModelIsAnAsyncCommandOfTheEngine) {
    const auto* entry = program_table().find("download_model");
    // Asserted, not expected, because the next lines read through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->subsystem, Subsystem::Engine);
    EXPECT_EQ(entry->mode, CommandMode::Async);
}

// The catalogue's descriptive fields, the measured size and hash, the KV size of the file's
// own header (never the catalogue's), and no token on any request although one is stored.
TEST_F(ModelDownloadCommands, ACatalogueQuantIsInstalledWithTheCataloguesFields) {
    // Stored before any request. Without a token in place, the empty authorization checked at the
    // end would prove nothing.
    store_token("hub-secret");
    // Embedding models are registered for search there.
    auto db = db::open_database(dir_.path() / "tavvel.db");
    ASSERT_TRUE(db);
    app_->app().manage<database::Database>(db);
    const std::string chat = gguf_header() + std::string(4096, '\0');  // 2048 B/token
    const std::string embed = gguf_header({"bert"}) + std::string(2048, '\0');
    struct Case {
        std::string id, quant, file, repo;
        // A reference to chat or embed above, which outlive the table. A temporary given here
        // would be left dangling.
        const std::string& bytes;
        // The record's fields up to size_bytes and from it on, the measured ones filled in.
        std::string head, tail;
        std::string license;
    };
    // The expected record is compared as text, so field order and the absence of a field count as
    // well: only gpt-oss-20b has active_param_billions, and the embedding models have no
    // kv_bytes_per_token. Two of the raw strings use the delimiter x because a bracket followed by
    // a quote inside a display name would end a plain one.
    const std::vector<Case> cases{
        {"qwen3.5-9b", "Q4_K_M", "Qwen3.5-9B-Q4_K_M.gguf", "unsloth/Qwen3.5-9B-GGUF", chat,
         R"({"id":"qwen3.5-9b","display_name":"Qwen3.5 9B","role":"chat","quant":"Q4_K_M",)",
         R"("context_length":262144,"param_billions":9.0,"kv_bytes_per_token":2048,)"
         R"("supports_tools":true,"supports_thinking":true,)",
         "apache-2.0"},
        {"gpt-oss-20b", "MXFP4", "gpt-oss-20b-MXFP4.gguf", "ggml-org/gpt-oss-20b-GGUF", chat,
         R"({"id":"gpt-oss-20b","display_name":"GPT-OSS 20B","role":"chat","quant":"MXFP4",)",
         R"("context_length":131072,"param_billions":20.9,"active_param_billions":3.6,)"
         R"("kv_bytes_per_token":2048,"supports_tools":true,"supports_thinking":true,)",
         "apache-2.0"},
        {"bge-m3", "Q5_K_M", "bge-m3-Q5_K_M.gguf", "gpustack/bge-m3-GGUF", embed,
         R"x({"id":"bge-m3","display_name":"BGE-M3 (multilingual)","role":"embedding",)x"
         R"("quant":"Q5_K_M",)",
         R"("context_length":8192,"param_billions":0.57,"supports_tools":false,)"
         R"("supports_thinking":false,"pooling":"cls","dimensions":1024,)",
         "mit"},
        {"nomic-embed-text-v1.5", "F16", "nomic-embed-text-v1.5.f16.gguf",
         "nomic-ai/nomic-embed-text-v1.5-GGUF", embed,
         R"x({"id":"nomic-embed-text-v1.5","display_name":"Nomic Embed v1.5 (English, lighter)",)x"
         R"("role":"embedding","quant":"F16",)",
         R"("context_length":8192,"param_billions":0.137,"supports_tools":false,)"
         R"("supports_thinking":false,"pooling":"mean","dimensions":768,)"
         R"("query_prefix":"search_query: ","document_prefix":"search_document: ",)",
         "apache-2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        publish(c.repo, c.file, c.bytes);
        // Cleared so that the last event read below belongs to this case. The hub's request log is
        // left to grow, and the final loop covers the downloads of all the cases.
        app_->events().clear();
        auto got = call("download_model", {{"modelId", c.id}, {"quant", c.quant}});
        ASSERT_TRUE(got.ok) << got.value;
        const std::string url = hub_.base_url() + "/" + c.repo + "/resolve/main/" + c.file;
        // The text is joined as head, measured size, tail, measured hash, URL and license. The
        // download time depends on the clock, so it is taken from the answer itself and only its
        // place in the record is checked.
        const std::string expected =
            c.head + R"("size_bytes":)" + std::to_string(c.bytes.size()) + "," + c.tail +
            R"("sha256":")" + util::sha256_hex(c.bytes) + R"(","source_url":")" + url +
            R"(?download=true","license":")" + c.license + R"(","downloaded_at":)" +
            got.value["downloaded_at"].dump() + "}";
        EXPECT_EQ(got.value.dump(), expected);
        // The same record is on disk beside the file.
        const auto record = engine::installed::parse_metadata(
            util::read_regular_file(models() / c.id / (c.quant + ".json"), 1 << 20).value_or(""));
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(engine::installed::to_json(*record), got.value);
        EXPECT_EQ(
            util::read_regular_file(models() / c.id / (c.quant + ".gguf"), 1 << 20).value_or(""),
            c.bytes);
        const auto events = app_->events().named("models:download-progress");
        ASSERT_FALSE(events.empty());
        // The last event must show the download complete, with downloaded and total both equal to
        // the file's size.
        EXPECT_EQ(events.back().payload.dump(), Json({{"model_id", c.id},
                                                      {"quant", c.quant},
                                                      {"downloaded", c.bytes.size()},
                                                      {"total", c.bytes.size()},
                                                      {"status", "done"}})
                                                    .dump());
    }
    for (const auto& seen : hub_.seen()) EXPECT_EQ(seen.authorization, "") << seen.target;
}

TEST_F(ModelDownloadCommands, NamesOutsideTheCatalogueAreRefusedBeforeAnyRequest) {
    // Ids and quants match exactly, letter case included. A hub model's id is unknown to this
    // command, and MXFP4, which the catalogue has for gpt-oss-20b, is refused for a model that
    // lacks it.
    const struct {
        const char* id;
        const char* quant;
        const char* message;
    } cases[] = {
        {"Qwen3.5-9b", "Q4_K_M", "unknown model 'Qwen3.5-9b'"},
        {"o__r-GGUF", "Q4_K_M", "unknown model 'o__r-GGUF'"},
        {"qwen3.5-9b", "q4_k_m", "unknown quant 'q4_k_m' for 'qwen3.5-9b'"},
        {"qwen3.5-9b", "MXFP4", "unknown quant 'MXFP4' for 'qwen3.5-9b'"},
    };
    for (const auto& c : cases) {
        auto got = call("download_model", {{"modelId", c.id}, {"quant", c.quant}});
        EXPECT_FALSE(got.ok) << c.id << " " << c.quant;
        EXPECT_EQ(got.value, c.message);
    }
    EXPECT_TRUE(hub_.seen().empty());
    EXPECT_TRUE(progress_statuses().empty());
    EXPECT_FALSE(fs::exists(models()));
}

// A catalogue file the hub keeps outside LFS has no checksum: refused with an error event,
// and the model folder holds nothing.
TEST_F(ModelDownloadCommands, ACatalogueFileWithoutAPublishedHashIsRefused) {
    publish("ggml-org/gpt-oss-20b-GGUF", "gpt-oss-20b-MXFP4.gguf", gguf_header(), false);
    auto got = call("download_model", {{"modelId", "gpt-oss-20b"}, {"quant", "MXFP4"}});
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.value,
              "no LFS SHA256 for 'gpt-oss-20b-MXFP4.gguf' in 'ggml-org/gpt-oss-20b-GGUF' — "
              "refusing to install without a checksum");
    EXPECT_EQ(progress_statuses(), std::vector<std::string>{"error"});
    // is_empty throws if the folder does not exist, so this also shows that it was made and that
    // no partial file or record was left in it.
    EXPECT_TRUE(fs::is_empty(models() / "gpt-oss-20b"));
}

// The cancel reaches the catalogue download running under its key; the partial file stays
// for the next attempt.
TEST_F(ModelDownloadCommands, ACancelStopsARunningCatalogueDownload) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string bytes = gguf_header() + std::string(4096, '\0');
    publish("unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q8_0.gguf", bytes);
    // Publishing gave the tree entry its size and hash; this route then takes over the file itself
    // so that the transfer can be stalled halfway.
    hub_.route("/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q8_0.gguf",
               [bytes, released](const httplib::Request&, httplib::Response& res) {
                   res.set_content_provider(
                       bytes.size(), "application/octet-stream",
                       [bytes, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                           // The first call sends 100 bytes. The next one, at offset 100, waits
                           // for the release and then returns false, which ends the response with
                           // the rest unsent.
                           if (offset == 0) return sink.write(bytes.data(), 100);
                           released.wait_for(std::chrono::seconds(30));
                           return false;
                       });
               });
    auto answer = std::make_shared<std::promise<shell::Response>>();
    auto done = answer->get_future();
    app_->invoke_async("download_model", Json{{"modelId", "qwen3.5-9b"}, {"quant", "Q8_0"}},
                       [answer](shell::Response r) { answer->set_value(std::move(r)); });
    // The first 100 bytes are on disk: the download runs.
    ASSERT_TRUE(
        app_->events().wait_for_count("models:download-progress", 2, std::chrono::seconds(30)))
        << ::testing::PrintToString(progress_statuses());
    auto cancel = call("cancel_model_download", {{"modelId", "qwen3.5-9b"}, {"quant", "Q8_0"}});
    ASSERT_TRUE(cancel.ok) << cancel.value;
    // Recorded before the release, while the server still holds the connection open. The end of
    // the download is therefore due to the cancel and not to the server hanging up.
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ended);
    const auto got = done.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "download cancelled");
    // Progress was already reported for this download, so only the last status is compared.
    EXPECT_EQ(progress_statuses().back(), "cancelled");
    EXPECT_EQ(util::read_regular_file(models() / "qwen3.5-9b" / "Q8_0.gguf.part", 1 << 20)
                  .value_or("<none>"),
              bytes.substr(0, 100));
    EXPECT_FALSE(fs::exists(models() / "qwen3.5-9b" / "Q8_0.gguf"));
}

}  // namespace
}  // namespace tavvel_test
