#pragma once
// A chat engine over the fake inference server for tests that script its replies.

#include <filesystem>

#include "engine/chat_engine.hpp"

namespace tavvel_test {

// Runs fake-llama-server with `--script script_dir`, quick to start, on 64 GiB of pretend
// memory, with a watchdog that never ticks within a test.
tavvel_lib::engine::llama_server::ChatEngineOptions fake_chat_engine_options(
    const std::filesystem::path& script_dir);

}  // namespace tavvel_test
