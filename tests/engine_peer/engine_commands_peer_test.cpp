// The engine control commands through the headless bridge with the real llama-server and the
// tiny chat model: a load through the bridge, the status record it leaves, and an unload.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/engine_control.hpp"
#include "database/database.hpp"
#include "engine/chat_engine.hpp"
#include "engine/embedding_server.hpp"
#include "engine/installed.hpp"
#include "filesystem/paths.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/llama_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
using namespace tavvel_lib;
namespace installed = engine::installed;

// Registers the database and both engine handles that the commands work with, installs a model by
// hand, and then drives load, status and unload by command name only. The chat handle is kept to
// check the answers against the engine itself.
TEST(EngineCommandsPeer, ALoadThroughTheBridgeLeavesTheExactStatusRecord) {
    TAVVEL_REQUIRE_LLAMA_SERVER();
    const TempDir tmp("tavvel-engine-commands-peer");
    shell::HeadlessApp app(shell::Folders::under(tmp.path()), program_dispatch());
    const fs::path data = app.app().folders().app_data;
    // The folder has to exist before the database file can be created in it.
    fs::create_directories(data);
    auto db = database::Database::open(data / "tavvel.db");
    ASSERT_TRUE(db) << db.error().message();
    app.app().manage<database::Database>(*db);
    auto chat = std::make_shared<engine::llama_server::ChatEngineHandle>(app.app(),
                                                                         two_thread_chat_options());
    app.app().manage<engine::llama_server::ChatEngineHandle>(chat);
    app.app().manage<engine::embedding_server::EmbeddingEngineHandle>(
        std::make_shared<engine::embedding_server::EmbeddingEngineHandle>(app.app().borrowed()));

    // The folder name is the model id passed to load_local_model, and the weights and the record
    // share the name Q8_0.
    const fs::path folder = data / "models" / "tiny-llama";
    TinyModelOptions options;
    options.file_name = "Q8_0.gguf";
    const fs::path model = write_tiny_llama_model(folder, options);
    ASSERT_FALSE(model.empty());
    auto record = sample_record("tiny-llama", "Q8_0");
    // These values come back in the model list of the status, so they are taken from the file and
    // the options it was written with.
    record.size_bytes = fs::file_size(model);
    record.context_length = options.context_length;
    record.param_billions = 0.01f;
    ASSERT_TRUE(installed::write_metadata(folder / "Q8_0.json", record));

    auto loaded = app.invoke("load_local_model", Json{{"modelId", "tiny-llama"}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    // Read now because the check after the unload needs the pid of a server the handle will no
    // longer have.
    const pid_t pid = chat->server_pid().value_or(-1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(loaded.value["base_url"], chat->endpoint()->base_url);
    const auto ready = app.events().named("local-engine:status");
    // Exactly two events, starting and then ready; a repeated or extra one fails here before the
    // payloads are compared.
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].payload.dump(),
              R"({"role":"chat","health":"starting","model":"tiny-llama"})");
    EXPECT_EQ(ready[1].payload.dump(), R"({"role":"chat","health":"ready","model":"tiny-llama"})");

    auto status = app.invoke("local_engine_status");
    ASSERT_TRUE(status.ok) << status.value;
    // Compared as dumped text, so the order of the keys counts as well as their values. They are
    // added here in the order the command writes them.
    Json expected = Json::object();
    expected["backend"] = "llamacpp";
    expected["health"] = "ready";
    // The status must repeat the very record that the load returned, not a shorter form of it.
    expected["current_model"] = loaded.value;
    expected["capabilities"] = Json{{"supports_tools", true},
                                    {"supports_thinking", false},
                                    {"context_length", loaded.value["context_length"]}};
    // param_billions goes through f32 because 0.01f simply widened to a double would print as
    // 0.00999999977 and further digits. The path is compared in its normalised form.
    expected["models"] = Json::array({Json{{"id", "tiny-llama"},
                                           {"display_name", "Model tiny-llama"},
                                           {"quant", "Q8_0"},
                                           {"size_bytes", record.size_bytes},
                                           {"context_length", options.context_length},
                                           {"param_billions", util::json::f32(0.01f)},
                                           {"downloaded", true},
                                           {"path", filesystem::paths::norm(model)}}});
    expected["preferred_model"] = nullptr;
    expected["last_error"] = nullptr;
    EXPECT_EQ(status.value.dump(), expected.dump());

    auto unloaded = app.invoke("unload_local_model");
    ASSERT_TRUE(unloaded.ok) << unloaded.value;
    // The process has to be gone by the time the unload command has answered.
    EXPECT_TRUE(process_gone(pid));
    auto after = app.invoke("local_engine_status");
    ASSERT_TRUE(after.ok) << after.value;
    // With no model loaded, the model and its capabilities are null, not left over from the last
    // load.
    EXPECT_EQ(after.value["health"], "stopped");
    EXPECT_TRUE(after.value["current_model"].is_null());
    EXPECT_TRUE(after.value["capabilities"].is_null());
}

}  // namespace
}  // namespace tavvel_test
