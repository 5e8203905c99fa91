/*
 * Writes small GGUF models with random weights and a real vocabulary: a llama decoder and a bert
 * encoder. Each writer checks its head counts, copies the tokenizer keys, sets the architecture's
 * metadata, adds tensors whose shapes must agree with that metadata, and saves the file through
 * write_model. The try_ functions return errors to the caller, while their plain counterparts turn
 * them into a test failure. The chat install adds a metadata record beside the model.
 */
#include "tiny_model.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/installed.hpp"
#include "gguf.hpp"

namespace tavvel_test {

using tavvel_lib::fail;
using tavvel_lib::Result;
using tavvel_lib::Status;

// The doubled backslash leaves \n for the template engine to turn into a newline. One user message
// "Hi" with a generation prompt gives the BOS token, then the lines <|user|>, Hi and
// <|assistant|>.
const char* const kTinyChatTemplate =
    "{{ bos_token }}"
    "{% for message in messages %}"
    "{{ '<|' + message['role'] + '|>\\n' + message['content'] + '\\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|assistant|>\\n' }}{% endif %}";

// One known file decides whether the folder beside the build is used. The fallback is returned
// unchecked, so a missing vocabulary shows up only when it is read.
std::filesystem::path vocab_folder() {
    const std::filesystem::path beside_build =
        (std::filesystem::path(TAVVEL_BIN_DIR) / ".." / "models").lexically_normal();
    std::error_code ec;
    if (std::filesystem::exists(beside_build / "ggml-vocab-llama-spm.gguf", ec)) {
        return beside_build;
    }
    return std::filesystem::path(TAVVEL_SOURCE_DIR) / "third_party" / "models";
}

std::filesystem::path vocab_path(const std::string& name) {
    return vocab_folder() / ("ggml-vocab-" + name + ".gguf");
}

std::vector<std::filesystem::path> vocab_files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // A folder that can't be opened gives an empty list, and an error on the way ends the loop
    // with the names found so far; neither throws.
    for (std::filesystem::directory_iterator it(vocab_folder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("ggml-vocab-", 0) == 0 && it->path().extension() == ".gguf") {
            out.push_back(it->path());
        }
    }
    // Directory order is unspecified, so sorting keeps the list the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

std::filesystem::path llama_vocab_path() { return vocab_path("llama-spm"); }

namespace {

// Copies the tokenizer.* keys of a vocabulary file; gives its token count.
Result<uint64_t> copy_tokenizer(gguf::Writer& w, const std::filesystem::path& vocab_path) {
    gguf::File vocab = TRY_WITH(gguf::read_file(vocab_path),
                                "The vocabulary could not be read (has scripts/setup run?): ");
    // The token list is required because its length becomes the row count of the embedding
    // tensors; a wrong count would not fit the copied tokenizer.
    const gguf::Value* tokens = vocab.find("tokenizer.ggml.tokens");
    if (!tokens || !tokens->array()) {
        return fail(fmt::format("{} has no tokenizer.ggml.tokens.", vocab_path.string()));
    }
    for (const auto& [key, value] : vocab.metadata) {
        // Only the tokenizer keys are taken. The vocabulary's general and architecture keys would
        // describe another model, and the callers set their own.
        if (key.rfind("tokenizer.", 0) == 0) w.set(key, value);
    }
    return tokens->array()->items.size();
}

// An existing folder is no error. `out` is set before the write, so it is filled in even when the
// write fails, and only the status tells success.
Status write_model(const gguf::Writer& w, const std::filesystem::path& dir,
                   const std::string& file_name, std::filesystem::path& out) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(fmt::format("Could not create {}: {}.", dir.string(), ec.message()));
    }
    out = dir / file_name;
    return w.write(out);
}

}  // namespace

Result<std::filesystem::path> try_write_tiny_llama_model(const std::filesystem::path& dir,
                                                         const TinyModelOptions& o) {
    // The zero tests come first because they guard the remainders after them from dividing by
    // zero.
    if (o.head_count == 0 || o.head_count_kv == 0 || o.embedding_length % o.head_count != 0 ||
        o.head_count % o.head_count_kv != 0) {
        return fail("The tiny model's head counts do not divide its width.");
    }
    gguf::Writer w;
    const uint64_t n_vocab = TRY(copy_tokenizer(w, llama_vocab_path()));
    const uint64_t n_embd = o.embedding_length;
    const uint64_t n_ff = o.feed_forward_length;
    const uint64_t head_dim = n_embd / o.head_count;
    // Key and value heads may be fewer than query heads, each then serving several. A width of 64
    // with 4 heads and 2 key/value heads gives head_dim 16 and n_embd_kv 32.
    const uint64_t n_embd_kv = head_dim * o.head_count_kv;

    w.set("general.architecture", "llama");
    w.set("general.name", o.name);
    w.set("general.alignment", uint32_t{32});
    w.set("general.file_type", uint32_t{0});  // all float32
    w.set("llama.vocab_size", static_cast<uint32_t>(n_vocab));
    w.set("llama.context_length", o.context_length);
    w.set("llama.embedding_length", o.embedding_length);
    w.set("llama.block_count", o.block_count);
    w.set("llama.feed_forward_length", o.feed_forward_length);
    w.set("llama.attention.head_count", o.head_count);
    w.set("llama.attention.head_count_kv", o.head_count_kv);
    w.set("llama.rope.dimension_count", static_cast<uint32_t>(head_dim));
    w.set("llama.rope.freq_base", 10000.0f);
    w.set("llama.attention.layer_norm_rms_epsilon", o.rms_epsilon);
    // When no template is given, the model has one only if the vocabulary's tokenizer keys brought
    // it along.
    if (o.chat_template) {
        w.set("tokenizer.chat_template", *o.chat_template);
    }

    // A fixed seed makes the weights repeatable with the same standard library. The tensors all
    // draw from this one generator, so adding or reordering a random tensor changes the weights of
    // those after it.
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<float> uniform(-o.weight_range, o.weight_range);
    // GGUF lists the contiguous dimension first: {n_embd, n_vocab} is n_vocab rows of n_embd
    // floats, one row per token.
    auto random = [&](std::string name, uint64_t inner, uint64_t outer) {
        std::vector<float> data(inner * outer);
        for (float& x : data) x = uniform(rng);
        w.add_f32_tensor(std::move(name), {inner, outer}, std::move(data));
    };
    // A norm weight of one leaves the normalized values unscaled.
    auto ones = [&](std::string name, uint64_t n) {
        w.add_f32_tensor(std::move(name), {n}, std::vector<float>(n, 1.0f));
    };

    random("token_embd.weight", n_embd, n_vocab);
    ones("output_norm.weight", n_embd);
    random("output.weight", n_embd, n_vocab);
    for (uint32_t i = 0; i < o.block_count; ++i) {
        const std::string blk = fmt::format("blk.{}.", i);
        ones(blk + "attn_norm.weight", n_embd);
        random(blk + "attn_q.weight", n_embd, n_embd);
        // Keys and values project to the narrower n_embd_kv, while the query and output matrices
        // stay square.
        random(blk + "attn_k.weight", n_embd, n_embd_kv);
        random(blk + "attn_v.weight", n_embd, n_embd_kv);
        random(blk + "attn_output.weight", n_embd, n_embd);
        ones(blk + "ffn_norm.weight", n_embd);
        random(blk + "ffn_gate.weight", n_embd, n_ff);
        random(blk + "ffn_up.weight", n_embd, n_ff);
        // The dimensions are swapped against ffn_up, since this matrix maps n_ff back to n_embd.
        random(blk + "ffn_down.weight", n_ff, n_embd);
    }

    std::filesystem::path path;
    TRY(write_model(w, dir, o.file_name, path));
    return path;
}

// ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with an empty
// path and should check for it.
std::filesystem::path write_tiny_llama_model(const std::filesystem::path& dir,
                                             const TinyModelOptions& options) {
    auto path = try_write_tiny_llama_model(dir, options);
    if (!path) {
        ADD_FAILURE() << "Writing the tiny model failed: " << path.error().full_message();
        return {};
    }
    return *path;
}

// Puts the model and its record in one folder under models, named after the model id. The model is
// written first because the record needs its size.
Result<std::filesystem::path> install_tiny_chat_model(const std::filesystem::path& data,
                                                      uint32_t context) {
    namespace installed = tavvel_lib::engine::installed;
    const std::filesystem::path folder = data / "models" / kTinyChatModelId;
    TinyModelOptions options;
    // The file name and the record's quant agree with each other, but the weights inside are
    // float32.
    options.file_name = "Q8_0.gguf";
    options.name = kTinyChatModelId;
    options.context_length = context;
    const std::filesystem::path gguf = TRY(try_write_tiny_llama_model(folder, options));
    std::error_code ec;
    const auto size = std::filesystem::file_size(gguf, ec);
    if (ec) return fail(fmt::format("The tiny model's size could not be read: {}.", ec.message()));

    installed::ModelMetadata record;
    record.id = kTinyChatModelId;
    record.display_name = "Tiny Llama";
    record.role = installed::ModelRole::Chat;
    record.quant = "Q8_0";
    record.size_bytes = size;
    record.context_length = context;
    record.param_billions = 0.01f;
    record.supports_tools = true;
    record.sha256 = std::string(64, '0');
    record.source_url = "https://huggingface.co/owner/tiny-llama/resolve/main/Q8_0.gguf";
    record.license = "mit";
    record.downloaded_at = "2026-01-02T03:04:05Z";
    // Written last, so a failure in an earlier step leaves no new record for a model that isn't
    // complete.
    TRY(installed::write_metadata(folder / "Q8_0.json", record));
    return gguf;
}

Result<std::filesystem::path> try_write_tiny_bert_model(const std::filesystem::path& dir,
                                                        const TinyBertOptions& o) {
    if (o.head_count == 0 || o.embedding_length % o.head_count != 0) {
        return fail("The tiny encoder's head count does not divide its width.");
    }
    gguf::Writer w;
    w.set("general.architecture", "bert");
    w.set("general.name", o.name);
    w.set("general.alignment", uint32_t{32});
    w.set("general.file_type", uint32_t{0});
    const uint64_t n_vocab = TRY(copy_tokenizer(w, vocab_path("bert-bge")));
    w.set("bert.context_length", o.context_length);
    w.set("bert.embedding_length", o.embedding_length);
    w.set("bert.feed_forward_length", o.feed_forward_length);
    w.set("bert.block_count", o.block_count);
    w.set("bert.attention.head_count", o.head_count);
    w.set("bert.attention.layer_norm_epsilon", 1e-12f);
    // An encoder's tokens attend to later tokens as well as earlier ones.
    w.set("bert.attention.causal", false);
    w.set("bert.pooling_type", o.pooling_type);
    // Must equal the second dimension of token_types.weight below.
    w.set("tokenizer.ggml.token_type_count", uint32_t{2});

    const uint64_t n_embd = o.embedding_length;
    const uint64_t n_ff = o.feed_forward_length;
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<float> uniform(-o.weight_range, o.weight_range);
    auto random = [&](std::string name, std::vector<uint64_t> dims) {
        uint64_t n = 1;
        // The element count is the product of the dimensions: {32, 2} gives 64 floats.
        for (uint64_t d : dims) n *= d;
        std::vector<float> data(n);
        for (float& x : data) x = uniform(rng);
        w.add_f32_tensor(std::move(name), std::move(dims), std::move(data));
    };
    auto filled = [&](std::string name, uint64_t n, float value) {
        w.add_f32_tensor(std::move(name), {n}, std::vector<float>(n, value));
    };
    // A norm is a weight of ones and a bias of zeros; so are the other biases here.
    auto norm = [&](const std::string& name) {
        filled(name + ".weight", n_embd, 1.0f);
        filled(name + ".bias", n_embd, 0.0f);
    };
    random("token_embd.weight", {n_embd, n_vocab});
    random("token_types.weight", {n_embd, 2});
    // Positions are learned rows here, not computed as with the llama model's rope, so the table
    // needs one row per context position and grows with context_length.
    random("position_embd.weight", {n_embd, o.context_length});
    norm("token_embd_norm");
    for (uint32_t i = 0; i < o.block_count; ++i) {
        const std::string blk = fmt::format("blk.{}.", i);
        // There are no separate key/value heads, so all four matrices are square; the head count
        // only divides the width.
        for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            random(blk + part + ".weight", {n_embd, n_embd});
            filled(blk + part + ".bias", n_embd, 0.0f);
        }
        // Bert normalizes after each step: this norm follows attention, and layer_output_norm
        // follows the feed-forward part.
        norm(blk + "attn_output_norm");
        random(blk + "ffn_up.weight", {n_embd, n_ff});
        filled(blk + "ffn_up.bias", n_ff, 0.0f);
        random(blk + "ffn_down.weight", {n_ff, n_embd});
        filled(blk + "ffn_down.bias", n_embd, 0.0f);
        norm(blk + "layer_output_norm");
    }
    std::filesystem::path path;
    TRY(write_model(w, dir, o.file_name, path));
    return path;
}

// Fails the running test without ending it, and gives an empty path then.
std::filesystem::path write_tiny_bert_model(const std::filesystem::path& dir,
                                            const TinyBertOptions& options) {
    auto path = try_write_tiny_bert_model(dir, options);
    if (!path) {
        ADD_FAILURE() << "Writing the tiny encoder failed: " << path.error().full_message();
        return {};
    }
    return *path;
}

}  // namespace tavvel_test
