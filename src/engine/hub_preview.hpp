#pragma once
// What a GGUF file on the hub is, from its header alone: chat or embedding model, its
// architecture and context, and, when its size is known, whether it fits in this machine.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/compat.hpp"
#include "engine/gguf_meta.hpp"
#include "engine/hub_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::hf_search {

struct HfPreview {
    std::string kind;  // "chat", "embedding", "embedding_unusable", "unknown"
    std::string display_name;
    std::string architecture;
    std::string quant;
    std::optional<uint32_t> context_length;
    std::optional<uint32_t> dimensions;  // embedding only
    std::optional<std::string> pooling;  // embedding only
    std::optional<bool> prefixes_known;  // embedding only
    std::optional<std::string> reason;   // embedding_unusable only
    std::optional<compat::Compatibility> compat;
};
Json to_json(const HfPreview& p);

// The preview of a header already read.
HfPreview preview_of(const gguf_meta::GgufMetadata& meta, const std::string& repo,
                     const std::string& file, std::optional<uint64_t> size_bytes, float ram_gb);

// Reads the header of `file` from the hub, then previews it.
Result<HfPreview> preview_file(const HubSettings& hub, const compat::MemoryReader& memory,
                               const std::string& repo, const std::string& revision,
                               const std::string& file, std::optional<uint64_t> size_bytes,
                               const std::optional<std::string>& token);

}  // namespace tavvel_lib::engine::hf_search
