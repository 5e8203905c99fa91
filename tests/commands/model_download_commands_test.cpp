// download_hf_model and cancel_model_download through the headless bridge against the mock
// HTTPS hub: a chat model read from its header, downloaded, verified and recorded; the names
// refused before any request; a cancel with nothing running.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "engine/hub_client.hpp"
#include "engine/installed.hpp"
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

class ModelDownloadCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_.path() / "app"),
                                                    program_dispatch());
        app_->app().manage<hf::HubSettings>(
            std::make_shared<hf::HubSettings>(hf::HubSettings{hub_.base_url(), hub_.ca_file()}));
        hub_.route("/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf",
                   [this](const httplib::Request&, httplib::Response& res) {
                       res.set_content(file_, "application/octet-stream");
                   });
        hub_.json(
            "/api/models/o/r-GGUF/tree/main",
            Json::array({{{"path", "sub/r-Q4_K_M.gguf"},
                          {"size", file_.size()},
                          {"lfs", {{"oid", util::sha256_hex(file_)}, {"size", file_.size()}}}}})
                .dump());
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }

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
    EXPECT_EQ(r["source_url"],
              hub_.base_url() + "/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf?download=true");
    EXPECT_EQ(r["license"], "mit");
    const auto models = engine::models_dir(app_->app());
    ASSERT_TRUE(models);
    EXPECT_EQ(util::read_regular_file(*models / "o__r-GGUF" / "Q4_K_M.gguf", 1 << 20).value_or(""),
              file_);

    // Asked again, the installed record answers.
    auto again = call("download_hf_model", {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, r);
}

TEST_F(ModelDownloadCommands, BadNamesAreRefusedBeforeAnyRequest) {
    struct Case {
        Json args;
        std::string message;
    };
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
    EXPECT_TRUE(hub_.seen().empty());
}

TEST_F(ModelDownloadCommands, ACancelWithNothingRunningIsDroppedNotKept) {
    auto cancel = call("cancel_model_download", {{"modelId", "o__r-GGUF"}, {"quant", "Q4_K_M"}});
    ASSERT_TRUE(cancel.ok) << cancel.value;
    EXPECT_TRUE(cancel.value.is_null());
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
    const std::string rows =
        "SELECT provider, dimensions, is_default, is_available FROM embedding_models "
        "WHERE name = 'o__bge-GGUF'";
    struct Case {
        const char* name;
        const char* before;  // SQL run first, or empty
        Json rows;
    };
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
        auto got = call("download_hf_model", {{"repo", "o/bge-GGUF"}, {"file", "bge-F16.gguf"}});
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ(got.value["role"], "embedding");
        EXPECT_EQ(got.value["dimensions"], 32);
        EXPECT_EQ(got.value["supports_tools"], false);
        EXPECT_FALSE(got.value.contains("kv_bytes_per_token"));
        EXPECT_EQ(db::sqlite_cli_json(db_path, rows), c.rows);
    }
}

}  // namespace
}  // namespace tavvel_test
