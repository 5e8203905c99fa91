// The test GGUF reader (over the product's header reader) against llama.cpp's own vocabulary
// file, and writer/reader round trips.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "support/gguf.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
using gguf::Array;
using gguf::Value;
using gguf::ValueType;

// Reads GGUF bytes back through gguf::read_file and gguf::parse and compares the metadata, tensor
// table and tensor data with known values. The first test takes a vocabulary file from disk, while
// the round trips build their input with gguf::Writer, so there the writer and the reader check
// each other. The refusal tests give bad input to the writer, or damaged copies of one good file
// to the reader, and look for a fragment of the error message. The last test reads the generated
// tiny model with the same reader. Lookups hand back pointers, so a null check comes before most
// dereferences.
TEST(GgufReader, ReadsLlamaCppVocabulary) {
    const fs::path path = llama_vocab_path();
    ASSERT_TRUE(fs::exists(path)) << path << " is missing: run scripts/setup.";
    auto file = gguf::read_file(path);
    ASSERT_TRUE(file) << file.error().full_message();

    EXPECT_EQ(file->version, 3u);
    const Value* arch = file->find("general.architecture");
    ASSERT_NE(arch, nullptr);
    ASSERT_NE(arch->string(), nullptr);
    EXPECT_EQ(*arch->string(), "llama");
    const Value* model = file->find("tokenizer.ggml.model");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->string(), nullptr);
    EXPECT_EQ(*model->string(), "llama");

    // Tokens, scores and types are parallel arrays of the SentencePiece vocabulary.
    struct Parallel {
        const char* key;
        ValueType element_type;
    };
    // An ASSERT that fails in this loop returns from the whole test, so the code after it can
    // dereference the tokens array without checking again.
    for (const Parallel& p : {Parallel{"tokenizer.ggml.tokens", ValueType::string},
                              Parallel{"tokenizer.ggml.scores", ValueType::f32},
                              Parallel{"tokenizer.ggml.token_type", ValueType::i32}}) {
        SCOPED_TRACE(p.key);
        const Value* v = file->find(p.key);
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->array(), nullptr);
        EXPECT_EQ(v->array()->element_type, p.element_type);
        // Equal lengths are what let one index stand for the same token in all three arrays.
        EXPECT_EQ(v->array()->items.size(), 32000u);
    }
    const Array& tokens = *file->find("tokenizer.ggml.tokens")->array();
    EXPECT_EQ(*tokens.items[0].string(), "<unk>");
    EXPECT_EQ(*tokens.items[1].string(), "<s>");
    EXPECT_EQ(*tokens.items[2].string(), "</s>");
    EXPECT_EQ(*tokens.items[3].string(), "<0x00>");                 // byte fallback tokens follow
    // E2 96 81 is the UTF-8 form of U+2581, the mark SentencePiece puts where a word begins. The
    // \x81 escape ends at the H only because H is not a hex digit; a letter from a to f there
    // would be taken into the escape.
    EXPECT_EQ(*tokens.items[15043].string(), "\xE2\x96\x81Hello");  // "▁Hello"

    // These ids are positions in the tokens array and agree with the entries checked above: 1 is
    // <s>, 2 is </s> and 0 is <unk>.
    const std::pair<const char*, int64_t> ids[] = {{"tokenizer.ggml.bos_token_id", 1},
                                                   {"tokenizer.ggml.eos_token_id", 2},
                                                   {"tokenizer.ggml.unknown_token_id", 0}};
    for (const auto& [key, id] : ids) {
        const Value* v = file->find(key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(v->integer(), id) << key;
    }
    EXPECT_TRUE(file->tensors.empty());  // a vocabulary-only file
}

// One value of every type, including the edges of each range and nested and empty arrays.
std::vector<std::pair<std::string, Value>> every_value_type() {
    Array nested{ValueType::array, {}};
    nested.items.push_back(gguf::i32_array({1, -2, 3}));
    nested.items.push_back(gguf::i32_array({}));
    Array bools{ValueType::boolean, {true, false, true}};
    // The largest uint64_t fits neither int64_t nor a double exactly, so a detour through either
    // type would change it.
    Array u64s{ValueType::u64, {uint64_t{0}, std::numeric_limits<uint64_t>::max()}};
    // Plain floating-point == says a NaN differs from itself, so the round trip passes only if
    // comparing two Values treats these NaNs as equal.
    Array f64s{ValueType::f64, {-0.0, 1e300, std::numeric_limits<double>::quiet_NaN()}};
    Array u8s{ValueType::u8, {uint8_t{0}, uint8_t{255}}};
    Array i16s{ValueType::i16, {int16_t{-32768}, int16_t{32767}}};
    // The braced types choose which ValueType each number is stored as; a bare 255 would be an
    // int. Keys must stay distinct, because setting a key twice replaces the first value and the
    // round trip would then count fewer entries than this list. The string with a NUL inside gives
    // its length, 3, since construction from the bare literal would stop after "a".
    return {
        {"t.u8", uint8_t{255}},
        {"t.i8", int8_t{-128}},
        {"t.u16", uint16_t{65535}},
        {"t.i16", int16_t{-32768}},
        {"t.u32", std::numeric_limits<uint32_t>::max()},
        {"t.i32", std::numeric_limits<int32_t>::min()},
        {"t.f32", 1.5e-7f},
        {"t.f32.nan", std::numeric_limits<float>::quiet_NaN()},
        {"t.bool.true", true},
        {"t.bool.false", false},
        {"t.string", "h\xC3\xA9llo \xE2\x96\x81 world"},
        {"t.string.empty", ""},
        {"t.string.nul", std::string("a\0b", 3)},
        {"t.u64", std::numeric_limits<uint64_t>::max()},
        {"t.i64", std::numeric_limits<int64_t>::min()},
        {"t.f64", -2.5e-300},
        {"t.array.string", gguf::string_array({"<s>", "", "\xE2\x96\x81x"})},
        {"t.array.f32", gguf::f32_array({0.25f, -1.0f})},
        {"t.array.bool", bools},
        {"t.array.u64", u64s},
        {"t.array.f64", f64s},
        {"t.array.u8", u8s},
        {"t.array.i16", i16s},
        {"t.array.empty", Array{ValueType::string, {}}},
        {"t.array.nested", nested},
    };
}

TEST(GgufRoundTrip, EveryValueTypeComesBackUnchanged) {
    const auto values = every_value_type();
    gguf::Writer w;
    for (const auto& [k, v] : values) w.set(k, v);
    auto bytes = w.serialize();
    ASSERT_TRUE(bytes) << bytes.error().full_message();
    auto file = gguf::parse(*bytes);
    ASSERT_TRUE(file) << file.error().full_message();

    // This has to be an ASSERT: the loop below indexes the metadata by the positions of values.
    ASSERT_EQ(file->metadata.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].first);
        EXPECT_EQ(file->metadata[i].first, values[i].first);  // order kept
        // The type is compared separately so that a number that returns in another width, such as
        // a u8 255 as a u32 255, is reported as a type change.
        EXPECT_EQ(file->metadata[i].second.type(), values[i].second.type());
        EXPECT_TRUE(file->metadata[i].second == values[i].second);
    }
}

// The second value for "a" also has another type, a string in place of a u32. "a" must stay at
// index 0, ahead of "b", and the count must stay 2.
TEST(GgufRoundTrip, SettingAKeyAgainReplacesItInPlace) {
    gguf::Writer w;
    w.set("a", uint32_t{1});
    w.set("b", "x");
    w.set("a", "now a string");
    auto file = gguf::parse(*w.serialize());
    ASSERT_TRUE(file) << file.error().full_message();
    ASSERT_EQ(file->metadata.size(), 2u);
    EXPECT_EQ(file->metadata[0].first, "a");
    EXPECT_EQ(*file->metadata[0].second.string(), "now a string");
}

TEST(GgufRoundTrip, TensorsAreAlignedAndKeepTheirData) {
    // Odd sizes make every tensor but the last need padding.
    struct Layout {
        uint32_t alignment;
        std::vector<uint64_t> offsets;  // 12 and 40 data bytes, each padded
    };
    // With alignment 32, "a" fills bytes 0 to 12, so "b" starts at 32; its 40 bytes end at 72, so
    // "c" starts at 96. With alignment 64, "b" starts at 64 and ends at 104, so "c" starts at 128.
    for (const Layout& layout : {Layout{32, {0, 32, 96}}, Layout{64, {0, 64, 128}}}) {
        const uint32_t alignment = layout.alignment;
        SCOPED_TRACE(alignment);
        gguf::Writer w;
        // The alignment reaches the writer as an ordinary metadata key, and the reader must find
        // the same number in the file.
        w.set("general.alignment", alignment);
        w.add_f32_tensor("a", {3}, {1.0f, 2.0f, 3.0f});
        w.add_f32_tensor("b", {2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        w.add_f32_tensor("c", {1, 1, 1, 1}, {-7.5f});
        const TempDir dir("tavvel-gguf");
        const fs::path path = dir.path() / "t.gguf";
        ASSERT_TRUE(w.write(path));

        auto file = gguf::read_file(path);
        ASSERT_TRUE(file) << file.error().full_message();
        EXPECT_EQ(file->alignment, alignment);
        EXPECT_EQ(file->data_offset % alignment, 0u);
        ASSERT_EQ(file->tensors.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // Offsets count from the start of the data section, not of the file, which is why the
            // first one is 0 whatever the metadata takes up.
            EXPECT_EQ(file->tensors[i].offset, layout.offsets[i]) << file->tensors[i].name;
        }
        EXPECT_EQ(file->tensors[1].dims, (std::vector<uint64_t>{2, 5}));
        // Since the data section starts on a multiple of the alignment, this also requires padding
        // after the last tensor: "c" holds only 4 bytes.
        EXPECT_EQ(fs::file_size(path) % alignment, 0u);

        const std::pair<const char*, std::vector<float>> expected[] = {
            {"a", {1.0f, 2.0f, 3.0f}}, {"b", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"c", {-7.5f}}};
        for (const auto& [name, data] : expected) {
            auto got = gguf::read_f32_tensor(path, *file, name);
            ASSERT_TRUE(got) << got.error().full_message();
            EXPECT_EQ(*got, data) << name;
        }
    }
}

// The setters take the bad input without complaint here, and the refusal comes from serialize().
TEST(GgufWriter, RefusesBadInput) {
    gguf::Writer mixed;
    mixed.set("mixed", Array{ValueType::u32, {uint32_t{1}, int32_t{2}}});
    gguf::Writer bad_alignment;
    // 24 is a multiple of 8 but not a power of two, so a check for divisibility by 8 alone would
    // let it through.
    bad_alignment.set("general.alignment", uint32_t{24});
    gguf::Writer wrong_count;
    // The dimensions 2 by 2 call for four values and only three are given.
    wrong_count.add_f32_tensor("t", {2, 2}, {1.0f, 2.0f, 3.0f});
    const std::pair<const char*, const gguf::Writer*> cases[] = {
        {"mixed: An array of u32 holds a i32", &mixed},
        {"general.alignment must be a power of two", &bad_alignment},
        {"Tensor t has 3 values", &wrong_count}};
    for (const auto& [fragment, writer] : cases) {
        auto bytes = writer->serialize();
        ASSERT_FALSE(bytes) << fragment;
        EXPECT_NE(bytes.error().full_message().find(fragment), std::string::npos)
            << bytes.error().full_message();
    }
}

// Damaged files are refused with a message, never read past their end.
TEST(GgufReader, RefusesDamagedFiles) {
    gguf::Writer w;
    // This key must be set first. The truncated value case counts from byte 24: 8 bytes of key
    // length, 20 of key, 4 of type and 8 of string length reach byte 64, so the five letters of
    // "llama" end at 69 and the cut falls at 66.
    w.set("general.architecture", "llama");
    // The array count is located by searching for the bytes "list", so no earlier key or value may
    // contain them.
    w.set("list", gguf::string_array({"a", "b"}));
    // Four floats take 16 bytes, so cutting 32 bytes from the end of the file reaches the data
    // itself and not just the padding behind it.
    w.add_f32_tensor("t", {4}, {1, 2, 3, 4});
    const std::string good = *w.serialize();
    // The undamaged bytes must parse, or the refusals below would prove nothing about the damage.
    ASSERT_TRUE(gguf::parse(good));

    // Overwrites eight bytes in a copy, in the host's byte order, and leaves the length alone.
    // Because good itself never changes, each case carries a single kind of damage.
    auto with_u64_at = [&](size_t at, uint64_t v) {
        std::string s = good;
        std::memcpy(s.data() + at, &v, sizeof(v));
        return s;
    };
    // Layout: magic 4, version 4, tensor count 8, kv count 8, then the first key.
    const size_t first_key = 24;
    // after the key, the array type and the element type
    const size_t list_count = good.find("list") + 4 + 4 + 4;
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The product reader's verdicts, and this reader's own for the tensor table.
    const Case cases[] = {
        {"empty", "", "ends before byte 4"},
        {"magic", "GGUG" + good.substr(4), "not a GGUF file (bad magic)"},
        {"version", good.substr(0, 4) + std::string("\x01\0\0\0", 4) + good.substr(8),
         "unsupported GGUF version 1 (expected 2 or 3)"},
        {"truncated header", good.substr(0, 20), "ends before byte 24"},
        // The first key, its type and the length of "llama", then 2 of its 5 bytes.
        {"truncated value", good.substr(0, first_key + 8 + 20 + 4 + 8 + 2), "ends before byte 69"},
        {"huge kv count", with_u64_at(16, uint64_t{1} << 60),
         "implausible metadata_kv_count 1152921504606846976"},
        {"huge key length", with_u64_at(first_key, uint64_t{1} << 40),
         "string length 1099511627776 too large"},
        {"huge array", with_u64_at(list_count, uint64_t{1} << 40),
         "array length 1099511627776 too large"},
        {"tensor data cut off", good.substr(0, good.size() - 32), "past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = gguf::parse(c.bytes);
        ASSERT_FALSE(file);
        EXPECT_NE(file.error().message().find(c.message), std::string::npos)
            << file.error().message();
    }
}

TEST(TinyModel, HasTheLlamaShapesAndIsDeterministic) {
    const TempDir tmp("tavvel-tiny-model");
    const fs::path& dir = tmp.path();
    const fs::path a = write_tiny_llama_model(dir / "a");
    const fs::path b = write_tiny_llama_model(dir / "b");
    // a and b use the default options, so c differs from them in its seed alone.
    TinyModelOptions other_seed;
    other_seed.seed = 7;
    const fs::path c = write_tiny_llama_model(dir / "c", other_seed);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(c.empty());

    auto file = gguf::read_file(a);
    ASSERT_TRUE(file) << file.error().full_message();
    EXPECT_EQ(*file->find("general.architecture")->string(), "llama");
    EXPECT_EQ(file->find("llama.block_count")->integer(), 2);
    EXPECT_EQ(file->find("llama.embedding_length")->integer(), 64);
    ASSERT_NE(file->find("tokenizer.chat_template"), nullptr);
    EXPECT_EQ(file->find("tokenizer.ggml.tokens")->array()->items.size(), 32000u);

    // The first dimension is the one that varies fastest: {64, 32000} is 32000 rows of 64 values,
    // one row for each token.
    const std::pair<std::string, std::vector<uint64_t>> shapes[] = {
        {"token_embd.weight", {64, 32000}}, {"output_norm.weight", {64}},
        {"output.weight", {64, 32000}},     {"blk.1.attn_norm.weight", {64}},
        {"blk.1.attn_q.weight", {64, 64}},  {"blk.1.attn_k.weight", {64, 32}},
        {"blk.1.attn_v.weight", {64, 32}},  {"blk.1.attn_output.weight", {64, 64}},
        {"blk.1.ffn_norm.weight", {64}},    {"blk.1.ffn_gate.weight", {64, 128}},
        {"blk.1.ffn_up.weight", {64, 128}}, {"blk.1.ffn_down.weight", {128, 64}},
    };
    // Three tensors stand outside the blocks, and each of the two blocks has the nine kinds listed
    // above for blk.1, which makes 21.
    EXPECT_EQ(file->tensors.size(), 3u + 2u * 9u);
    for (const auto& [name, dims] : shapes) {
        const gguf::TensorInfo* t = file->find_tensor(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->dims, dims) << name;
    }
    auto norm = gguf::read_f32_tensor(a, *file, "blk.0.ffn_norm.weight");
    ASSERT_TRUE(norm);
    EXPECT_EQ(*norm, std::vector<float>(64, 1.0f));
    auto q = gguf::read_f32_tensor(a, *file, "blk.0.attn_q.weight");
    ASSERT_TRUE(q);
    // The largest magnitude gives both bounds: above 0 rules out weights that are all zero, and at
    // most 0.02 limits every weight on either side of zero.
    float largest = 0;
    for (float x : *q) largest = std::max(largest, std::fabs(x));
    EXPECT_GT(largest, 0.0f);
    EXPECT_LE(largest, 0.02f);

    // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of two whole model
    // files, as EXPECT_EQ would try to do.
    EXPECT_TRUE(read_file(a) == read_file(b)) << "the same seed gave different files";
    EXPECT_FALSE(read_file(a) == read_file(c)) << "another seed gave the same file";
}

}  // namespace
}  // namespace tavvel_test
