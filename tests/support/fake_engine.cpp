/*
 * Builds the options that put a chat engine on the fake server, with short spawn waits and fixed
 * memory figures in place of the machine's.
 */
#include "support/fake_engine.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "engine/compat.hpp"
#include "support/process.hpp"

namespace tavvel_test {

tavvel_lib::engine::llama_server::ChatEngineOptions fake_chat_engine_options(
    const std::filesystem::path& script_dir) {
    using std::chrono::milliseconds;
    namespace compat = tavvel_lib::engine::compat;
    tavvel_lib::engine::llama_server::ChatEngineOptions chat;
    chat.program = bin_path("fake-llama-server");
    chat.spawn_timing = {milliseconds(10), milliseconds(2'000), milliseconds(15'000)};
    chat.watchdog_tick = std::chrono::hours(1);
    chat.memory = std::make_shared<compat::FixedMemory>(compat::FixedMemory::gib(64, 48));
    chat.adjust_spawn = [script =
                             script_dir.string()](tavvel_lib::engine::sidecar::SpawnRequest& r) {
        // Goes after whatever arguments the request already has. The hook owns its copy of the
        // path, so it may run after script_dir is gone.
        r.args.insert(r.args.end(), {"--script", script});
    };
    return chat;
}

}  // namespace tavvel_test
