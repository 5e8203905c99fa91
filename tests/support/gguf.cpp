/*
 * Reads and writes GGUF files for tests. Parsing takes the prelude, the metadata pairs and the
 * tensor entries from one cursor in file order, then checks the tensors against the size of the
 * data section; it keeps offsets, not tensor data. Reading a tensor therefore goes back to the
 * path, which must still hold the bytes that were parsed. The writer collects metadata and float32
 * tensors and checks them only when it serializes, in the byte order asked for.
 */
#include "gguf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "engine/gguf_meta.hpp"

namespace tavvel_test::gguf {

using tavvel_lib::fail;

// put() copies numbers as they lie in memory and reverses them only for big-endian output, and
// read_f32_tensor() reads file bytes straight into floats; both depend on a little-endian host.
static_assert(std::endian::native == std::endian::little, "GGUF files here are little-endian");

namespace {

// A metadata value starts at depth 0 and an array at depth 8 is refused, so at most eight arrays
// can sit inside one another.
constexpr uint32_t kMaxNesting = 8;

// Rounds up to a multiple of `alignment`, which must not be zero: with 32, 33 becomes 64 and 64
// stays 64.
uint64_t pad_to(uint64_t n, uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

namespace gm = tavvel_lib::engine::gguf_meta;

// The product reader's verdict as a message of this reader.
tavvel_lib::Error header_error(const gm::HeaderError& e) {
    if (e.truncated()) {
        return tavvel_lib::Error(fmt::format("The GGUF file ends before byte {}.", e.needed));
    }
    return tavvel_lib::Error("The GGUF file's header does not read: " + e.message + ".");
}

// Turns a product reader's result into this reader's Result, so that TRY can pass its errors on. A
// void result has no value to move out, hence the separate branch.
template <class T>
Result<T> checked(gm::Parsed<T> r) {
    if (!r) return fail(header_error(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Holds as long as f64 has the highest code and there are no gaps below it.
bool known_type(uint32_t code) { return code <= static_cast<uint32_t>(ValueType::f64); }

// Decodes one value in full. The product reader has already walked the same bytes (it checks
// every length and limit), so this only turns them into values.
Result<Value> decode_value(gm::Cursor& in, ValueType type, uint32_t depth) {
    switch (type) {
        case ValueType::u8:
            return Value(TRY(checked(in.u8())));
        case ValueType::i8:
            return Value(TRY(checked(in.i8())));
        case ValueType::u16:
            return Value(TRY(checked(in.u16())));
        case ValueType::i16:
            return Value(TRY(checked(in.i16())));
        case ValueType::u32:
            return Value(TRY(checked(in.u32())));
        case ValueType::i32:
            return Value(TRY(checked(in.i32())));
        case ValueType::f32:
            return Value(TRY(checked(in.f32())));
        case ValueType::u64:
            return Value(TRY(checked(in.u64())));
        case ValueType::i64:
            return Value(TRY(checked(in.i64())));
        case ValueType::f64:
            return Value(TRY(checked(in.f64())));
        case ValueType::boolean: {
            // Taken before the read, so that the message points at the bool itself and not at the
            // byte after it.
            const uint64_t at = in.position();
            const uint8_t b = TRY(checked(in.u8()));
            if (b > 1) {
                return fail(fmt::format("The GGUF file has a bool of value {} at byte {}.", b, at));
            }
            return Value(b == 1);
        }
        case ValueType::string:
            return Value(TRY(checked(in.gguf_string())));
        case ValueType::array: {
            if (depth >= kMaxNesting) {
                return fail("The GGUF file nests arrays too deeply.");
            }
            const uint32_t code = TRY(checked(in.u32()));
            if (!known_type(code)) {
                // The four bytes of the code have been read by now; stepping back gives the place
                // where it starts.
                return fail(fmt::format("The GGUF file has an array of unknown type {} at byte {}.",
                                        code, in.position() - 4));
            }
            const uint64_t count = TRY(checked(in.u64()));
            Array a;
            a.element_type = static_cast<ValueType>(code);
            a.items.reserve(count);  // bounded: the walk found every element in the bytes
            for (uint64_t i = 0; i < count; ++i) {
                a.items.push_back(TRY(decode_value(in, a.element_type, depth + 1)));
            }
            return Value(std::move(a));
        }
    }
    // walk_and_decode() casts the code without checking it, so a value outside the enumerators
    // would end up here.
    return fail("The GGUF file has a value of unknown type.");
}

// Walks a value with the product reader, then decodes it from the same place.
Result<Value> walk_and_decode(gm::Cursor& in, uint32_t code) {
    // The walk moves a copy of the cursor, which leaves `in` at the start of the value for the
    // decoding.
    gm::Cursor walk = in;
    TRY(checked(gm::skip_value(walk, code)));
    // A position beyond the bytes at hand means that the value is cut off. It has to be refused
    // before decode_value() reserves room by the counts it reads.
    if (walk.position() > walk.prefix_size()) {
        return fail(header_error({gm::HeaderError::Kind::Truncated, walk.position(), {}}));
    }
    return decode_value(in, static_cast<ValueType>(code), 0);
}

// The bytes being written and the order their numbers take.
struct Out {
    std::string bytes;
    ByteOrder order = ByteOrder::little;
};

void put_bytes(Out& out, const void* p, size_t n) {
    out.bytes.append(static_cast<const char*>(p), n);
}
template <class T>
void put(Out& out, T v) {
    // A uint32_t of 3 is written as 03 00 00 00 in little-endian order and as 00 00 00 03 in
    // big-endian order.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    if (out.order == ByteOrder::big) std::reverse(raw, raw + sizeof(T));
    put_bytes(out, raw, sizeof(T));
}
// Only the length follows the byte order; the characters go out as they are, with no terminator.
void put_string(Out& out, const std::string& s) {
    put<uint64_t>(out, s.size());
    out.bytes += s;
}

// Writes the value without its own type code, which serialize() puts before it. An array does
// write the type of its elements, once, then their count and the bare items.
Status write_value(Out& out, const Value& v) {
    return std::visit(
        [&](const auto& x) -> Status {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                put_string(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                put<uint8_t>(out, x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Array>) {
                put<uint32_t>(out, static_cast<uint32_t>(x.element_type));
                put<uint64_t>(out, x.items.size());
                for (const Value& item : x.items) {
                    // Items carry no type of their own in the file, so a reader would decode an
                    // odd one by the declared type and lose its place in everything that follows.
                    if (item.type() != x.element_type) {
                        return fail(fmt::format("An array of {} holds a {}.",
                                                type_name(x.element_type), type_name(item.type())));
                    }
                    TRY(write_value(out, item));
                }
            } else {
                // The width comes from the alternative held: a uint16_t takes two bytes, a double
                // eight.
                put<T>(out, x);
            }
            return tavvel_lib::ok();
        },
        v.data);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(fmt::format("Could not open {}.", path.string()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return fail(fmt::format("Could not read {}.", path.string()));
    }
    return bytes;
}

}  // namespace

std::string_view type_name(ValueType type) {
    switch (type) {
        case ValueType::u8:
            return "u8";
        case ValueType::i8:
            return "i8";
        case ValueType::u16:
            return "u16";
        case ValueType::i16:
            return "i16";
        case ValueType::u32:
            return "u32";
        case ValueType::i32:
            return "i32";
        case ValueType::f32:
            return "f32";
        case ValueType::boolean:
            return "bool";
        case ValueType::string:
            return "string";
        case ValueType::array:
            return "array";
        case ValueType::u64:
            return "u64";
        case ValueType::i64:
            return "i64";
        case ValueType::f64:
            return "f64";
    }
    return "unknown";
}

// Widens any integer type to int64_t, so an i8 of -1 gives -1. A u64 of 2^63 or more does not fit
// and gives nullopt, as do bools, floats, strings and arrays.
std::optional<int64_t> Value::integer() const {
    return std::visit(
        [](const auto& x) -> std::optional<int64_t> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, uint64_t>) {
                if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    return std::nullopt;
                }
                return static_cast<int64_t>(x);
            } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                return static_cast<int64_t>(x);
            } else {
                return std::nullopt;
            }
        },
        data);
}

// The types must match as well as the values: a u32 of 5 differs from an i32 of 5. Floats are
// compared by their bits, so 0.0 and -0.0 differ too.
bool Value::operator==(const Value& other) const {
    if (data.index() != other.data.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            const T& b = std::get<T>(other.data);
            if constexpr (std::is_same_v<T, Array>) {
                return a.element_type == b.element_type && a.items == b.items;
            } else if constexpr (std::is_floating_point_v<T>) {
                return std::memcmp(&a, &b, sizeof(T)) == 0;  // bitwise, so NaN compares equal
            } else {
                return a == b;
            }
        },
        data);
}

// The element type is set apart from the items, so an empty list still gives an array of strings.
Value string_array(const std::vector<std::string>& items) {
    Array a{ValueType::string, {}};
    a.items.assign(items.begin(), items.end());
    return Value(std::move(a));
}
Value f32_array(const std::vector<float>& items) {
    Array a{ValueType::f32, {}};
    a.items.assign(items.begin(), items.end());
    return Value(std::move(a));
}
Value i32_array(const std::vector<int32_t>& items) {
    Array a{ValueType::i32, {}};
    a.items.assign(items.begin(), items.end());
    return Value(std::move(a));
}

// No dimensions give 1. The product is not checked for overflow; read_f32_tensor() calls
// byte_size() first, which refuses shapes that large.
uint64_t TensorInfo::element_count() const {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    return n;
}

Result<uint64_t> TensorInfo::byte_size() const {
    uint64_t n = 1;
    for (uint64_t d : dims) {
        // Dividing the limit by 4 leaves room for four bytes per element. For 2^32 x 2^30, n is
        // 2^32 and the limit 2^32 - 1, so the shape is refused: its f32 size would be 2^64. The
        // test for zero avoids a division by it.
        if (d != 0 && n > std::numeric_limits<uint64_t>::max() / 4 / d) {
            return fail(fmt::format("Tensor {} is too large.", name));
        }
        n *= d;
    }
    switch (type) {
        case TensorType::f32:
            return n * 4;
        case TensorType::f16:
            return n * 2;
    }
    return fail(fmt::format("Tensor {} has type {}, which this reader does not size.", name,
                            static_cast<uint32_t>(type)));
}

// The pointer leads into `metadata`, so it lasts only until that vector changes or the File goes
// away.
const Value* File::find(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
        if (k == key) return &v;
    }
    return nullptr;
}

const TensorInfo* File::find_tensor(std::string_view name) const {
    for (const TensorInfo& t : tensors) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

Result<File> parse(std::string_view bytes) {
    gm::Cursor in(bytes);
    const gm::Prelude prelude = TRY(checked(gm::read_prelude(in)));
    File file;
    file.version = prelude.version;
    const uint64_t tensor_count = prelude.tensor_count;
    const uint64_t kv_count = prelude.kv_count;
    // Dividing these bytes, instead of multiplying the counts, cannot overflow, and the test comes
    // before the reserves that rely on the counts. With 100 bytes left, at most 7 pairs and 4
    // tensors pass.
    const uint64_t remaining = bytes.size() - in.position();
    // A key/value pair takes at least 8 (key length) + 4 (type) + 1 bytes, a tensor entry 8+4+4+8.
    if (kv_count > remaining / 13 || tensor_count > remaining / 24) {
        return fail("The GGUF file's counts do not fit in its size.");
    }
    file.metadata.reserve(kv_count);
    // The callback can only return the product reader's kind of error. The original is kept here,
    // and looked at before `pairs`, so that its message is not wrapped a second time by
    // header_error().
    std::optional<tavvel_lib::Error> failure;
    auto pairs = gm::read_pairs(
        in, kv_count,
        [&](const std::string& key, uint32_t code, gm::Cursor& at) -> gm::ParseStatus {
            auto value = walk_and_decode(at, code);
            // The new pair is not in `file` yet, so a match is an earlier pair with the same key.
            if (value && file.find(key)) {
                value = fail(fmt::format("The GGUF metadata key {} appears twice.", key));
            }
            if (!value) {
                failure = value.error();
                return gm::invalid(value.error().message());
            }
            file.metadata.emplace_back(key, std::move(*value));
            return {};
        });
    if (failure) return fail(*failure);
    TRY(checked(std::move(pairs)));
    // Settled before the tensor entries, whose offsets are checked against it. A power of two
    // shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and is refused.
    if (const Value* a = file.find("general.alignment")) {
        const uint32_t* v = std::get_if<uint32_t>(&a->data);
        if (!v || *v == 0 || (*v & (*v - 1)) != 0) {
            return fail("The GGUF file's general.alignment is not a power of two of type u32.");
        }
        file.alignment = *v;
    }
    file.tensors.reserve(tensor_count);
    for (uint64_t i = 0; i < tensor_count; ++i) {
        TensorInfo t;
        t.name = TRY(checked(in.gguf_string()));
        uint32_t n_dims = TRY(checked(in.u32()));
        if (n_dims > 4) {
            return fail(
                fmt::format("Tensor {} has {} dimensions; at most 4 are allowed.", t.name, n_dims));
        }
        for (uint32_t d = 0; d < n_dims; ++d) {
            t.dims.push_back(TRY(checked(in.u64())));
        }
        t.type = static_cast<TensorType>(TRY(checked(in.u32())));
        t.offset = TRY(checked(in.u64()));
        if (t.offset % file.alignment != 0) {
            return fail(fmt::format("Tensor {} starts at offset {}, which is not aligned to {}.",
                                    t.name, t.offset, file.alignment));
        }
        if (file.find_tensor(t.name)) {
            return fail(fmt::format("Tensor {} appears twice.", t.name));
        }
        file.tensors.push_back(std::move(t));
    }
    // Tensor offsets count from here, not from the start of the file. When the entries end at byte
    // 100 and the alignment is 32, the data starts at 128.
    file.data_offset = pad_to(in.position(), file.alignment);
    // A file without tensor data may end before the padded start; the subtraction would then wrap
    // around to a huge size.
    uint64_t data_size = bytes.size() >= file.data_offset ? bytes.size() - file.data_offset : 0;
    for (const TensorInfo& t : file.tensors) {
        auto size = t.byte_size();
        // The offset is compared first, so the subtraction cannot wrap, and the sum of offset and
        // size is never formed. A tensor that byte_size() cannot size, such as one of another
        // type, skips this check and does not stop the file from parsing.
        if (size && (t.offset > data_size || *size > data_size - t.offset)) {
            return fail(fmt::format("Tensor {} reaches past the end of the file.", t.name));
        }
    }
    return file;
}

Result<File> read_file(const std::filesystem::path& path) {
    std::string bytes = TRY(read_whole_file(path));
    // Puts the path in front of any parse error, since parse() sees only bytes.
    return TRY_WITH(parse(bytes), path.string() + ": ");
}

Result<std::vector<float>> read_f32_tensor(const std::filesystem::path& path, const File& file,
                                           std::string_view name) {
    const TensorInfo* t = file.find_tensor(name);
    if (!t) {
        return fail(fmt::format("The GGUF file has no tensor {}.", name));
    }
    if (t->type != TensorType::f32) {
        return fail(fmt::format("Tensor {} is not float32.", name));
    }
    uint64_t size = TRY(t->byte_size());
    // A failed open is not tested here: the stream stays in its failed state through the seek and
    // the read, and the check after them reports it, as it does a short read.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(file.data_offset + t->offset));
    std::vector<float> values(t->element_count());
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(size));
    if (!in) {
        return fail(fmt::format("Could not read tensor {} from {}.", name, path.string()));
    }
    return values;
}

// A key that is already there keeps its place and gets the new value, so no key is written twice,
// which parse() would refuse.
void Writer::set(std::string key, Value value) {
    for (auto& [k, v] : metadata_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    metadata_.emplace_back(std::move(key), std::move(value));
}

void Writer::add_f32_tensor(std::string name, std::vector<uint64_t> dims, std::vector<float> data) {
    tensors_.push_back({std::move(name), std::move(dims), std::move(data)});
}

Result<std::string> Writer::serialize(ByteOrder order) const {
    // 32 is the GGUF default when the metadata sets no alignment. One that is set must pass the
    // same test as in parse(), because pad_to() divides by it.
    uint64_t alignment = 32;
    for (const auto& [k, v] : metadata_) {
        if (k == "general.alignment") {
            const uint32_t* a = std::get_if<uint32_t>(&v.data);
            if (!a || *a == 0 || (*a & (*a - 1)) != 0) {
                return fail("general.alignment must be a power of two of type u32.");
            }
            alignment = *a;
        }
    }
    Out out{{}, order};
    // The magic goes out as plain bytes, so it reads the same in both byte orders; the version and
    // the counts after it follow `order`.
    put_bytes(out, "GGUF", 4);
    put<uint32_t>(out, 3);
    put<uint64_t>(out, tensors_.size());
    put<uint64_t>(out, metadata_.size());
    for (const auto& [k, v] : metadata_) {
        put_string(out, k);
        put<uint32_t>(out, static_cast<uint32_t>(v.type()));
        TRY_WITH(write_value(out, v), k + ": ");
    }
    // Tensors are laid out back to back, each padded to the alignment, as llama.cpp expects.
    uint64_t offset = 0;
    for (const PendingTensor& t : tensors_) {
        uint64_t n = 1;
        for (uint64_t d : t.dims) n *= d;
        // A tensor without dimensions is refused by name, as its product of 1 would match a single
        // value.
        if (t.dims.empty() || t.dims.size() > 4 || n != t.data.size()) {
            return fail(
                fmt::format("Tensor {} has {} values for its shape.", t.name, t.data.size()));
        }
        put_string(out, t.name);
        put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims) put<uint64_t>(out, d);
        put<uint32_t>(out, static_cast<uint32_t>(TensorType::f32));
        put<uint64_t>(out, offset);
        // Has to advance exactly as the padding of the data below does. Three floats take 12
        // bytes, so with an alignment of 32 the next tensor starts at offset 32.
        offset += pad_to(n * sizeof(float), alignment);
    }
    // Fills up to the start of the data, where parse() looks for it. As that start is aligned,
    // padding the total size after each tensor agrees with the offsets written above.
    out.bytes.resize(pad_to(out.bytes.size(), alignment), '\0');
    for (const PendingTensor& t : tensors_) {
        for (float x : t.data) put<float>(out, x);
        out.bytes.resize(pad_to(out.bytes.size(), alignment), '\0');
    }
    // Only a member of the local is returned, which would be copied without the move.
    return std::move(out.bytes);
}

Status Writer::write(const std::filesystem::path& path, ByteOrder order) const {
    std::string bytes = TRY(serialize(order));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the check after it also catches a late write
    // error, besides a failed open.
    out.close();
    if (!out) {
        return fail(fmt::format("Could not write {}.", path.string()));
    }
    return tavvel_lib::ok();
}

}  // namespace tavvel_test::gguf
