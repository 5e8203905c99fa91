/*
 * Reads the metadata at the head of a GGUF model file and works out the model's kind, embedding
 * settings and cache cost from it. read_local_metadata loads a prefix of the file and parse_header
 * walks it with one Cursor; a Truncated error leads to a longer prefix and a fresh parse, an
 * Invalid one ends the attempt. Each value must be consumed to its exact end, wanted or not,
 * because the next key starts there. Collected gathers candidates during the walk, and finish()
 * chooses among them once the architecture is known. kv_bytes_per_token and classify then work on
 * the finished metadata alone.
 */
#include "engine/gguf_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/text.hpp"

// Cursor::scalar consumes sizeof(T) bytes while fixed_size names 4 and 8 for the two float types;
// if they differed, reading and skipping would leave the cursor in different places.
static_assert(sizeof(float) == 4 && sizeof(double) == 8);

// Like TRY, for the header reader's own error type.
#define GGUF_TRY(...)                                                                            \
    ({                                                                                           \
        auto&& TAVVEL_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                       \
        if (!TAVVEL_TRY_NAME_(__LINE__))                                                         \
            return ::tl::unexpected<HeaderError>(std::move(TAVVEL_TRY_NAME_(__LINE__)).error()); \
        ::tavvel_lib::detail::try_take(                                                          \
            std::forward<decltype(TAVVEL_TRY_NAME_(__LINE__))>(TAVVEL_TRY_NAME_(__LINE__)));     \
    })

namespace tavvel_lib::engine::gguf_meta {
namespace {

using util::ascii_lower;

// GGUF numbers the integers of 8 to 32 bits 0 to 5, which the first comparison covers; the 64-bit
// ones come after the array type and have to be named.
bool is_integer_type(uint32_t type) {
    return type <= static_cast<uint32_t>(ValueType::Int32) ||
           type == static_cast<uint32_t>(ValueType::Uint64) ||
           type == static_cast<uint32_t>(ValueType::Int64);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// A non-negative integer value, or nothing.
std::optional<uint64_t> non_negative(const GVal& v) {
    // Unsigned 32 and signed 32 both give 32, so a writer's choice of integer type does not
    // matter; -1, text, arrays and Other give nothing.
    if (const auto* u = std::get_if<Unsigned>(&v)) return u->value;
    if (const auto* s = std::get_if<Signed>(&v); s && s->value >= 0) {
        return static_cast<uint64_t>(s->value);
    }
    return std::nullopt;
}

// Reads (keep = true) or skips one value; the two share every check.
Parsed<GVal> consume_value(Cursor& in, uint32_t type, bool keep) {
    // The switch has no default, so a type number outside the enum falls through to the error at
    // the end. `keep` matters only for strings, since the other types are handled alike in both
    // modes.
    switch (static_cast<ValueType>(type)) {
        case ValueType::Uint8:
            return GVal(Unsigned{GGUF_TRY(in.u8())});
        case ValueType::Int8:
            return GVal(Signed{GGUF_TRY(in.i8())});
        case ValueType::Uint16:
            return GVal(Unsigned{GGUF_TRY(in.u16())});
        case ValueType::Int16:
            return GVal(Signed{GGUF_TRY(in.i16())});
        case ValueType::Uint32:
            return GVal(Unsigned{GGUF_TRY(in.u32())});
        case ValueType::Int32:
            return GVal(Signed{GGUF_TRY(in.i32())});
        case ValueType::Uint64:
            return GVal(Unsigned{GGUF_TRY(in.u64())});
        case ValueType::Int64:
            return GVal(Signed{GGUF_TRY(in.i64())});
        case ValueType::Float32:
            // Floats and booleans are read only to move the cursor past them; no key wanted here
            // uses their value.
            GGUF_TRY(in.f32());
            return GVal(Other{});
        case ValueType::Float64:
            GGUF_TRY(in.f64());
            return GVal(Other{});
        case ValueType::Bool:
            GGUF_TRY(in.u8());
            return GVal(Other{});
        case ValueType::String:
            if (!keep) {
                GGUF_TRY(in.skip_gguf_string());
                return GVal(Other{});
            }
            return GVal(Text{GGUF_TRY(in.gguf_string())});
        case ValueType::Array:
            // Arrays are not kept on this path even when `keep` is true; read_uint_array is the
            // way to get their contents.
            GGUF_TRY(skip_array(in));
            return GVal(Other{});
    }
    // An unknown type has an unknown length, so the next key could not be found and the whole
    // header has to be given up.
    return invalid(fmt::format("unknown value type {}", type));
}

// The body of an array whose elements are not arrays.
ParseStatus skip_flat_body(Cursor& in, uint32_t type, uint64_t count) {
    // One jump covers the whole body: 1000 elements of type Uint32 move the cursor 4000 bytes
    // without looking at them.
    if (auto size = fixed_size(type)) {
        // count <= 2^28 and size <= 8: the product fits.
        return in.advance(count * *size);
    }
    if (type == static_cast<uint32_t>(ValueType::String)) {
        for (uint64_t i = 0; i < count; ++i) {
            // Strings differ in length, so they are walked one at a time. This read fails at the
            // end of the prefix, which stops a large count from looping on over bytes that are not
            // there.
            const uint64_t length = GGUF_TRY(in.u64());
            if (length > kMaxStringBytes) return invalid("array string too large");
            GGUF_TRY(in.advance(length));
        }
        return {};
    }
    return invalid(fmt::format("unknown array element type {}", type));
}

// The architecture rule: the candidate under "{arch}.{suffix}", else the only candidate.
template <class T>
std::optional<T> resolve_arch_scoped(const std::vector<std::pair<std::string, T>>& candidates,
                                     std::string_view architecture, std::string_view suffix) {
    // For architecture "llama" and suffix "context_length" the key "llama.context_length" wins
    // wherever it stands, and the first one counts if it is repeated.
    const std::string scoped = fmt::format("{}.{}", architecture, suffix);
    for (const auto& [key, value] : candidates) {
        if (key == scoped) return value;
    }
    // A lone candidate under another prefix is accepted; with two or more and no exact match the
    // choice would be a guess, so the field stays empty.
    if (candidates.size() == 1) return candidates.front().second;
    return std::nullopt;
}

// The keys matched by their ending, in the order of their fields.
enum Suffix {
    kContextLength,
    kEmbeddingLength,
    kPoolingType,
    kBlockCount,
    kHeadCount,
    kHeadCountKv,
    kKeyLength,
    kValueLength,
    kFullAttentionInterval,
    // Serves both as the size of the arrays indexed by Suffix and as the answer for a key that
    // matches none.
    kSuffixCount,
};
// The order must follow the enum: kHeadCount is 4, and entry 4 is "attention.head_count". A new
// suffix needs a place in both.
constexpr std::array<std::string_view, kSuffixCount> kSuffixes = {
    "context_length",       "embedding_length",       "pooling_type",
    "block_count",          "attention.head_count",   "attention.head_count_kv",
    "attention.key_length", "attention.value_length", "full_attention_interval",
};

// The suffix a key ends with, dot included; kSuffixCount for none.
Suffix suffix_of(std::string_view key) {
    // "llama.context_length" matches, but "context_length" alone and "llama.max_context_length" do
    // not, because a dot must stand before the suffix. No entry ends with a dot and another entry,
    // so at most one can match.
    for (int i = 0; i < kSuffixCount; ++i) {
        const std::string_view s = kSuffixes[i];
        if (key.size() > s.size() && ends_with(key, s) && key[key.size() - s.size() - 1] == '.') {
            return static_cast<Suffix>(i);
        }
    }
    return kSuffixCount;
}

constexpr std::string_view kArchitectureKey = "general.architecture";
constexpr std::string_view kNameKey = "general.name";
constexpr std::string_view kFileTypeKey = "general.file_type";
constexpr std::string_view kTokenizerModelKey = "tokenizer.ggml.model";

// What the pairs leave behind before the architecture rule picks among candidates.
struct Collected {
    std::optional<std::string> architecture;
    std::optional<std::string> name;
    std::optional<uint32_t> file_type;
    std::optional<std::string> tokenizer_model;
    // Candidates keep their full key because general.architecture may come after them in the file,
    // and only then can the scoped one be told from the rest.
    std::array<std::vector<std::pair<std::string, uint64_t>>, kSuffixCount> numbers;
    std::array<std::vector<std::pair<std::string, PerLayer>>, 2> heads;  // head_count, _kv

    // On success exactly one value has been consumed from `in`, whatever the key; read_pairs reads
    // the next key from where this leaves the cursor.
    ParseStatus take(const std::string& key, uint32_t type, Cursor& in) {
        const bool exact = key == kArchitectureKey || key == kNameKey || key == kFileTypeKey ||
                           key == kTokenizerModelKey;
        const Suffix suffix = exact ? kSuffixCount : suffix_of(key);
        if (!exact && suffix == kSuffixCount) return skip_value(in, type);

        // Only the two head counts may be lists. An array under another key comes back from
        // read_value as Other and is dropped further down.
        const GVal value = type == static_cast<uint32_t>(ValueType::Array) && is_per_layer_key(key)
                               ? GGUF_TRY(read_uint_array(in))
                               : GGUF_TRY(read_value(in, type));
        if (exact) {
            // A repeated key overwrites the earlier text, while a value that is not a string
            // leaves the field as it was.
            const auto* text = std::get_if<Text>(&value);
            if (key == kFileTypeKey) {
                if (const auto* u = std::get_if<Unsigned>(&value)) {
                    // A number over 32 bits clears the field; plain narrowing would turn 2^32 into
                    // file type 0.
                    file_type = u->value <= std::numeric_limits<uint32_t>::max()
                                    ? std::optional<uint32_t>(static_cast<uint32_t>(u->value))
                                    : std::nullopt;
                }
            } else if (text && key == kArchitectureKey) {
                architecture = text->value;
            } else if (text && key == kNameKey) {
                name = text->value;
            } else if (text) {
                tokenizer_model = text->value;
            }
            return {};
        }
        if (suffix == kHeadCount || suffix == kHeadCountKv) {
            if (auto per_layer = as_per_layer(value)) {
                heads[suffix == kHeadCount ? 0 : 1].emplace_back(key, std::move(*per_layer));
            }
        } else if (auto n = non_negative(value)) {
            numbers[suffix].emplace_back(key, *n);
        }
        return {};
    }

    Parsed<GgufMetadata> finish() {
        // An empty architecture is refused as well, since the scoped lookups below would then
        // search for keys such as ".context_length".
        if (!architecture || architecture->empty()) {
            return invalid("GGUF header has no general.architecture");
        }
        GgufMetadata m;
        // Set before the lookups, which build their keys from it.
        m.architecture = *architecture;
        m.name = std::move(name);
        m.file_type = file_type;
        m.tokenizer_model = std::move(tokenizer_model);
        auto number = [&](Suffix s) {
            return resolve_arch_scoped(numbers[s], m.architecture, kSuffixes[s]);
        };
        m.context_length = number(kContextLength);
        m.embedding_length = number(kEmbeddingLength);
        // A value over 32 bits is treated as absent. Narrowed instead, 2^32 + 1 would become 1 and
        // pass for a valid pooling type.
        if (auto pooling = number(kPoolingType);
            pooling && *pooling <= std::numeric_limits<uint32_t>::max()) {
            m.pooling_type = static_cast<uint32_t>(*pooling);
        }
        m.block_count = number(kBlockCount);
        m.head_count = resolve_arch_scoped(heads[0], m.architecture, kSuffixes[kHeadCount]);
        m.head_count_kv = resolve_arch_scoped(heads[1], m.architecture, kSuffixes[kHeadCountKv]);
        m.key_length = number(kKeyLength);
        m.value_length = number(kValueLength);
        m.full_attention_interval = number(kFullAttentionInterval);
        return m;
    }
};

// Checked arithmetic for the cache figure.
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// The first non-zero head count among layers 0 to layers - 1.
std::optional<uint64_t> first_nonzero_heads(const PerLayer& heads, uint64_t layers) {
    // A scalar stands for every layer, so `layers` plays no part in this case.
    if (const auto* s = std::get_if<Scalar>(&heads)) {
        return s->value != 0 ? std::optional<uint64_t>(s->value) : std::nullopt;
    }
    const auto& values = std::get<Layers>(heads).values;
    // Leading layers without heads are passed over: {0, 0, 8} gives 8 for three layers and nothing
    // for two.
    for (uint64_t i = 0; i < layers && i < values.size(); ++i) {
        if (values[i] != 0) return values[i];
    }
    return std::nullopt;
}

// File names need not be UTF-8, so they are converted before they go into a message.
std::string path_text(const std::filesystem::path& path) { return util::lossy_utf8(path.string()); }

// The first `limit` bytes of a regular file (fewer when it is shorter).
Result<std::string> read_prefix(const std::filesystem::path& path, uint64_t limit) {
    // O_NONBLOCK so that a FIFO in the model's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return fail(fmt::format("opening GGUF {}", path_text(path)),
                    Error::from_errno(errno, std::strerror(errno)));
    }
    // Closes the descriptor on every return below, including the error paths.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(fmt::format("opening GGUF {}", path_text(path)),
                    Error::from_errno(errno, std::strerror(errno)));
    }
    // The test is made on the open descriptor, so what is checked is the same file that is read,
    // even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) {
        return fail(fmt::format("opening GGUF {}", path_text(path)),
                    Error("it is not a regular file"));
    }
    std::string bytes(limit, '\0');
    uint64_t got = 0;
    // read() may give fewer bytes than asked for, so the loop goes on until the limit or the end
    // of the file.
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return fail(fmt::format("reading GGUF header from {}", path_text(path)),
                        Error::from_errno(errno, std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    // A result shorter than `limit` is how read_local_metadata learns that the file has ended.
    bytes.resize(got);
    return bytes;
}

}  // namespace

// Gives nothing both for types of varying length and for unknown numbers; skip_flat_body tests for
// String afterwards to tell them apart.
std::optional<uint64_t> fixed_size(uint32_t type) {
    switch (static_cast<ValueType>(type)) {
        case ValueType::Uint8:
        case ValueType::Int8:
        case ValueType::Bool:
            return 1;
        case ValueType::Uint16:
        case ValueType::Int16:
            return 2;
        case ValueType::Uint32:
        case ValueType::Int32:
        case ValueType::Float32:
            return 4;
        case ValueType::Uint64:
        case ValueType::Int64:
        case ValueType::Float64:
            return 8;
        case ValueType::String:
        case ValueType::Array:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string HeaderError::describe() const {
    return truncated() ? fmt::format("needs {} bytes", needed) : message;
}

// `needed` is the total length the prefix must have, counted from its start, and not the number of
// bytes missing.
tl::unexpected<HeaderError> truncated(uint64_t needed) {
    return tl::unexpected<HeaderError>(HeaderError{HeaderError::Kind::Truncated, needed, {}});
}

tl::unexpected<HeaderError> invalid(std::string message) {
    return tl::unexpected<HeaderError>(
        HeaderError{HeaderError::Kind::Invalid, 0, std::move(message)});
}

// With 104 bytes and the cursor at 100, a width of 8 reports 108 as needed. An end that overflows
// 64 bits is Invalid instead, because no longer prefix could help.
ParseStatus Cursor::need(uint64_t width) const {
    uint64_t end = 0;
    if (__builtin_add_overflow(pos_, width, &end)) return invalid("offset overflow");
    if (end > bytes_.size()) return truncated(end);
    return {};
}

template <class T>
Parsed<T> Cursor::scalar() {
    // The room is checked before anything moves, so a failed read leaves the cursor where it was.
    GGUF_TRY(need(sizeof(T)));
    // Little-endian on disk; assembled byte by byte so the host's order does not matter.
    std::make_unsigned_t<std::conditional_t<
        std::is_floating_point_v<T>, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>
        raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The bytes 02 01 read as uint16_t give 0x02 | 0x01 << 8 = 258. The cast to uint8_t comes
        // first because char may be signed, and a byte such as 0x80 would otherwise spread its
        // sign into the higher bits.
        raw |= static_cast<decltype(raw)>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += sizeof(T);
    T out;
    // Copies the bits as they are, which gives signed and floating-point types their stored value;
    // an ordinary conversion to float would change it.
    std::memcpy(&out, &raw, sizeof(T));
    return out;
}

Parsed<uint8_t> Cursor::u8() { return scalar<uint8_t>(); }
Parsed<int8_t> Cursor::i8() { return scalar<int8_t>(); }
Parsed<uint16_t> Cursor::u16() { return scalar<uint16_t>(); }
Parsed<int16_t> Cursor::i16() { return scalar<int16_t>(); }
Parsed<uint32_t> Cursor::u32() { return scalar<uint32_t>(); }
Parsed<int32_t> Cursor::i32() { return scalar<int32_t>(); }
Parsed<uint64_t> Cursor::u64() { return scalar<uint64_t>(); }
Parsed<int64_t> Cursor::i64() { return scalar<int64_t>(); }
Parsed<float> Cursor::f32() { return scalar<float>(); }
Parsed<double> Cursor::f64() { return scalar<double>(); }

// Whole or nothing: when the length is too large or the text is cut short, the cursor goes back to
// before the length field.
Parsed<std::string> Cursor::gguf_string() {
    const uint64_t start = pos_;
    const uint64_t length = GGUF_TRY(u64());
    // Checked before the room, so an absurd length is reported as Invalid rather than as a request
    // for a longer prefix.
    if (length > kMaxStringBytes) {
        pos_ = start;
        return invalid(fmt::format("string length {} too large", length));
    }
    if (auto room = need(length); !room) {
        pos_ = start;
        return tl::unexpected<HeaderError>(room.error());
    }
    std::string out = util::lossy_utf8(bytes_.substr(pos_, length));
    // Moves by the length on disk, since the converted text may have a different size.
    pos_ += length;
    return out;
}

// Makes the same checks and moves as gguf_string without building the text; the two must stay in
// step so that a key is found at the same place either way.
ParseStatus Cursor::skip_gguf_string() {
    const uint64_t start = pos_;
    const uint64_t length = GGUF_TRY(u64());
    if (length > kMaxStringBytes) {
        pos_ = start;
        return invalid(fmt::format("string length {} too large", length));
    }
    if (auto room = need(length); !room) {
        pos_ = start;
        return room;
    }
    pos_ += length;
    return {};
}

// May leave the cursor beyond the end of the prefix. That is not an error here; the next read
// reports Truncated with the full length needed, so one longer prefix can cover a large skipped
// array.
ParseStatus Cursor::advance(uint64_t n) {
    uint64_t end = 0;
    if (__builtin_add_overflow(pos_, n, &end)) return invalid("offset overflow");
    pos_ = end;
    return {};
}

Parsed<GVal> read_value(Cursor& in, uint32_t type) { return consume_value(in, type, true); }

ParseStatus skip_value(Cursor& in, uint32_t type) {
    GGUF_TRY(consume_value(in, type, false));
    return {};
}

ParseStatus skip_array(Cursor& in) {
    const uint32_t element_type = GGUF_TRY(in.u32());
    const uint64_t count = GGUF_TRY(in.u64());
    return skip_array_body(in, element_type, count);
}

// Starts after the element type and count, so that read_uint_array can hand over an array whose
// head it has already read.
ParseStatus skip_array_body(Cursor& in, uint32_t element_type, uint64_t count) {
    if (count > kMaxArrayCount) return invalid(fmt::format("array length {} too large", count));
    if (element_type != static_cast<uint32_t>(ValueType::Array)) {
        return skip_flat_body(in, element_type, count);
    }
    // Arrays of arrays nest to any depth: the open levels and the arrays left in each are
    // kept here rather than on the call stack, and every level costs 12 bytes of input.
    std::vector<uint64_t> left{count};
    // For an array holding two arrays `left` starts as {2}. Reading the first inner head makes it
    // {1}, and if that one holds three arrays itself, {1, 3}; a level that reaches 0 is popped.
    // Each turn either pops a level or consumes a 12-byte head, so the work is bounded by the
    // input.
    while (!left.empty()) {
        if (left.back() == 0) {
            left.pop_back();
            continue;
        }
        // Counted off before the push below, after which back() is the new level and no longer
        // this one.
        --left.back();
        const uint32_t type = GGUF_TRY(in.u32());
        const uint64_t n = GGUF_TRY(in.u64());
        if (n > kMaxArrayCount) return invalid(fmt::format("array length {} too large", n));
        if (type == static_cast<uint32_t>(ValueType::Array)) {
            left.push_back(n);
        } else {
            GGUF_TRY(skip_flat_body(in, type, n));
        }
    }
    return {};
}

Parsed<GVal> read_uint_array(Cursor& in) {
    const uint32_t element_type = GGUF_TRY(in.u32());
    const uint64_t count = GGUF_TRY(in.u64());
    // The count is tested before reserve(), so a header cannot ask for a huge allocation. The
    // array is still skipped in full and the parse goes on without it.
    if (!is_integer_type(element_type) || count > kMaxPerLayerEntries) {
        GGUF_TRY(skip_array_body(in, element_type, count));
        return GVal(Other{});
    }
    UintArray out;
    out.values.reserve(count);
    bool negative = false;
    for (uint64_t i = 0; i < count; ++i) {
        const GVal v = GGUF_TRY(read_value(in, element_type));
        if (auto n = non_negative(v)) {
            out.values.push_back(*n);
        } else {
            negative = true;  // the rest is still read, so the cursor ends after the array
        }
    }
    // One negative entry rejects the whole list, because leaving it out would shift the later
    // layers to wrong positions.
    if (negative) return GVal(Other{});
    return GVal(std::move(out));
}

// Must cover the same keys as kHeadCount and kHeadCountKv; a head count missing here would lose
// its per-layer list.
bool is_per_layer_key(std::string_view key) {
    return ends_with(key, ".attention.head_count") || ends_with(key, ".attention.head_count_kv");
}

std::optional<PerLayer> as_per_layer(const GVal& value) {
    if (auto n = non_negative(value)) return PerLayer(Scalar{*n});
    if (const auto* a = std::get_if<UintArray>(&value)) return PerLayer(Layers{a->values});
    return std::nullopt;
}

Parsed<Prelude> read_prelude(Cursor& in) {
    const uint32_t magic = GGUF_TRY(in.u32());
    if (magic != 0x46554747u) return invalid("not a GGUF file (bad magic)");  // "GGUF"
    Prelude p;
    p.version = GGUF_TRY(in.u32());
    // Version 1 stored its counts in 32 bits, so the 64-bit reads below would misread it.
    if (p.version != 2 && p.version != 3) {
        return invalid(fmt::format("unsupported GGUF version {} (expected 2 or 3)", p.version));
    }
    p.tensor_count = GGUF_TRY(in.u64());
    p.kv_count = GGUF_TRY(in.u64());
    if (p.kv_count > kMaxKvCount) {
        return invalid(fmt::format("implausible metadata_kv_count {}", p.kv_count));
    }
    return p;
}

// `on_pair` has to consume the value itself, of the type it is given. The first error, from a read
// or from the handler, ends the walk.
ParseStatus read_pairs(Cursor& in, uint64_t count, const PairHandler& on_pair) {
    for (uint64_t i = 0; i < count; ++i) {
        const std::string key = GGUF_TRY(in.gguf_string());
        const uint32_t type = GGUF_TRY(in.u32());
        GGUF_TRY(on_pair(key, type, in));
    }
    return {};
}

// Stops after the last pair, so the tensor descriptions that follow need not be in the prefix.
// Nothing is kept between calls; a longer prefix is parsed from the beginning.
Parsed<GgufMetadata> parse_header(std::string_view prefix) {
    Cursor in(prefix);
    const Prelude prelude = GGUF_TRY(read_prelude(in));
    Collected collected;
    GGUF_TRY(
        read_pairs(in, prelude.kv_count, [&](const std::string& key, uint32_t type, Cursor& at) {
            return collected.take(key, type, at);
        }));
    return collected.finish();
}

Result<GgufMetadata> read_local_metadata(const std::filesystem::path& path) {
    constexpr uint64_t kStep = 2 * 1024 * 1024;
    constexpr uint64_t kMaxPrefix = 32 * 1024 * 1024;
    uint64_t limit = kStep;
    for (;;) {
        // A limit of exactly 32 MiB is still tried. A larger `needed` from the last round ends
        // here without another read.
        if (limit > kMaxPrefix) {
            return fail(fmt::format("GGUF header for {} exceeds 32 MiB without completing",
                                    path_text(path)));
        }
        const std::string bytes = TRY(read_prefix(path, limit));
        auto parsed = parse_header(bytes);
        if (parsed) return std::move(*parsed);
        const HeaderError& e = parsed.error();
        if (!e.truncated()) {
            return fail(fmt::format("invalid GGUF header for {}: {}", path_text(path), e.message));
        }
        // The file gave less than was asked for, so it has no more bytes and a longer prefix would
        // fail in the same way.
        if (bytes.size() < limit) {
            return fail(
                fmt::format("GGUF header for {} is incomplete: needs {} bytes but the file has "
                            "only {}",
                            path_text(path), e.needed, bytes.size()));
        }
        // From 2 MiB, a header that needs 10 MiB goes straight to 10, and one that needs a few
        // bytes more goes to 4. The limit grows by at least one step each time, so there are at
        // most 16 reads.
        limit = std::max(limit + kStep, e.needed);
    }
}

// Adds up KV heads * (key + value length) * 2 over the layers that keep a full cache. With 32
// layers, 32 heads, 8 KV heads and an embedding length of 4096, a head is 128 wide, so a layer
// takes 8 * 256 * 2 = 4096 bytes and the model 131072. A missing input or an overflow gives
// nothing rather than a wrong figure.
std::optional<uint64_t> GgufMetadata::kv_bytes_per_token() const {
    const uint64_t layers = block_count.value_or(0);
    if (layers == 0 || (!head_count && !head_count_kv)) return std::nullopt;
    // Without a KV head count every attention head is taken to have its own key and value.
    const PerLayer& kv_heads = head_count_kv ? *head_count_kv : *head_count;

    // The width of one head, when the header gives no key or value length.
    auto head_width = [&]() -> std::optional<uint64_t> {
        if (!head_count || !embedding_length) return std::nullopt;
        // Uses the plain head count and not the KV one, as the embedding is divided among all
        // heads. Skipping zeros also keeps the division below from dividing by zero.
        const auto h = first_nonzero_heads(*head_count, layers);
        if (!h) return std::nullopt;
        return *embedding_length / *h;
    };
    const std::optional<uint64_t> k = key_length ? key_length : head_width();
    if (!k) return std::nullopt;
    const std::optional<uint64_t> v = value_length ? value_length : head_width();
    if (!v) return std::nullopt;
    // Without an interval every layer counts. Zero is turned away because it would be a divisor
    // and a loop step below.
    const uint64_t interval = full_attention_interval.value_or(1);
    if (interval == 0) return std::nullopt;
    const auto kv = add(*k, *v);
    if (!kv || *kv >= (uint64_t{1} << 63)) return std::nullopt;
    const auto per_head = mul(*kv, 2);
    if (!per_head) return std::nullopt;

    // Layers i with (i + 1) divisible by the interval keep a full cache. The count is worked
    // out rather than walked, so a huge block count costs nothing.
    std::optional<uint64_t> total = 0;
    if (const auto* s = std::get_if<Scalar>(&kv_heads)) {
        // 30 layers with an interval of 4 give 7, for the layers 3, 7 and so on up to 27.
        const uint64_t counted = layers / interval;
        if (counted == 0) return std::nullopt;
        const auto per_layer = mul(s->value, *per_head);
        if (!per_layer) return std::nullopt;
        total = mul(*per_layer, counted);
    } else {
        const auto& values = std::get<Layers>(kv_heads).values;
        // Visits the same layers as the division above, but one by one, since each may have its
        // own head count; the list's length ends the loop early when the block count is huge.
        for (uint64_t i = interval - 1; i < layers; i += interval) {
            if (i >= values.size()) return std::nullopt;  // a list shorter than the layers
            const auto term = mul(values[i], *per_head);
            if (!term) return std::nullopt;
            total = add(*total, *term);
            if (!total) return std::nullopt;
            // The next step would wrap around to a small index and the loop would start over.
            if (i > std::numeric_limits<uint64_t>::max() - interval) break;
        }
    }
    // A total of 0, as from head counts that are all zero, is given as unknown, so a caller never
    // receives 0.
    if (!total || *total == 0) return std::nullopt;
    return total;
}

const char* wire_name(ModelClass::Kind kind) {
    switch (kind) {
        case ModelClass::Kind::Chat:
            return "chat";
        case ModelClass::Kind::Embedding:
            return "embedding";
        case ModelClass::Kind::EmbeddingUnusable:
            return "embedding_unusable";
        case ModelClass::Kind::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Decides between chat and embedding first, then whether an embedding model can be used, and last
// which prefixes it takes. `hint` plays a part only in the prefixes.
ModelClass classify(const GgufMetadata& meta, std::string_view hint) {
    static constexpr std::string_view kEncoders[] = {"bert", "roberta", "nomic-bert", "xlm-roberta",
                                                     "jina-bert-v2"};
    // The last row holds the catalogue's own families.
    static constexpr std::string_view kChat[] = {
        "llama",     "qwen2",    "qwen3",     "qwen2moe", "qwen3moe",   "mistral",
        "mixtral",   "gemma",    "gemma2",    "gemma3",   "phi2",       "phi3",
        "phimoe",    "falcon",   "gptneox",   "stablelm", "starcoder2", "command-r",
        "cohere",    "cohere2",  "deepseek2", "olmo",     "olmo2",      "granite",
        "internlm2", "baichuan", "gpt2",      "exaone",   "gpt-oss",    "qwen35",
    };
    auto listed = [](std::string_view a, const auto& list) {
        for (std::string_view x : list) {
            if (a == x) return true;
        }
        return false;
    };
    const std::string arch = ascii_lower(meta.architecture);
    const std::string name = ascii_lower(meta.name.value_or(""));

    // A declared pooling type outranks the lists: a "qwen3" header with one is treated as an
    // embedding model, and without one as chat, even if its name contains "embed".
    if (!meta.pooling_type) {
        if (!listed(arch, kEncoders)) {
            if (listed(arch, kChat)) return {ModelClass::Kind::Chat, std::nullopt, {}};
            if (!contains(arch + " " + name, "embed")) return {};
        }
    }
    // An embedding model from here on.
    if (!meta.embedding_length || *meta.embedding_length == 0 ||
        *meta.embedding_length > std::numeric_limits<uint32_t>::max()) {
        return {ModelClass::Kind::EmbeddingUnusable, std::nullopt,
                "the GGUF header does not declare an embedding dimensionality"};
    }
    static constexpr const char* kPoolings[] = {"mean", "cls", "last"};
    // Models that got here by architecture or name alone, without a pooling type, end at this
    // check. It also keeps the index below within the table: 1 is "mean", 2 "cls" and 3 "last".
    if (!meta.pooling_type || *meta.pooling_type < 1 || *meta.pooling_type > 3) {
        return {ModelClass::Kind::EmbeddingUnusable, std::nullopt,
                "the pooling strategy is missing or not mean/cls/last \xE2\x80\x94 Tavvel can't "
                "guarantee correct search vectors for this model"};
    }
    EmbeddingParams p;
    p.pooling = kPoolings[*meta.pooling_type - 1];
    p.dimensions = static_cast<uint32_t>(*meta.embedding_length);
    // The hint is searched along with the name, so a family can be recognised even when the header
    // gives no name.
    const std::string s = ascii_lower(hint) + " " + name;
    if (arch == "nomic-bert" || contains(s, "nomic-embed")) {
        p.query_prefix = "search_query: ";
        p.document_prefix = "search_document: ";
        p.prefixes_known = true;
    } else if (contains(s, "multilingual-e5") || contains(s, "e5-small") ||
               contains(s, "e5-base") || contains(s, "e5-large")) {
        p.query_prefix = "query: ";
        p.document_prefix = "passage: ";
        p.prefixes_known = true;
    } else {
        // These families only mark their prefixes as known and leave both at their defaults. A
        // model of no listed family is still returned as an embedding model, with prefixes_known
        // untouched.
        for (std::string_view family :
             {"bge-", "bge_", "bge m", "gte-base", "gte-large", "gte-small"}) {
            if (contains(s, family)) p.prefixes_known = true;
        }
    }
    return {ModelClass::Kind::Embedding, std::move(p), {}};
}

}  // namespace tavvel_lib::engine::gguf_meta
