#pragma once
// A tiny llama-architecture GGUF model with random weights and llama.cpp's SentencePiece
// vocabulary, small enough to write in a test and load in llama-server in about a second.
// Its replies are gibberish; the protocol around them is real.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tavvel_test {

// A simple Jinja chat template: "<|role|>\ncontent\n" per message, "<|assistant|>\n" to prompt.
extern const char* const kTinyChatTemplate;

struct TinyModelOptions {
    std::string file_name = "tiny-llama.gguf";
    std::string name = "tiny-llama";  // general.name
    uint32_t seed = 42;
    uint32_t embedding_length = 64;
    uint32_t feed_forward_length = 128;
    uint32_t block_count = 2;
    uint32_t head_count = 4;
    uint32_t head_count_kv = 2;
    uint32_t context_length = 2048;
    float rms_epsilon = 1e-5f;
    float weight_range = 0.02f;  // weights are uniform in [-range, range]
    // nullopt writes no template at all.
    std::optional<std::string> chat_template = std::string(kTinyChatTemplate);
};

// llama.cpp's ggml-vocab-llama-spm.gguf: beside the build's executables (build/models), else the
// copy setup keeps in third_party/models.
std::filesystem::path llama_vocab_path();

// Writes dir/options.file_name and returns its path. The same options give the same bytes.
tavvel_lib::Result<std::filesystem::path> try_write_tiny_llama_model(
    const std::filesystem::path& dir, const TinyModelOptions& options = {});

// As above, for tests: a failure is recorded in the running test and an empty path returned.
std::filesystem::path write_tiny_llama_model(const std::filesystem::path& dir,
                                             const TinyModelOptions& options = {});

}  // namespace tavvel_test
