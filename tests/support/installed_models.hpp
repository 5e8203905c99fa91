#pragma once
// Installed models for tests: a GGUF header with a given attention shape, a plain record,
// and a model folder with its record and a sparse GGUF file of any size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/installed.hpp"

namespace tavvel_test {

struct AttentionShape {
    std::string architecture = "llama";
    std::optional<uint32_t> block_count = 4;
    std::optional<uint32_t> head_count_kv = 2;
    std::optional<uint32_t> key_length = 64;
    std::optional<uint32_t> value_length = 64;
    // Written as a 32-bit value when it fits, else as a 64-bit one.
    uint64_t context_length = 4096;
};
// The metadata section of a GGUF file with that shape and no tensors. Its KV bytes per token
// are block_count x head_count_kv x (key + value) x 2.
std::string gguf_header(const AttentionShape& shape = {});

// A record as an installer would write it.
tavvel_lib::engine::installed::ModelMetadata sample_record(
    const std::string& id, const std::string& quant,
    tavvel_lib::engine::installed::ModelRole role = tavvel_lib::engine::installed::ModelRole::Chat);

// <models>/<folder>/<quant>.gguf (sparse, `size` bytes, `head` at its start) and its record
// written by the product's write_metadata; the GGUF path. `folder` defaults to the record's id.
std::filesystem::path install_model(const std::filesystem::path& models,
                                    const tavvel_lib::engine::installed::ModelMetadata& record,
                                    const std::string& head, uint64_t size,
                                    const std::string& folder = {});

}  // namespace tavvel_test
