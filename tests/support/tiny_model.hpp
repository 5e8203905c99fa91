#pragma once
// A tiny llama-architecture GGUF model with random weights and llama.cpp's SentencePiece
// vocabulary, small enough to write in a test and load in llama-server in about a second.
// Its replies are gibberish; the protocol around them is real.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// llama.cpp's vocabulary files (ggml-vocab-*.gguf): beside the build's executables
// (build/models), else the copies setup keeps in third_party/models.
std::filesystem::path vocab_folder();
// ggml-vocab-{name}.gguf in that folder.
std::filesystem::path vocab_path(const std::string& name);
// Every ggml-vocab-*.gguf there, sorted by name.
std::vector<std::filesystem::path> vocab_files();
// ggml-vocab-llama-spm.gguf.
std::filesystem::path llama_vocab_path();

// Writes dir/options.file_name and returns its path. The same options give the same bytes.
tavvel_lib::Result<std::filesystem::path> try_write_tiny_llama_model(
    const std::filesystem::path& dir, const TinyModelOptions& options = {});

// As above, for tests: a failure is recorded in the running test and an empty path returned.
std::filesystem::path write_tiny_llama_model(const std::filesystem::path& dir,
                                             const TinyModelOptions& options = {});

// The tiny chat model installed in a data folder as the model library keeps one:
// <data>/models/tiny-llama/Q8_0.gguf beside its record, trained for `context` tokens. Returns the
// GGUF path.
inline constexpr const char* kTinyChatModelId = "tiny-llama";
tavvel_lib::Result<std::filesystem::path> install_tiny_chat_model(const std::filesystem::path& data,
                                                                  uint32_t context = 2048);

// A tiny BERT encoder for embeddings with the WordPiece vocabulary of ggml-vocab-bert-bge.gguf
// and a declared pooling type, as embedding models on the hub carry it.
struct TinyBertOptions {
    std::string file_name = "tiny-bert.gguf";
    std::string name = "tiny-bge-embed";  // general.name
    uint32_t seed = 7;
    uint32_t embedding_length = 32;
    uint32_t feed_forward_length = 64;
    uint32_t block_count = 2;
    uint32_t head_count = 2;
    uint32_t context_length = 512;
    uint32_t pooling_type = 1;  // mean
    float weight_range = 0.05f;
};

tavvel_lib::Result<std::filesystem::path> try_write_tiny_bert_model(
    const std::filesystem::path& dir, const TinyBertOptions& options = {});
std::filesystem::path write_tiny_bert_model(const std::filesystem::path& dir,
                                            const TinyBertOptions& options = {});

}  // namespace tavvel_test
