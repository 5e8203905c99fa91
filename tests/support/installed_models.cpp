/*
 * Builds the parts of an installed model for a test: header bytes, a filled-in record, and a
 * folder holding both files. The bytes from gguf_header can be passed to install_model as `head`,
 * and the record from sample_record supplies the names of the folder and files. Failures are
 * reported as non-fatal gtest expectations, so each helper still returns a value and the test goes
 * on.
 */
#include "support/installed_models.hpp"

#include <gtest/gtest.h>

#include "support/gguf.hpp"
#include "support/special_files.hpp"

namespace tavvel_test {

namespace installed = tavvel_lib::engine::installed;

std::string gguf_header(const AttentionShape& shape) {
    gguf::Writer w;
    const std::string& a = shape.architecture;
    w.set("general.architecture", a);
    w.set("general.name", "test model");
    if (shape.context_length <= UINT32_MAX) {
        w.set(a + ".context_length", static_cast<uint32_t>(shape.context_length));
    } else {
        w.set(a + ".context_length", shape.context_length);
    }
    // 256 over 4 heads is 64 per head, the same as the default key_length and value_length.
    w.set(a + ".embedding_length", uint32_t{256});
    // An empty optional leaves its key out instead of writing zero. With the defaults, 4 x 2 x (64
    // + 64) x 2 gives 2048 KV bytes per token.
    if (shape.block_count) w.set(a + ".block_count", *shape.block_count);
    w.set(a + ".attention.head_count", uint32_t{4});
    if (shape.head_count_kv) w.set(a + ".attention.head_count_kv", *shape.head_count_kv);
    if (shape.key_length) w.set(a + ".attention.key_length", *shape.key_length);
    if (shape.value_length) w.set(a + ".attention.value_length", *shape.value_length);
    auto bytes = w.serialize();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : std::string();
}

installed::ModelMetadata sample_record(const std::string& id, const std::string& quant,
                                       installed::ModelRole role) {
    installed::ModelMetadata m;
    m.id = id;
    m.display_name = "Model " + id;
    m.role = role;
    m.quant = quant;
    // Does not follow the `size` given to install_model; a test that needs the two to agree sets
    // it on the record first.
    m.size_bytes = 1234;
    m.context_length = 4096;
    m.param_billions = 1.5f;
    m.supports_tools = role == installed::ModelRole::Chat;
    // Only embedding records carry these two; 256 matches the embedding_length that gguf_header
    // writes.
    if (role == installed::ModelRole::Embedding) {
        m.pooling = "mean";
        m.dimensions = 256;
    }
    m.sha256 = std::string(64, 'a');
    m.source_url = "https://huggingface.co/owner/" + id + "/resolve/main/" + quant + ".gguf";
    m.license = "apache-2.0";
    m.downloaded_at = "2026-01-02T03:04:05Z";
    return m;
}

std::filesystem::path install_model(const std::filesystem::path& models,
                                    const installed::ModelMetadata& record, const std::string& head,
                                    uint64_t size, const std::string& folder) {
    const auto dir = models / (folder.empty() ? record.id : folder);
    // Accepts a folder that already exists, so several quants of one model can be installed side
    // by side.
    std::filesystem::create_directories(dir);
    const auto gguf = dir / (record.quant + ".gguf");
    EXPECT_TRUE(make_sparse_file(gguf, static_cast<off_t>(size), head)) << gguf;
    auto written = installed::write_metadata(dir / (record.quant + ".json"), record);
    EXPECT_TRUE(written) << written.error().full_message();
    return gguf;
}

}  // namespace tavvel_test
