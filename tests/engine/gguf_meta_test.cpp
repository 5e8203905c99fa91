// The GGUF header reader: its limits and messages on hand-made bytes, the key rules, the KV
// cache figure, the classification, reading local files from growing prefixes, and every
// vocabulary file of the llama.cpp release.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gguf_meta.hpp"
#include "support/gguf.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace tavvel_test {
namespace {

namespace fs = std::filesystem;
namespace gm = tavvel_lib::engine::gguf_meta;
using gm::HeaderError;

// Little-endian bytes put together by hand, for headers no writer would make.
class Bytes {
  public:
    // The width written is that of T, so callers name the type when it matters, as in
    // put<int8_t>(64). The bytes are copied in the machine's own order, which is little-endian
    // only on a little-endian host.
    template <class T>
    Bytes& put(T v) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        s_.append(reinterpret_cast<const char*>(raw), sizeof(T));
        return *this;
    }
    Bytes& u32(uint32_t v) { return put(v); }
    Bytes& u64(uint64_t v) { return put(v); }
    Bytes& raw(std::string_view b) {
        s_ += b;
        return *this;
    }
    // A GGUF string is a 64-bit length followed by the bytes, with no terminator. Tests that need
    // a false length write the number with u64 and leave the bytes out.
    Bytes& str(std::string_view b) { return u64(b.size()).raw(b); }
    // The magic, version 3, no tensors and `kv` pairs.
    Bytes& prelude(uint64_t kv, uint32_t version = 3) {
        // Takes 24 bytes: 4 of magic, 4 of version and 8 for each count. The expected offsets in
        // the tests build on this. The pair count is not compared with what is added later, so a
        // header can promise more than it holds.
        return raw("GGUF").u32(version).u64(0).u64(kv);
    }
    // Writes the name and the type tag; the caller must add the value next. An array value starts
    // with the element type as u32 and the length as u64.
    Bytes& key(std::string_view k, gm::ValueType type) {
        return str(k).u32(static_cast<uint32_t>(type));
    }
    Bytes& text(std::string_view k, std::string_view v) {
        return key(k, gm::ValueType::String).str(v);
    }
    Bytes& u32_pair(std::string_view k, uint32_t v) { return key(k, gm::ValueType::Uint32).u32(v); }
    Bytes& arch(std::string_view a) { return text("general.architecture", a); }
    // A reference into this object. Passing it from a temporary straight to the parser works,
    // because the temporary lives until the end of the full expression; keeping it longer needs a
    // copy.
    const std::string& bytes() const { return s_; }
    size_t size() const { return s_.size(); }

  private:
    std::string s_;
};

std::string describe(const gm::Parsed<gm::GgufMetadata>& r) {
    return r ? "a header of " + r->architecture : r.error().describe();
}

// The needed figure is the total length the prefix must reach, counted from the start of the file,
// not the number of bytes still to come. A failed ASSERT leaves this helper but not the test that
// called it.
void expect_truncated(const gm::Parsed<gm::GgufMetadata>& r, uint64_t needed) {
    ASSERT_FALSE(r) << describe(r);
    EXPECT_TRUE(r.error().truncated()) << r.error().describe();
    EXPECT_EQ(r.error().needed, needed);
}

// An invalid header is one that more bytes cannot mend, so it must not be marked as truncated: a
// caller that grows its prefix would otherwise go on reading for nothing.
void expect_invalid(const gm::Parsed<gm::GgufMetadata>& r, const std::string& message) {
    ASSERT_FALSE(r) << describe(r);
    EXPECT_FALSE(r.error().truncated()) << r.error().describe();
    EXPECT_EQ(r.error().message, message);
}

TEST(GgufPrelude, ShortBadAndImplausibleStarts) {
    // Three bytes could still be the start of the magic, so the reader asks for all four instead
    // of calling the file bad.
    expect_truncated(gm::parse_header("GGU"), 4);
    expect_invalid(gm::parse_header("GGML" + std::string(20, '\0')), "not a GGUF file (bad magic)");
    expect_invalid(gm::parse_header(Bytes().prelude(0, 1).bytes()),
                   "unsupported GGUF version 1 (expected 2 or 3)");
    // Twelve bytes hold only half of the tensor count, which occupies bytes 8 to 16, so 16 are
    // needed. On the next line those 16 are there and the pair count, ending at byte 24, is what
    // is missing.
    expect_truncated(gm::parse_header(Bytes().raw("GGUF").u32(3).u32(0).bytes()), 16);
    expect_truncated(gm::parse_header(Bytes().raw("GGUF").u32(3).u64(0).bytes()), 24);
    expect_invalid(gm::parse_header(Bytes().prelude(1'000'001).bytes()),
                   "implausible metadata_kv_count 1000001");
    // A million pairs is a count it accepts: it then needs the first key.
    expect_truncated(gm::parse_header(Bytes().prelude(1'000'000).bytes()), 32);
    // Version 2 reads like 3.
    auto v2 = gm::parse_header(Bytes().prelude(1, 2).arch("llama").bytes());
    ASSERT_TRUE(v2) << describe(v2);
    EXPECT_EQ(v2->architecture, "llama");
}

TEST(GgufPairs, MalformedValuesAreRefusedWithTheirMessages) {
    using VT = gm::ValueType;
    // One past the limit, which makes it 268435457, the number the messages below contain.
    const uint64_t too_long = gm::kMaxStringBytes + 1;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The oversized lengths have no data behind them. The reader must check a length against its
    // limit before asking for the bytes, or these cases would come back as truncated instead of
    // invalid. Element type 8 is a string and 9 a nested array, whose own type and length follow.
    const Case cases[] = {
        {"unknown value type", Bytes().prelude(2).arch("x").str("k").u32(13),
         "unknown value type 13"},
        {"unknown element type", Bytes().prelude(2).arch("x").key("k", VT::Array).u32(13).u64(1),
         "unknown array element type 13"},
        {"array too long",
         Bytes().prelude(2).arch("x").key("k", VT::Array).u32(0).u64(gm::kMaxArrayCount + 1),
         "array length 268435457 too large"},
        {"nested array too long",
         Bytes().prelude(2).arch("x").key("k", VT::Array).u32(9).u64(1).u32(0).u64(1ull << 40),
         "array length 1099511627776 too large"},
        {"array string too long",
         Bytes().prelude(2).arch("x").key("k", VT::Array).u32(8).u64(1).u64(too_long),
         "array string too large"},
        {"value string too long", Bytes().prelude(2).arch("x").key("k", VT::String).u64(too_long),
         "string length 268435457 too large"},
        {"key too long", Bytes().prelude(1).u64(too_long), "string length 268435457 too large"},
        {"no architecture", Bytes().prelude(1).text("general.name", "n"),
         "GGUF header has no general.architecture"},
        {"empty architecture", Bytes().prelude(1).arch(""),
         "GGUF header has no general.architecture"},
        {"architecture not a string", Bytes().prelude(1).u32_pair("general.architecture", 7),
         "GGUF header has no general.architecture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_invalid(gm::parse_header(c.bytes.bytes()), c.message);
    }
}

TEST(GgufPairs, EveryCutOfAHeaderAsksForMoreBytesWithinIt) {
    // Mixes scalars, strings, a number array and a string array with an empty element, so the cuts
    // below fall inside many kinds of value as well as between pairs.
    gguf::Writer w;
    w.set("general.architecture", "llama");
    w.set("general.name", "a name");
    w.set("llama.context_length", uint32_t{4096});
    w.set("llama.attention.head_count_kv", gguf::i32_array({1, 2, 3}));
    w.set("tokenizer.ggml.tokens", gguf::string_array({"a", "bb", ""}));
    w.set("t.f64", 2.5);
    w.set("t.bool", true);
    const std::string whole = *w.serialize();
    ASSERT_TRUE(gm::parse_header(whole));
    // The metadata ends before the file's padding: the first cut that parses.
    size_t end = 0;
    while (end <= whole.size() && !gm::parse_header(std::string_view(whole).substr(0, end))) ++end;
    // Guards the loop below: if the search stopped too early, the loop would check next to nothing
    // and still pass.
    ASSERT_GT(end, 100u);
    for (size_t cut = 0; cut < end; ++cut) {
        SCOPED_TRACE(cut);
        auto r = gm::parse_header(std::string_view(whole).substr(0, cut));
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().truncated()) << r.error().describe();
        // Needing more than it was given means that a caller who reads up to that figure always
        // gets further and cannot loop on the same prefix.
        EXPECT_GT(r.error().needed, cut);
        // Asking for more than the metadata holds would make a complete file look cut short.
        EXPECT_LE(r.error().needed, end);
    }
}

TEST(GgufPairs, FixedSizeArraysAreSkippedByArithmetic) {
    using VT = gm::ValueType;
    // 1000 bytes declared, 10 present: as the last pair it costs nothing to skip.
    Bytes last = Bytes().prelude(2).arch("llama").key("big", VT::Array).u32(0).u64(1000);
    // The pair is built by chaining on a temporary, and initialising a Bytes from the result
    // copies it, so adding to it here is fine.
    last.raw(std::string(10, 'x'));
    auto r = gm::parse_header(last.bytes());
    ASSERT_TRUE(r) << describe(r);
    // With a pair after it, the next read needs what lies past the array.
    Bytes more = Bytes().prelude(3).arch("llama").key("big", VT::Array).u32(0).u64(1000);
    // The offset of the first element, right after the element type and the length.
    const uint64_t array_start = more.size();
    more.raw(std::string(10, 'x'));
    // The skip moves the position 1000 bytes on without looking at them. The first real read after
    // it is the 8-byte length of the next key, so that is where the reader runs out.
    expect_truncated(gm::parse_header(more.bytes()), array_start + 1000 + 8);
    // Strings inside arrays are skipped the same way once their length is known.
    Bytes strings = Bytes().prelude(3).arch("llama").key("s", VT::Array).u32(8).u64(2);
    // The first string is complete; the second declares 300 bytes and has none. Its length can be
    // read, so its end is known and the shortage shows only at the next key.
    strings.u64(5).raw("abcde").u64(300);
    const uint64_t second = strings.size();
    expect_truncated(gm::parse_header(strings.bytes()), second + 300 + 8);
}

TEST(GgufPairs, DeeplyNestedArraysAreSkippedWithoutRecursion) {
    using VT = gm::ValueType;
    // One call per level would be likely to exhaust the stack at this depth. Each level costs just
    // 12 bytes in the file, so a small header of about 2.4 MB is enough to get there.
    constexpr int kDepth = 200'000;
    Bytes b = Bytes().prelude(3).arch("llama").key("nest", VT::Array);
    for (int i = 0; i < kDepth; ++i) b.u32(9).u64(1);
    b.u32(4).u64(1).u32(42);  // the innermost: one u32
    // A pair after the nest shows that the skip ended exactly at the innermost element; a position
    // off by a few bytes would not find this key.
    b.u32_pair("llama.block_count", 7);
    auto r = gm::parse_header(b.bytes());
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->block_count, 7u);
}

TEST(GgufPairs, StringsWithInvalidUtf8AreReplaced) {
    auto r = gm::parse_header(
        Bytes().prelude(2).arch("ll\xFFma").text("general.name", "a\xC3(b\x80").bytes());
    ASSERT_TRUE(r) << describe(r);
    // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, which is the three bytes EF BF BD.
    // The letters around it stay.
    EXPECT_EQ(r->architecture, "ll\xEF\xBF\xBDma");
    // C3 opens a two-byte character, but the bracket after it cannot continue one. Just the C3 is
    // replaced and the bracket is kept; the lone continuation byte 80 at the end is replaced too.
    EXPECT_EQ(r->name, "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

TEST(GgufCursor, FailedReadsLeaveThePositionAndOverflowIsRefused) {
    // Seventeen bytes: a u32, a length of 100 and then five bytes where a hundred were promised.
    const std::string bytes = Bytes().u32(7).u64(100).raw("short").bytes();
    gm::Cursor c(bytes);
    ASSERT_EQ(*c.u32(), 7u);
    auto s = c.gguf_string();
    ASSERT_FALSE(s);
    // Position, length field and declared bytes: 4 + 8 + 100 = 112.
    EXPECT_EQ(s.error().needed, 4u + 8u + 100u);
    EXPECT_EQ(c.position(), 4u);  // back before the length
    // Reads the length again, now as a plain number, which works only because the failed string
    // read put the position back to 4. It leaves the position at 12.
    auto big = c.u64();
    ASSERT_TRUE(big);
    auto past = c.u64();
    ASSERT_FALSE(past);
    // Twelve plus eight is 20, three bytes past the end.
    EXPECT_EQ(past.error().needed, 20u);
    EXPECT_EQ(c.position(), 12u);

    gm::Cursor far(bytes);
    // Advancing does not look at the end of the data, which is what lets a large array be skipped
    // before its bytes are there. The sum must still fit in 64 bits.
    ASSERT_TRUE(far.advance(std::numeric_limits<uint64_t>::max() - 1));
    auto overflow = far.advance(2);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, "offset overflow");
    // The failed advance left the position near the maximum. Adding 8 must be refused as an
    // overflow, since a sum that wrapped round would point back into the data.
    auto read_past = far.u64();
    ASSERT_FALSE(read_past);
    EXPECT_EQ(read_past.error().message, "offset overflow");
}

// --- The key rules ---

gm::GgufMetadata parsed(const Bytes& b) {
    // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value. On
    // failure the caller gets empty metadata and its own checks go on without a crash.
    auto r = gm::parse_header(b.bytes());
    EXPECT_TRUE(r) << describe(r);
    return r ? *r : gm::GgufMetadata{};
}

// A key named after the architecture wins; failing that, a lone candidate is taken, and with
// several there is no value. Since the architecture may come after the candidates, the choice has
// to wait until the pairs have been read.
TEST(GgufKeys, TheArchitecturePicksAmongKeysWithTheSameEnding) {
    EXPECT_EQ(parsed(Bytes().prelude(2).arch("qwen3").u32_pair("qwen3.context_length", 40960))
                  .context_length,
              40960u);
    // The only candidate counts even under another architecture's name.
    EXPECT_EQ(parsed(Bytes().prelude(2).arch("mistral").u32_pair("llama.context_length", 8192))
                  .context_length,
              8192u);
    // Two candidates, neither matching: no value.
    EXPECT_EQ(parsed(Bytes()
                         .prelude(3)
                         .arch("mistral")
                         .u32_pair("llama.context_length", 8192)
                         .u32_pair("qwen2.context_length", 4096))
                  .context_length,
              std::nullopt);
    // Several candidates and one matching: the matching one, wherever it stands.
    EXPECT_EQ(parsed(Bytes()
                         .prelude(4)
                         .u32_pair("llama.embedding_length", 1)
                         .u32_pair("bert.embedding_length", 384)
                         .u32_pair("x.embedding_length", 2)
                         .arch("bert"))
                  .embedding_length,
              384u);
    // An ending without its dot, or a longer ending, is another key.
    const auto other = parsed(Bytes()
                                  .prelude(4)
                                  .arch("llama")
                                  .u32_pair("llamacontext_length", 1)
                                  .u32_pair("llama.rope.scaling.original_context_length", 2)
                                  .u32_pair("context_length", 3));
    // Even the key that begins with "llama." and ends in "context_length" is no candidate, because
    // an underscore and not a dot stands before the ending. Taking it would report 2.
    EXPECT_EQ(other.context_length, std::nullopt);
}

TEST(GgufKeys, ValuesOfTheWrongKindAreIgnored) {
    using VT = gm::ValueType;
    // A value of the wrong kind must still be stepped over by its own size. The 64 read from the
    // Int8 pair, after three ignored ones, shows that the position stayed right.
    const auto m = parsed(Bytes()
                              .prelude(6)
                              .arch("llama")
                              .key("llama.block_count", VT::Int32)
                              .put<int32_t>(-1)
                              .text("general.file_type", "7")
                              .key("llama.context_length", VT::Float32)
                              .put<float>(4096.0f)
                              .key("llama.embedding_length", VT::Int8)
                              .put<int8_t>(64)
                              .key("tokenizer.ggml.model", VT::Uint32)
                              .u32(3));
    EXPECT_EQ(m.block_count, std::nullopt);
    EXPECT_EQ(m.file_type, std::nullopt);
    EXPECT_EQ(m.context_length, std::nullopt);
    EXPECT_EQ(m.embedding_length, 64u);  // a non-negative signed value counts
    EXPECT_EQ(m.tokenizer_model, std::nullopt);

    // Exact keys: the later value wins, and a u64 file type past 32 bits is none.
    const auto twice = parsed(Bytes()
                                  .prelude(4)
                                  .arch("llama")
                                  .text("general.name", "first")
                                  .text("general.name", "second")
                                  .key("general.file_type", VT::Uint64)
                                  .u64(1ull << 32));
    EXPECT_EQ(twice.name, "second");
    // Cutting 2^32 down to 32 bits would give 0, which looks like a real file type. The pooling
    // check below guards against the same thing.
    EXPECT_EQ(twice.file_type, std::nullopt);
    // A pooling type past 32 bits counts as absent.
    const auto pooling = parsed(
        Bytes().prelude(2).arch("bert").key("bert.pooling_type", VT::Uint64).u64(1ull << 32));
    EXPECT_EQ(pooling.pooling_type, std::nullopt);
}

TEST(GgufKeys, HeadCountsPerLayer) {
    using VT = gm::ValueType;
    // Builds a head count array from a raw element type number and a callback that writes each
    // element. The callback must write elements of just that type, or the pair after the array is
    // misread.
    auto with_kv_array = [](uint32_t element_type, uint64_t count, auto&& put_element) {
        Bytes b = Bytes().prelude(3).arch("llama").key("llama.attention.head_count_kv", VT::Array);
        b.u32(element_type).u64(count);
        for (uint64_t i = 0; i < count; ++i) put_element(b, i);
        // A key after the array proves the cursor ended where the array did.
        b.u32_pair("llama.block_count", 32);
        return parsed(b);
    };
    // Element type 4 is u32. The values run 0, 1, 2 and repeat, so a list that was shifted or
    // reordered would show; entry 4 is 4 % 3 = 1.
    const auto layers = with_kv_array(4, 32, [](Bytes& b, uint64_t i) { b.u32(i % 3); });
    ASSERT_TRUE(layers.head_count_kv);
    const auto* list = std::get_if<gm::Layers>(&*layers.head_count_kv);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->values.size(), 32u);
    EXPECT_EQ(list->values[4], 1u);
    EXPECT_EQ(layers.block_count, 32u);

    // A list this long is dropped but the header is still good: the reader passes over the
    // elements and goes on to the block count.
    const auto too_many = with_kv_array(4, 5000, [](Bytes& b, uint64_t) { b.u32(8); });
    EXPECT_EQ(too_many.head_count_kv, std::nullopt);
    EXPECT_EQ(too_many.block_count, 32u);
    const auto floats = with_kv_array(6, 4, [](Bytes& b, uint64_t) { b.put<float>(8.0f); });
    EXPECT_EQ(floats.head_count_kv, std::nullopt);
    EXPECT_EQ(floats.block_count, 32u);
    // One negative entry discards the whole list. Dropping just that entry would move the later
    // ones to the wrong layers.
    const auto negative =
        with_kv_array(5, 4, [](Bytes& b, uint64_t i) { b.put<int32_t>(i == 1 ? -1 : 8); });
    EXPECT_EQ(negative.head_count_kv, std::nullopt);
    EXPECT_EQ(negative.block_count, 32u);
    // Signed 64-bit elements are fine as long as none is negative; they end up in the same list
    // type as unsigned ones.
    const auto signed_ok = with_kv_array(11, 2, [](Bytes& b, uint64_t) { b.put<int64_t>(4); });
    EXPECT_EQ(signed_ok.head_count_kv, gm::PerLayer(gm::Layers{{4, 4}}));

    const auto scalar =
        parsed(Bytes().prelude(2).arch("llama").u32_pair("llama.attention.head_count", 8));
    EXPECT_EQ(scalar.head_count, gm::PerLayer(gm::Scalar{8}));
}

// --- The KV cache figure ---

gm::GgufMetadata shape(uint64_t layers, gm::PerLayer kv_heads, uint64_t k, uint64_t v) {
    // Holds just enough for the figure. There is no embedding length and no plain head count, so
    // the figure must come from the arguments and cannot fall back on anything else.
    gm::GgufMetadata m;
    m.architecture = "llama";
    m.block_count = layers;
    m.head_count_kv = std::move(kv_heads);
    m.key_length = k;
    m.value_length = v;
    return m;
}

TEST(GgufKvBytes, CountsFullAttentionLayersOnly) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Layers times heads times key plus value length, at 2 bytes an element: 32 * 8 * 256 * 2 =
    // 131072.
    EXPECT_EQ(shape(32, gm::Scalar{8}, 128, 128).kv_bytes_per_token(), 131'072u);

    auto every_fourth = shape(48, gm::Scalar{8}, 128, 128);
    // One layer in four keeps a full cache, so 48 layers count as 12.
    every_fourth.full_attention_interval = 4;
    EXPECT_EQ(every_fourth.kv_bytes_per_token(), 12u * 8u * 256u * 2u);

    // Layers with no KV heads add nothing; entry i belongs to layer i.
    EXPECT_EQ(shape(4, gm::Layers{{8, 0, 8, 0}}, 64, 64).kv_bytes_per_token(), 2u * 8u * 128u * 2u);
    auto listed_interval = shape(4, gm::Layers{{1, 2, 3, 4}}, 1, 1);
    listed_interval.full_attention_interval = 2;
    // With an interval of 2 the last layer of each pair is the full one, so the entries 2 and 4
    // count and 1 and 3 do not: 6 * 2 * 2 = 24.
    EXPECT_EQ(listed_interval.kv_bytes_per_token(), (2u + 4u) * 2u * 2u);
    // Three entries for four layers leave one layer unknown, so there is no figure instead of one
    // that is too low. In the next line the sum is zero, which is likewise reported as no figure.
    EXPECT_EQ(shape(4, gm::Layers{{8, 8, 8}}, 64, 64).kv_bytes_per_token(), std::nullopt);
    EXPECT_EQ(shape(4, gm::Layers{{0, 0, 0, 0}}, 64, 64).kv_bytes_per_token(), std::nullopt);

    // Without key and value lengths: the width over the first non-zero head count.
    gm::GgufMetadata derived;
    derived.architecture = "llama";
    derived.block_count = 2;
    derived.embedding_length = 4096;
    derived.head_count = gm::Layers{{0, 32}};
    derived.head_count_kv = gm::Scalar{8};
    // 4096 / 32 gives 128 for both the key and the value length. The leading zero in the list has
    // to be passed over, since dividing by it is impossible.
    EXPECT_EQ(derived.kv_bytes_per_token(), 2u * 8u * (128u + 128u) * 2u);
    derived.head_count = gm::Layers{{0, 0}};
    EXPECT_EQ(derived.kv_bytes_per_token(), std::nullopt);
    derived.head_count = gm::Scalar{32};
    derived.head_count_kv.reset();  // falls back to the head count
    // Without KV heads all 32 heads count, which is four times the figure above.
    EXPECT_EQ(derived.kv_bytes_per_token(), 2u * 32u * 256u * 2u);
    derived.embedding_length.reset();
    EXPECT_EQ(derived.kv_bytes_per_token(), std::nullopt);

    EXPECT_EQ(shape(0, gm::Scalar{8}, 128, 128).kv_bytes_per_token(), std::nullopt);
    auto no_heads = shape(32, gm::Scalar{8}, 128, 128);
    no_heads.head_count_kv.reset();
    EXPECT_EQ(no_heads.kv_bytes_per_token(), std::nullopt);
    // An interval of zero would mean a division by zero, so it gives no figure.
    auto zero_interval = shape(32, gm::Scalar{8}, 128, 128);
    zero_interval.full_attention_interval = 0;
    EXPECT_EQ(zero_interval.kv_bytes_per_token(), std::nullopt);
    // The sum itself, 2^63, still fits in 64 bits, but doubling it for the 2 bytes an element does
    // not. An overflow must yield no figure, never a small wrapped one.
    auto too_wide = shape(2, gm::Scalar{1}, 1ull << 62, 1ull << 62);
    EXPECT_EQ(too_wide.kv_bytes_per_token(), std::nullopt);  // K + V reaches 2^63
    EXPECT_EQ(shape(max, gm::Scalar{8}, 128, 128).kv_bytes_per_token(), std::nullopt);
    // A huge block count is worked out, not walked.
    EXPECT_EQ(shape(1ull << 40, gm::Scalar{1}, 1, 1).kv_bytes_per_token(), (1ull << 40) * 4u);
    // 2^40 layers with one full layer in every 2^39 leave 2, each costing 1 * (1 + 1) * 2 = 4
    // bytes.
    auto sparse = shape(1ull << 40, gm::Scalar{1}, 1, 1);
    sparse.full_attention_interval = 1ull << 39;
    EXPECT_EQ(sparse.kv_bytes_per_token(), 2u * 4u);
}

// --- The classification ---

TEST(GgufClassify, KindsReasonsAndPrefixes) {
    using Kind = gm::ModelClass::Kind;
    // Also the answer for a pooling number that is present but not accepted: the table takes 1, 2
    // and 3 as mean, cls and last, and refuses 0 and 4.
    const std::string pooling_reason =
        "the pooling strategy is missing or not mean/cls/last \xE2\x80\x94 Tavvel can't guarantee "
        "correct search vectors for this model";
    const std::string dims_reason = "the GGUF header does not declare an embedding dimensionality";
    struct Case {
        const char* name;
        std::string arch;
        std::optional<std::string> model_name;
        std::optional<uint32_t> pooling;
        std::optional<uint64_t> embd;
        std::string hint;
        Kind kind;
        // Means the reason for EmbeddingUnusable and the pooling name for Embedding. For Chat and
        // Unknown it is not compared.
        std::string reason_or_pooling;
        std::optional<std::string> query_prefix;
        // Separate from the prefix itself, because a model can be known to need none: the bge case
        // has no query prefix yet counts as known, while the "last" case is simply not recognised.
        bool prefixes_known = false;
    };
    // Several cases pin down an order. A pooling type turns a chat architecture into an embedding
    // model, and a missing width is reported ahead of missing pooling, as "bert without width"
    // lacks both. The hint and the model name are matched in any letter case.
    const Case cases[] = {
        {"chat in any case", "Qwen3", std::nullopt, std::nullopt, 4096, "", Kind::Chat, ""},
        // The catalogue's own families are never refused as neither chat nor embedding.
        {"gpt-oss", "gpt-oss", "gpt-oss-20b", std::nullopt, 2880, "", Kind::Chat, ""},
        {"qwen35", "qwen35", "Qwen3.5-9B", std::nullopt, 4096, "", Kind::Chat, ""},
        {"chat with pooling", "llama", std::nullopt, 1, 4096, "", Kind::Embedding, "mean"},
        {"bert without pooling", "bert", std::nullopt, std::nullopt, 384, "",
         Kind::EmbeddingUnusable, pooling_reason},
        {"bert without width", "bert", std::nullopt, std::nullopt, std::nullopt, "",
         Kind::EmbeddingUnusable, dims_reason},
        {"width zero", "bert", std::nullopt, 1, 0, "", Kind::EmbeddingUnusable, dims_reason},
        {"width past 32 bits", "bert", std::nullopt, 1, 1ull << 32, "", Kind::EmbeddingUnusable,
         dims_reason},
        {"nomic", "nomic-bert", std::nullopt, 1, 768, "", Kind::Embedding, "mean",
         "search_query: ", true},
        {"unlisted named embed", "t5enc", "My-EMBED-model", std::nullopt, 256, "",
         Kind::EmbeddingUnusable, pooling_reason},
        {"unlisted", "mamba", "plain", std::nullopt, 256, "", Kind::Unknown, ""},
        {"pooling 4", "bert", std::nullopt, 4, 384, "", Kind::EmbeddingUnusable, pooling_reason},
        {"pooling 0", "bert", std::nullopt, 0, 384, "", Kind::EmbeddingUnusable, pooling_reason},
        {"cls", "xlm-roberta", std::nullopt, 2, 1024, "intfloat/Multilingual-E5-large",
         Kind::Embedding, "cls", "query: ", true},
        {"last", "qwen3", std::nullopt, 3, 1024, "Org/Other", Kind::Embedding, "last", std::nullopt,
         false},
        {"bge by hint", "bert", std::nullopt, 2, 384, "BAAI/bge-small-en", Kind::Embedding, "cls",
         std::nullopt, true},
        {"nomic by name", "bert", "nomic-embed-text", 1, 768, "", Kind::Embedding, "mean",
         "search_query: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gm::GgufMetadata m;
        m.architecture = c.arch;
        m.name = c.model_name;
        m.pooling_type = c.pooling;
        m.embedding_length = c.embd;
        const gm::ModelClass got = gm::classify(m, c.hint);
        EXPECT_STREQ(gm::wire_name(got.kind), gm::wire_name(c.kind));
        if (c.kind == Kind::EmbeddingUnusable) EXPECT_EQ(got.reason, c.reason_or_pooling);
        if (c.kind == Kind::Embedding) {
            ASSERT_TRUE(got.embedding);
            EXPECT_EQ(got.embedding->pooling, c.reason_or_pooling);
            // The table must give a width in each Embedding case, as the optional is dereferenced
            // without a check.
            EXPECT_EQ(got.embedding->dimensions, *c.embd);
            EXPECT_EQ(got.embedding->query_prefix, c.query_prefix);
            EXPECT_EQ(got.embedding->prefixes_known, c.prefixes_known);
            // The two prefixes go together: a query prefix with the wrong document prefix would
            // put questions and texts in different forms. The table lists the query side, and the
            // other side follows from it.
            if (c.query_prefix == std::optional<std::string>("search_query: ")) {
                EXPECT_EQ(got.embedding->document_prefix, "search_document: ");
            }
            if (c.query_prefix == std::optional<std::string>("query: ")) {
                EXPECT_EQ(got.embedding->document_prefix, "passage: ");
            }
        } else {
            EXPECT_FALSE(got.embedding);
        }
    }
}

// --- Local files ---

// A file whose header carries one skipped string of `filler` bytes, then a block count.
void write_header_with_filler(const fs::path& path, uint64_t filler) {
    // The bytes before the filler come to 108 and the pair after it to 33, so the header ends 141
    // bytes past the filler size. That is why the cases near a limit subtract 200: the header then
    // ends 59 bytes below it.
    Bytes b = Bytes().prelude(3).arch("llama").key("general.description", gm::ValueType::String);
    b.u64(filler);
    std::ofstream out(path, std::ios::binary);
    out.write(b.bytes().data(), static_cast<std::streamsize>(b.size()));
    const std::string chunk(1 << 20, 'd');
    // Writes the filler in pieces of 1 MiB, so that a 33 MiB header does not need a buffer of that
    // size. The last piece may be shorter.
    for (uint64_t left = filler; left > 0;) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    // Stands behind the filler so that the block count can be read only by a reader that got past
    // all of it.
    const std::string tail = Bytes().u32_pair("llama.block_count", 9).bytes();
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

TEST(GgufLocalFile, HeadersLongerThanAPrefixAreReadAgainUpTo32MiB) {
    const TempDir tmp("tavvel-gguf-local");
    struct Case {
        uint64_t filler;
        bool reads;
    };
    const Case cases[] = {{1 << 20, true},           // inside the first 2 MiB
                          {3 << 20, true},           // a second read of 4 MiB
                          {20 << 20, true},          // straight to what the parser asked for
                          {(30 << 20) - 200, true},  // the last growth reaches 32 MiB
                          // Growth adds at least 2 MiB to a prefix that held the need exactly,
                          // so a header ending past 30 MiB is refused too.
                          {(32 << 20) - 200, false},
                          {33 << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filler);
        const fs::path path = tmp / ("f" + std::to_string(c.filler) + ".gguf");
        write_header_with_filler(path, c.filler);
        auto m = gm::read_local_metadata(path);
        if (c.reads) {
            ASSERT_TRUE(m) << m.error().full_message();
            EXPECT_EQ(m->block_count, 9u);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(),
                      "GGUF header for " + path.string() + " exceeds 32 MiB without completing");
        }
        // Removed at once, so the folder holds one of these large files at a time.
        fs::remove(path);
    }
}

TEST(GgufLocalFile, CutShortMissingAndNonRegularFiles) {
    const TempDir tmp("tavvel-gguf-bad");
    const fs::path cut = tmp / "cut.gguf";
    write_header_with_filler(cut, 2 << 20);
    // The header declares 2 MiB of text but the file ends at 1 MiB. Growing the prefix cannot help
    // here, so the message must speak of an incomplete file and not of the 32 MiB limit.
    fs::resize_file(cut, 1 << 20);
    auto m = gm::read_local_metadata(cut);
    ASSERT_FALSE(m);
    // Up to the end of the string value: the pairs so far, then the key's length, its 19
    // characters, the type, the value's length and the text. That is 69 + 39 + 2097152 = 2097260.
    // Unlike an array, a string value must be there itself, so no next key is added.
    const uint64_t needed = Bytes().prelude(3).arch("llama").size() + 8 + 19 + 4 + 8 + (2 << 20);
    EXPECT_EQ(m.error().message(), "GGUF header for " + cut.string() + " is incomplete: needs " +
                                       std::to_string(needed) +
                                       " bytes but the file has only 1048576");

    const fs::path bad = tmp / "bad.gguf";
    write_file(bad, "GGML and more");
    m = gm::read_local_metadata(bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "invalid GGUF header for " + bad.string() + ": not a GGUF file (bad magic)");

    const fs::path fifo = tmp / "fifo.gguf";
    // Opening a FIFO for reading normally blocks until somebody writes. A reader that did so would
    // hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to an endless device: the check has to look at what the link leads to, not at the
    // link.
    fs::create_symlink("/dev/zero", tmp / "zero.gguf");
    fs::create_directory(tmp / "dir.gguf");
    struct Case {
        fs::path path;
        const char* cause;
    };
    const Case refused[] = {{fifo, "it is not a regular file"},
                            {tmp / "zero.gguf", "it is not a regular file"},
                            {tmp / "dir.gguf", "it is not a regular file"},
                            {tmp / "missing.gguf", "No such file or directory"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        auto r = gm::read_local_metadata(c.path);
        ASSERT_FALSE(r);
        // The outer message is the same in all four cases; the cause underneath tells them apart,
        // so both levels are checked.
        EXPECT_EQ(r.error().message(), "opening GGUF " + c.path.string());
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
}

// --- The vocabulary files of the llama.cpp release ---

TEST(GgufVocabularies, EveryFileOfTheReleaseReadsAndItsBigEndianTwinIsRefused) {
    const std::vector<fs::path> files = vocab_files();
    // Without this, an empty folder would let the loop run zero times and the test pass having
    // read nothing.
    ASSERT_GE(files.size(), 10u) << "vocabulary files missing in " << vocab_folder()
                                 << ": run scripts/setup";
    const TempDir tmp("tavvel-gguf-vocab");
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        auto meta = gm::read_local_metadata(path);
        ASSERT_TRUE(meta) << meta.error().full_message();
        // The full reader of the tests is the judge of what the header says.
        auto full = gguf::read_file(path);
        ASSERT_TRUE(full) << full.error().full_message();
        EXPECT_EQ(meta->architecture, *full->find("general.architecture")->string());
        ASSERT_NE(full->find("tokenizer.ggml.model"), nullptr);
        EXPECT_EQ(meta->tokenizer_model, *full->find("tokenizer.ggml.model")->string());
        // The name is optional in these files, so it is compared only where the full reader finds
        // one. The architecture and the tokenizer model are required of each file.
        if (const gguf::Value* name = full->find("general.name")) {
            EXPECT_EQ(meta->name, *name->string());
        }

        // Carries the same metadata pairs and no tensors, so the byte order is what the reader
        // must object to. The magic is plain bytes and reads the same either way, which is why the
        // version is the first field to look wrong.
        gguf::Writer twin;
        for (const auto& [key, value] : full->metadata) twin.set(key, value);
        const fs::path be = tmp / path.filename();
        ASSERT_TRUE(twin.write(be, gguf::ByteOrder::big));
        auto refused = gm::read_local_metadata(be);
        ASSERT_FALSE(refused);
        // Version 3 read in the wrong order is 0x03000000.
        EXPECT_EQ(refused.error().message(),
                  "invalid GGUF header for " + be.string() +
                      ": unsupported GGUF version 50331648 (expected 2 or 3)");
        fs::remove(be);
    }
}

}  // namespace
}  // namespace tavvel_test
