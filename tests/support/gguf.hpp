#pragma once
// GGUF files for tests: a writer of every metadata value type (arrays included, nested too),
// the tensor table and float32 tensor data; and a full reader built on the product's header
// reader (engine/gguf_meta), which walks and checks the bytes before this one decodes every
// value and the tensor table. Tests use it to read llama.cpp's vocabulary files and to write
// tiny models with random weights.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tavvel_test::gguf {

using tavvel_lib::Result;
using tavvel_lib::Status;

// The value type codes as stored in the file.
enum class ValueType : uint32_t {
    u8 = 0,
    i8 = 1,
    u16 = 2,
    i16 = 3,
    u32 = 4,
    i32 = 5,
    f32 = 6,
    boolean = 7,
    string = 8,
    array = 9,
    u64 = 10,
    i64 = 11,
    f64 = 12,
};

std::string_view type_name(ValueType type);

// ggml tensor types this code knows the size of.
enum class TensorType : uint32_t { f32 = 0, f16 = 1 };

struct Value;

struct Array {
    ValueType element_type = ValueType::u8;
    std::vector<Value> items;  // every item has element_type
};

// One metadata value. The variant's alternatives follow the type codes, so index() is the code.
struct Value {
    using Data = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                              std::string, Array, uint64_t, int64_t, double>;
    Data data;

    Value() = default;
    // Implicit, so that `writer.set("k", uint32_t{2})` reads as the value it stores.
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value> && std::is_constructible_v<Data, T>)
        Value(T&& v)
        : data(std::forward<T>(v)) {}
    Value(const char* s) : data(std::string(s)) {}

    ValueType type() const { return static_cast<ValueType>(data.index()); }

    const std::string* string() const { return std::get_if<std::string>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    // Any integer type whose value fits, or nullopt.
    std::optional<int64_t> integer() const;

    bool operator==(const Value& other) const;
};

// Typed array helpers for writing.
Value string_array(const std::vector<std::string>& items);
Value f32_array(const std::vector<float>& items);
Value i32_array(const std::vector<int32_t>& items);

struct TensorInfo {
    std::string name;
    std::vector<uint64_t> dims;  // innermost first
    TensorType type = TensorType::f32;
    uint64_t offset = 0;  // from the start of the data section

    uint64_t element_count() const;
    Result<uint64_t> byte_size() const;
};

struct File {
    uint32_t version = 3;
    std::vector<std::pair<std::string, Value>> metadata;  // in file order
    std::vector<TensorInfo> tensors;
    uint32_t alignment = 32;   // general.alignment or the default
    uint64_t data_offset = 0;  // where tensor data starts in the file

    const Value* find(std::string_view key) const;
    const TensorInfo* find_tensor(std::string_view name) const;
};

// Reads the header, all metadata and the tensor table; tensor data stays on disk. Versions 2
// and 3, as the product reader accepts them; a key given twice is refused.
Result<File> read_file(const std::filesystem::path& path);
Result<File> parse(std::string_view bytes);

// The float32 contents of one tensor of a file read with read_file.
Result<std::vector<float>> read_f32_tensor(const std::filesystem::path& path, const File& file,
                                           std::string_view name);

// The order of the numbers in a written file; big-endian files exist, and readers refuse them.
enum class ByteOrder { little, big };

class Writer {
  public:
    // Keys keep the order they were set in; setting a key again replaces its value in place.
    void set(std::string key, Value value);
    void add_f32_tensor(std::string name, std::vector<uint64_t> dims, std::vector<float> data);

    // general.alignment, when set, decides the padding; otherwise 32.
    Status write(const std::filesystem::path& path, ByteOrder order = ByteOrder::little) const;
    Result<std::string> serialize(ByteOrder order = ByteOrder::little) const;

  private:
    struct PendingTensor {
        std::string name;
        std::vector<uint64_t> dims;
        std::vector<float> data;
    };
    std::vector<std::pair<std::string, Value>> metadata_;
    std::vector<PendingTensor> tensors_;
};

}  // namespace tavvel_test::gguf
