#pragma once
// Making a changed context window or runtime device take effect on the loaded chat model.
// Both hold the chat engine's load lock across the whole reload, so they wait for a load in
// progress and a load waits for them.

#include "engine/chat_engine.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::llama_server {

// Restarts the loaded model when the context it would get now differs from the one its
// server enforces; nothing when no model is loaded or its file is gone.
Status reload_for_context(const ChatEngineHandle& chat);

// Restarts the loaded model with the stored device; nothing when no model is loaded or its
// file is gone.
Status reload_for_runtime_device(const ChatEngineHandle& chat);

}  // namespace tavvel_lib::engine::llama_server
