#pragma once
// The metadata section of a GGUF model file (versions 2 and 3, little-endian). The model
// library needs a dozen facts from it: architecture, trained context, embedding width,
// attention shape, pooling and a few names. The reader works on a byte prefix of the file and
// says, when the prefix is too short, how many bytes it needs, so the same parser serves a
// local file and a file read by ranges over HTTP. Values it does not keep are skipped without
// being copied; tensor descriptions and data are never read.
//
// parse_header() is pure and takes any byte buffer: it is the entry point for fuzzing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "util/result.hpp"

namespace tavvel_lib::engine::gguf_meta {

// The value type codes as stored in the file.
enum class ValueType : uint32_t {
    Uint8 = 0,
    Int8 = 1,
    Uint16 = 2,
    Int16 = 3,
    Uint32 = 4,
    Int32 = 5,
    Float32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    Uint64 = 10,
    Int64 = 11,
    Float64 = 12,
};

// Bytes one value of a fixed-size type takes; nullopt for strings, arrays and unknown codes.
std::optional<uint64_t> fixed_size(uint32_t type);

// The limits of the format as this reader accepts it, each with its own message.
constexpr uint64_t kMaxKvCount = 1'000'000;
constexpr uint64_t kMaxStringBytes = 268'435'456;  // 256 MiB
constexpr uint64_t kMaxArrayCount = 268'435'456;
constexpr uint64_t kMaxPerLayerEntries = 4096;

// Why a prefix did not parse: it ended before a read (Truncated, with the number of bytes
// from the start of the file that read needed), or the bytes are not a usable header.
struct HeaderError {
    enum class Kind { Truncated, Invalid };
    Kind kind = Kind::Invalid;
    uint64_t needed = 0;  // Truncated only
    std::string message;  // Invalid only

    bool truncated() const { return kind == Kind::Truncated; }
    // "needs {n} bytes" or the message, for logs and test output.
    std::string describe() const;
};

template <class T>
class [[nodiscard]] Parsed : public tl::expected<T, HeaderError> {
  public:
    using Base = tl::expected<T, HeaderError>;
    using Base::Base;
    Parsed() = default;
    Parsed(const Base& other) : Base(other) {}
    Parsed(Base&& other) : Base(std::move(other)) {}
};
using ParseStatus = Parsed<void>;

tl::unexpected<HeaderError> truncated(uint64_t needed);
tl::unexpected<HeaderError> invalid(std::string message);

// The prefix being read and the read position (from the start of the file). A read first
// checks that position plus width fits in the prefix; if not it fails with Truncated
// (position plus width) and the position does not move.
class Cursor {
  public:
    explicit Cursor(std::string_view prefix) : bytes_(prefix) {}

    uint64_t position() const { return pos_; }
    uint64_t prefix_size() const { return bytes_.size(); }

    Parsed<uint8_t> u8();
    Parsed<int8_t> i8();
    Parsed<uint16_t> u16();
    Parsed<int16_t> i16();
    Parsed<uint32_t> u32();
    Parsed<int32_t> i32();
    Parsed<uint64_t> u64();
    Parsed<int64_t> i64();
    Parsed<float> f32();
    Parsed<double> f64();

    // A 64-bit byte length, then that many bytes, decoded as UTF-8 with every invalid
    // sequence replaced by U+FFFD. A length above kMaxStringBytes is Invalid.
    Parsed<std::string> gguf_string();
    // The same checks, without copying the bytes.
    ParseStatus skip_gguf_string();

    // Moves the position `n` bytes on without looking at them or at the prefix's end; the
    // next read reports Truncated when the position is past it. "offset overflow" when the
    // position would pass 2^64.
    ParseStatus advance(uint64_t n);

  private:
    template <class T>
    Parsed<T> scalar();
    ParseStatus need(uint64_t width) const;

    std::string_view bytes_;
    uint64_t pos_ = 0;
};

// One value as read. Only the per-layer head counts keep an array (UintArray).
struct Unsigned {
    uint64_t value = 0;
};
struct Signed {
    int64_t value = 0;
};
struct Text {
    std::string value;
};
struct UintArray {
    std::vector<uint64_t> values;
};
struct Other {};
using GVal = std::variant<Unsigned, Signed, Text, UintArray, Other>;

// A head count: one value for every layer, or one entry per layer.
struct Scalar {
    uint64_t value = 0;
    bool operator==(const Scalar&) const = default;
};
struct Layers {
    std::vector<uint64_t> values;
    bool operator==(const Layers&) const = default;
};
using PerLayer = std::variant<Scalar, Layers>;

struct GgufMetadata {
    std::string architecture;  // never empty in a parsed header
    std::optional<std::string> name;
    std::optional<uint32_t> file_type;
    std::optional<std::string> tokenizer_model;
    std::optional<uint64_t> context_length;
    std::optional<uint64_t> embedding_length;
    std::optional<uint32_t> pooling_type;
    std::optional<uint64_t> block_count;
    std::optional<PerLayer> head_count;
    std::optional<PerLayer> head_count_kv;
    std::optional<uint64_t> key_length;
    std::optional<uint64_t> value_length;
    std::optional<uint64_t> full_attention_interval;

    // Bytes of KV cache per token of context (2 bytes per cached element, full-attention
    // layers only); nullopt when the header does not tell or the figure overflows.
    std::optional<uint64_t> kv_bytes_per_token() const;
};

struct EmbeddingParams {
    std::string pooling;  // "mean", "cls" or "last"
    uint32_t dimensions = 0;
    std::optional<std::string> query_prefix;
    std::optional<std::string> document_prefix;
    bool prefixes_known = false;  // the family is recognised: absent prefixes mean "none"
};

struct ModelClass {
    enum class Kind { Chat, Embedding, EmbeddingUnusable, Unknown };
    Kind kind = Kind::Unknown;
    std::optional<EmbeddingParams> embedding;  // Embedding only
    std::string reason;                        // EmbeddingUnusable only
};
// "chat", "embedding", "embedding_unusable", "unknown".
const char* wire_name(ModelClass::Kind kind);

// --- The parse, from the outside in ---

// Parses the metadata of a GGUF prefix (any length, possibly the whole file).
Parsed<GgufMetadata> parse_header(std::string_view prefix);

// Reads the header of a local file from growing prefixes (2 MiB, then larger, at most
// 32 MiB). Only regular files are read. Blocking file I/O.
Result<GgufMetadata> read_local_metadata(const std::filesystem::path& path);

// The kind of model a header describes; `hint` is the hub repository id of the file.
ModelClass classify(const GgufMetadata& meta, std::string_view hint);

// --- The steps, for readers that want more of the file than the model library does ---

// Magic, version (2 or 3), tensor count and metadata count (at most kMaxKvCount).
struct Prelude {
    uint32_t version = 0;
    uint64_t tensor_count = 0;
    uint64_t kv_count = 0;
};
Parsed<Prelude> read_prelude(Cursor& in);

// Reads `count` key/value pairs: each key and value type, then hands the cursor, placed at
// the value, to `on_pair`, which must consume the value (read or skip it).
using PairHandler =
    std::function<ParseStatus(const std::string& key, uint32_t type, Cursor& at_value)>;
ParseStatus read_pairs(Cursor& in, uint64_t count, const PairHandler& on_pair);

// One value of `type`: integers as Unsigned or Signed, floats, bools and arrays consumed
// and given as Other, strings as Text. "unknown value type {type}" past 12.
Parsed<GVal> read_value(Cursor& in, uint32_t type);
// The same consumption and checks, keeping nothing.
ParseStatus skip_value(Cursor& in, uint32_t type);
// An array's element type and count, then its body.
ParseStatus skip_array(Cursor& in);
ParseStatus skip_array_body(Cursor& in, uint32_t element_type, uint64_t count);
// A per-layer head-count array: UintArray, or Other for a non-integer, over-long or negative
// array (whose bytes are consumed all the same).
Parsed<GVal> read_uint_array(Cursor& in);
bool is_per_layer_key(std::string_view key);
std::optional<PerLayer> as_per_layer(const GVal& value);

}  // namespace tavvel_lib::engine::gguf_meta
