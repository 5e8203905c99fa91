#pragma once
// How an inference server is started, apart from the process itself: the argument lists of
// the chat and embedding engines, the chat context window (from its setting, the model's
// maximum and its size), the runtime device and its offload arguments, and the prompt-cache
// budget. No reader here fails: unreadable settings give the defaults.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gguf_meta.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::database {
class Database;
}

namespace tavvel_lib::engine {

// How the engine's settings rows are read as text.
namespace setting_text {
// Without leading and trailing white space.
std::string_view trim(std::string_view s);
// An optional "+", then ASCII digits only, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text);
}  // namespace setting_text

namespace runtime_device {

// Where the model runs: the CPU, wherever the server decides, or a pinned device.
struct RuntimeDevice {
    enum class Kind { Cpu, Auto, Device };
    Kind kind = Kind::Cpu;
    std::string backend, name, id;  // Device only

    static RuntimeDevice cpu() { return {}; }
    static RuntimeDevice automatic() { return {Kind::Auto, {}, {}, {}}; }
    static RuntimeDevice device(std::string backend, std::string name, std::string id) {
        return {Kind::Device, std::move(backend), std::move(name), std::move(id)};
    }
    bool operator==(const RuntimeDevice&) const = default;
};

// "Cpu", "Auto", or "Device { backend: \"…\", name: \"…\", id: \"…\" }".
std::string debug_text(const RuntimeDevice& device);
// The stored form: "cpu", "auto" or {"device": {"backend", "name", "id"}}.
Json to_json(const RuntimeDevice& device);
Result<RuntimeDevice> from_json(const Json& value);

// "-ngl" "99" for every device: pinning a device does not change the arguments yet.
std::vector<std::string> offload_args(const RuntimeDevice& device);

// The setting local_runtime_device; Cpu when absent, unreadable or unrecognised.
RuntimeDevice read_runtime_device(const database::Database& db);

}  // namespace runtime_device

namespace llama_server {

// The chat engine's arguments. `reasoning_format_by_arch` is the catalogue's table: an
// architecture listed there gets "--reasoning-format" and its value. `threads` goes out as
// --threads and --threads-batch.
std::vector<std::string> chat_args(
    const std::filesystem::path& model, uint32_t context, uint32_t cache_budget_mib,
    const runtime_device::RuntimeDevice& device, std::optional<std::string_view> architecture,
    const std::map<std::string, std::string>& reasoning_format_by_arch, uint32_t threads);

// "auto", or the manual value's text exactly as stored when the mode is "manual".
std::string read_context_setting(const database::Database& db);

// The model's maximum context: the catalogue's figure, lowered to the header's trained
// context when that is smaller.
uint32_t resolve_model_max_ctx(std::string_view model_id, uint32_t catalogue_context_length,
                               const std::optional<gguf_meta::GgufMetadata>& header);

}  // namespace llama_server

namespace embedding_server {

// `threads` goes out as --threads (batch work takes the same number).
std::vector<std::string> embed_args(const std::filesystem::path& model, std::string_view pooling,
                                    const runtime_device::RuntimeDevice& device, uint32_t threads);

}  // namespace embedding_server

namespace tuning {

constexpr uint32_t kContextFloor = 4096;
constexpr uint32_t kDefaultCeiling = 49152;
// The largest context the engine's range holds (the settings page offers no more): a model's
// recorded maximum never goes past it.
constexpr uint32_t kContextCeiling = 1048576;
constexpr uint32_t kUnusableManualContext = 8192;

// The context to start the chat engine with, from the setting text, the model's maximum and
// its parameter count in billions.
uint32_t resolve_spawn_ctx(std::string_view setting, std::optional<uint32_t> model_max,
                           std::optional<float> param_billions);

// --cache-ram in MiB (256 to 6144) for total memory and the model's estimate, both in GiB.
uint32_t cache_budget_mib(float total_gb, float estimate_gb);

// The embedding server works in the background beside everything else: half the CPUs it
// may run on, at least one and at most kMaxEmbedThreads. Left to itself the server takes a
// thread per core, and its threads spin waiting for work on a busy machine.
constexpr uint32_t kMaxEmbedThreads = 8;
uint32_t embed_threads(uint32_t usable_cpus);
// The chat server answers the user: all the CPUs it may run on but one, left to the window and
// the rest of the program, at least one and at most kMaxChatThreads. Left to itself the server
// takes a thread per core, whose busy-waiting crawls once anything else wants a core.
constexpr uint32_t kMaxChatThreads = 16;
uint32_t chat_threads(uint32_t usable_cpus);
// The CPUs this process may run on (its affinity mask), at least 1.
uint32_t usable_cpus();

}  // namespace tuning

}  // namespace tavvel_lib::engine
