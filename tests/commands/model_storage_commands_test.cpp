// delete_model and model_storage through the headless bridge: the chat engine (on the fake
// server) stopped when it runs any quant of the deleted model, a running download of the key
// cancelled and awaited before its files go, links never followed out of the models folder;
// the storage record of the installed models and the volume that holds them.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/model_storage.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/hub_client.hpp"
#include "engine/installed.hpp"
#include "lib/command_table.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/file_read.hpp"
#include "util/hash.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace fs = std::filesystem;
namespace ls = engine::llama_server;
namespace installed = engine::installed;
namespace local_engine = commands::local_engine;
using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(30);

class ModelStorageCommands : public ::testing::Test {
  protected:
    ModelStorageCommands() {
        ls::ChatEngineOptions chat;
        chat.program = bin_path("fake-llama-server");
        chat.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
        chat.watchdog_tick = std::chrono::hours(1);
        chat.memory =
            std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
        chat_ = std::make_shared<ls::ChatEngineHandle>(app_.app(), chat);
        app_.app().manage<ls::ChatEngineHandle>(chat_);
        // A load applies the engine settings stored in the database, as in the program.
        fs::create_directories(app_.app().folders().app_data);
        auto db = database::Database::open(app_.app().folders().app_data / "tavvel.db");
        EXPECT_TRUE(db) << db.error().message();
        if (db) app_.app().manage<database::Database>(*db);
    }
    ~ModelStorageCommands() override { chat_->shutdown(); }

    fs::path models() { return app_.app().folders().app_data / "models"; }
    fs::path install(const std::string& id, const std::string& quant, uint64_t size = 1 << 20) {
        auto record = sample_record(id, quant);
        record.size_bytes = size;
        return install_model(models(), record, "not a header", size);
    }
    shell::Response invoke(const std::string& name, const Json& args = Json::object()) {
        return app_.invoke(name, args);
    }
    std::string health() { return chat_->current() ? "loaded" : "stopped"; }

    TempDir tmp_{"tavvel-model-storage"};
    shell::HeadlessApp app_{shell::Folders::under(tmp_.path()), program_dispatch()};
    std::shared_ptr<ls::ChatEngineHandle> chat_;
};

TEST(ModelStorageTable, DeleteAndStorageAreAsyncCommandsOfTheEngine) {
    for (const char* name : {"delete_model", "model_storage", "cancel_model_download"}) {
        const auto* entry = program_table().find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Engine) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
}

// Any quant of the loaded model stops the engine before the files go; another model's
// deletion leaves it running.
TEST_F(ModelStorageCommands, DeletingTheLoadedModelStopsTheEngineFirst) {
    struct Case {
        const char* name;
        std::string id, quant;
        bool stops;
        std::vector<std::string> left;  // files left in the models folder, relative
    };
    const std::vector<Case> cases{
        {"the loaded quant", "m1", "Q4_K_M", true, {"m1/Q8_0.gguf", "m1/Q8_0.json", "m2"}},
        {"another quant of the loaded model", "m1", "Q8_0", true, {"m1/Q4_K_M.gguf", "m2"}},
        {"another model", "m2", "Q4_K_M", false, {"m1/Q4_K_M.gguf", "m1/Q8_0.gguf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(models(), ec);
        install("m1", "Q4_K_M");
        install("m1", "Q8_0");
        install("m2", "Q4_K_M");
        auto loaded = invoke("load_local_model", Json{{"modelId", "m1"}});
        ASSERT_TRUE(loaded.ok) << loaded.value;
        const pid_t pid = chat_->server_pid().value_or(-1);
        ASSERT_GT(pid, 0);

        auto r = invoke("delete_model", Json{{"modelId", c.id}, {"quant", c.quant}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_TRUE(r.value.is_null());
        EXPECT_EQ(health(), c.stops ? "stopped" : "loaded");
        EXPECT_EQ(process_gone(pid), c.stops);
        for (const char* suffix : {".gguf", ".json"}) {
            EXPECT_FALSE(fs::exists(models() / c.id / (c.quant + suffix))) << suffix;
        }
        for (const auto& left : c.left) EXPECT_TRUE(fs::exists(models() / left)) << left;
        chat_->shutdown();
    }
}

TEST_F(ModelStorageCommands, DeletionRemovesTheWholeFileSetAndTheEmptiedFolder) {
    install("m1", "Q4_K_M");
    for (const char* extra : {"Q4_K_M.gguf.part", "Q4_K_M.gguf.quarantine"}) {
        write_file(models() / "m1" / extra, "partial");
    }
    // The record's own temporary file is not one of the set: it keeps the folder.
    install("m2", "Q4_K_M");
    write_file(models() / "m2" / "Q4_K_M.json.tmp", "{}");
    for (const char* id : {"m1", "m2"}) {
        auto r = invoke("delete_model", Json{{"modelId", id}, {"quant", "Q4_K_M"}});
        ASSERT_TRUE(r.ok) << id << ": " << r.value;
    }
    EXPECT_FALSE(fs::exists(models() / "m1"));
    EXPECT_EQ(std::distance(fs::directory_iterator(models() / "m2"), fs::directory_iterator()), 1);
    // Nothing installed under the key: nothing to do, and no failure.
    auto again = invoke("delete_model", Json{{"modelId", "m1"}, {"quant", "Q4_K_M"}});
    EXPECT_TRUE(again.ok) << again.value;
}

TEST_F(ModelStorageCommands, NamesAndLinksLeadingOutOfTheModelsFolderAreRefused) {
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "Q4_K_M.gguf", "keep");
    write_file(outside / "Q4_K_M.json", "keep");
    fs::create_directories(models());
    fs::create_directory_symlink(outside, models() / "linked");
    const std::string bad =
        "invalid model id or quant: path components must not contain separators or '..'";
    const struct {
        const char* id;
        const char* quant;
        std::string message;
    } cases[] = {
        {"../outside", "Q4_K_M", bad},
        {"..", "Q4_K_M", bad},
        {"linked", "../Q4_K_M", bad},
        {"", "Q4_K_M", bad},
        {"linked", "Q4_K_M", "removing " + (models() / "linked").string()},
    };
    for (const auto& c : cases) {
        auto r = invoke("delete_model", Json{{"modelId", c.id}, {"quant", c.quant}});
        EXPECT_FALSE(r.ok) << c.id << " / " << c.quant;
        EXPECT_EQ(r.value, c.message) << c.id << " / " << c.quant;
    }
    for (const char* name : {"Q4_K_M.gguf", "Q4_K_M.json"}) {
        EXPECT_EQ(util::read_regular_file(outside / name, 100).value_or(""), "keep") << name;
    }
    EXPECT_TRUE(fs::is_symlink(models() / "linked"));
}

// A download running under the key is cancelled and awaited: its partial file is gone with
// the rest, and the download answers that it was cancelled.
TEST_F(ModelStorageCommands, DeletingCancelsARunningDownloadOfTheKeyFirst) {
    MockHub hub;
    app_.app().manage<engine::hf_search::HubSettings>(
        std::make_shared<engine::hf_search::HubSettings>(
            engine::hf_search::HubSettings{hub.base_url(), hub.ca_file()}));
    const std::string bytes = gguf_header() + std::string(4096, '\0');
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    hub.route("/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q4_K_M.gguf",
              [bytes, released](const httplib::Request&, httplib::Response& res) {
                  res.set_content_provider(
                      bytes.size(), "application/octet-stream",
                      [bytes, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                          if (offset == 0) return sink.write(bytes.data(), 100);
                          released.wait_for(std::chrono::seconds(30));
                          return false;
                      });
              });
    hub.json("/api/models/unsloth/Qwen3.5-9B-GGUF/tree/main",
             Json::array({{{"path", "Qwen3.5-9B-Q4_K_M.gguf"},
                           {"size", bytes.size()},
                           {"lfs", {{"oid", util::sha256_hex(bytes)}, {"size", bytes.size()}}}}})
                 .dump());
    const Json key{{"modelId", "qwen3.5-9b"}, {"quant", "Q4_K_M"}};
    auto answer = std::make_shared<std::promise<shell::Response>>();
    auto done = answer->get_future();
    app_.invoke_async("download_model", key,
                      [answer](shell::Response r) { answer->set_value(std::move(r)); });
    // Two events: the head, then the first 100 bytes on disk.
    const bool running = app_.events().wait_for_count("models:download-progress", 2, kBound);
    const fs::path part = models() / "qwen3.5-9b" / "Q4_K_M.gguf.part";
    const bool has_part = fs::exists(part);

    auto r = invoke("delete_model", key);
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(running);
    EXPECT_TRUE(has_part);
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_TRUE(ended);
    const auto got = done.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, "download cancelled");
    EXPECT_EQ(app_.events().named("models:download-progress").back().payload["status"],
              "cancelled");
    EXPECT_FALSE(fs::exists(models() / "qwen3.5-9b"));
}

TEST_F(ModelStorageCommands, StorageListsInstalledModelsWithTheirRecordedSizes) {
    auto empty = invoke("model_storage");
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value["items"], Json::array());
    EXPECT_EQ(empty.value["total_used_bytes"], 0);

    install("m1", "Q4_K_M", 3000);
    // The recorded size counts, not the file's: the file is not measured again.
    auto record = sample_record("m2", "F16", installed::ModelRole::Embedding);
    record.size_bytes = 5000;
    install_model(models(), record, "x", 10);
    // Partial and quarantined downloads, and a file without its record, are not models.
    write_file(models() / "m3" / "Q4_K_M.gguf.part", "partial");
    write_file(models() / "m3" / "Q4_K_M.gguf.quarantine", "bad");
    write_file(models() / "m3" / "Q8_0.gguf", "no record");

    auto r = invoke("model_storage");
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> keys;
    for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "total_used_bytes", "available_bytes"}));
    // In the order the listing gives.
    Json expected = Json::array();
    for (const auto& m : installed::read_installed(models())) {
        expected.push_back(local_engine::to_json(local_engine::StorageItem{
            m.metadata.id, m.metadata.display_name, m.metadata.role, m.metadata.quant,
            m.metadata.size_bytes, m.metadata.downloaded_at}));
    }
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(r.value["items"], expected);
    const Json m2 = expected[0]["id"] == "m2" ? expected[0] : expected[1];
    EXPECT_EQ(m2.dump(), R"({"id":"m2","display_name":"Model m2","role":"embedding",)"
                         R"("quant":"F16","size_bytes":5000,)"
                         R"("downloaded_at":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(r.value["total_used_bytes"], 8000);
    // The temporary folder's volume has room: the test's own files are on it.
    EXPECT_GT(r.value["available_bytes"].get<uint64_t>(), 0u);
}

TEST(ModelStorageVolumes, TheLongestMountPointLeadingThePathByComponentsWins) {
    const std::vector<std::string> mounts{"/",   "/home",     "/home/u/models",
                                          "/ho", "/home/u/m", "/home"};
    const struct {
        const char* path;
        std::optional<std::size_t> volume;
    } cases[] = {
        {"/home/u/models/m1", 2},      // the deeper mount
        {"/home/u/models", 2},         // the mount point itself
        {"/home/u/models2/x", 5},      // a longer name is not a component; the later /home
        {"/home/u/m/x", 4},            //
        {"/homework/x", 0},            // /ho and /home are not components of /homework
        {"/var/lib", 0},               //
        {"/home/u/models/../m/x", 4},  // read as the path it names
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_engine::volume_of(c.path, mounts), c.volume) << c.path;
    }
    EXPECT_EQ(local_engine::volume_of("/x", {"/a", "/b"}), std::nullopt);
    EXPECT_EQ(local_engine::available_disk_bytes("relative/path"), 0u);
}

}  // namespace
}  // namespace tavvel_test
