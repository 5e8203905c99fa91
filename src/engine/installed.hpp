#pragma once
// The installed models: one folder per model id under the models folder, each quantisation a
// GGUF file with its JSON record beside it (<models>/<id>/<quant>.gguf and <quant>.json). The
// folder is the only truth: nothing is cached, every call reads the disk again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {
class App;
}

namespace tavvel_lib::engine {

// <app data>/models; not created here.
Result<std::filesystem::path> models_dir(const shell::App& app);

}  // namespace tavvel_lib::engine

namespace tavvel_lib::engine::installed {

enum class ModelRole { Chat, Embedding };
// "chat", "embedding".
const char* wire_name(ModelRole role);
// Only the two words; anything else is an error.
Result<ModelRole> parse_role(std::string_view word);

// The record of one installed file; the field order is the key order on disk and on the wire.
struct ModelMetadata {
    std::string id;
    std::string display_name;
    ModelRole role = ModelRole::Chat;
    std::string quant;
    uint64_t size_bytes = 0;
    uint32_t context_length = 0;
    std::optional<float> param_billions;  // written as null when absent
    std::optional<float> active_param_billions;
    std::optional<uint64_t> kv_bytes_per_token;
    bool supports_tools = true;
    bool supports_thinking = false;
    std::optional<std::string> pooling;
    std::optional<uint32_t> dimensions;
    std::optional<std::string> query_prefix;
    std::optional<std::string> document_prefix;
    std::string sha256;
    std::string source_url;
    std::string license;
    std::string downloaded_at;

    static Result<ModelMetadata> from_json(const Json& value);
    bool operator==(const ModelMetadata&) const = default;
};
// Absent optionals are left out, except param_billions (null); floats in shortest form,
// non-finite ones null.
Json to_json(const ModelMetadata& m);
// Two-space indentation, no newline after the closing brace: the form on disk.
std::string to_pretty_text(const ModelMetadata& m);
// A record's whole text: strict JSON (a key given twice refused), then the fields.
Result<ModelMetadata> parse_metadata(std::string_view text);

struct InstalledModel {
    ModelMetadata metadata;
    std::filesystem::path gguf_path;
};

// Every installed model in directory order; unreadable entries are logged and skipped.
std::vector<InstalledModel> read_installed(const std::filesystem::path& models);

// The first entry with this id and quant; without a quant, or when that quant is not
// installed, the first entry with this id.
std::optional<InstalledModel> find_installed(const std::filesystem::path& models,
                                             std::string_view id,
                                             std::optional<std::string_view> quant = std::nullopt);

// Creates the folder, writes the pretty text to a fresh uniquely named file beside `path` and
// renames it over `path`, so readers and other writers never see a mix of two records.
Status write_metadata(const std::filesystem::path& path, const ModelMetadata& m);

// Fills kv_bytes_per_token of chat records without it from their GGUF headers; gives how
// many records it rewrote. Problems with single models are logged and skipped.
std::size_t backfill_kv_bytes(const std::filesystem::path& models);

}  // namespace tavvel_lib::engine::installed
