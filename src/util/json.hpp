#pragma once
// Strict JSON reading and record writing. Objects keep member order (the order of a
// record's fields is part of its wire form). Reading messages follow the wording the
// front end already knows: "invalid type: string \"x\", expected a boolean",
// "missing field `x`", "unknown variant `x`, expected one of `a`, `b`, `c`".

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tavvel_lib {
using Json = nlohmann::ordered_json;
}

namespace tavvel_lib::util::json {

// How many arrays and objects may stand inside one another: a value is copied, compared and
// written by recursion, so a deeper text is refused before its value is built.
inline constexpr int kMaxDepth = 128;
// How many values (members, items and the scalars in them) one text may hold. Each costs
// the reader sixteen bytes or more, so an array of byte numbers is some sixteen times its
// bytes; this keeps one text within a few hundred MiB. Bulk bytes go as a raw-bytes payload.
inline constexpr std::size_t kMaxValues = std::size_t{8} << 20;
// An object with more members than this is read and searched through an index of its keys
// rather than member by member.
inline constexpr std::size_t kIndexedMembers = 32;

// Parses one JSON text; a key repeated within one object is refused
// ("duplicate field `x`"), as is a NUL byte anywhere, any byte after the value other than
// JSON white space, nesting deeper than kMaxDepth ("recursion limit exceeded at line L
// column C", C counting bytes from 1) and more than kMaxValues values ("the JSON text holds
// more than N values"). Time is linear in the text, however many members an object has.
Result<Json> parse_strict(std::string_view text);

// Follows JSON text byte by byte and tells which bytes stand outside every string. A string's
// quotes and escapes count as inside, so an escaped quote never ends it. Also used on text
// that is not valid JSON (for repairs), where it never reads past the byte it is given.
class StringTracker {
  public:
    // Feeds the next byte; true when it is outside every string and is not a quote.
    bool outside(char c) {
        if (escaped_) {
            escaped_ = false;
            return false;
        }
        if (in_string_) {
            if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return false;
        }
        if (c == '"') {
            in_string_ = true;
            return false;
        }
        return true;
    }

  private:
    bool in_string_ = false;
    bool escaped_ = false;
};

// How a value is named in a type error: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: {describe(value)}, expected {expected}"
Error invalid_type(const Json& value, std::string_view expected);
// "missing field `{name}`"
Error missing_field(std::string_view name);
// "unknown variant `{got}`, expected one of `a`, `b`, `c`"; with two names "expected `a` or `b`",
// with one "expected `a`", with none "there are no variants".
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);

// A JSON number holding the shortest decimal form of a 32-bit float, so that 0.1f is
// written "0.1" rather than "0.10000000149011612".
Json f32(float value);
// The shortest text of a 32-bit float ("0.1", "1e-7", "3").
std::string format_f32(float value);

// Reading typed values. Supported: Json, std::string, bool, all integer types (range checked:
// "invalid value: integer `-1`, expected u32"), float, double, std::vector<T>, std::optional<T>
// (null gives nullopt), std::map<std::string, T>, and any type with
// `static Result<T> from_json(const Json&)`.
template <class T>
Result<T> read(const Json& value);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

Result<std::string> read_string(const Json& v);
Result<bool> read_bool(const Json& v);
Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view type_name);
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view type_name);
Result<double> read_double(const Json& v, std::string_view type_name);
std::string_view integer_type_name(std::size_t size, bool is_signed);
}  // namespace detail

template <class T>
Result<T> read(const Json& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        auto r =
            detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                detail::integer_type_name(sizeof(T), true));
        if (!r) return tl::unexpected(r.error());
        return static_cast<T>(*r);
    } else if constexpr (std::is_integral_v<T>) {
        auto r = detail::read_unsigned(value, std::numeric_limits<T>::max(),
                                       detail::integer_type_name(sizeof(T), false));
        if (!r) return tl::unexpected(r.error());
        return static_cast<T>(*r);
    } else if constexpr (std::is_floating_point_v<T>) {
        auto r = detail::read_double(value, sizeof(T) == 4 ? "f32" : "f64");
        if (!r) return tl::unexpected(r.error());
        return static_cast<T>(*r);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value.is_null()) return T{};
        auto r = read<typename T::value_type>(value);
        if (!r) return tl::unexpected(r.error());
        return T{std::move(*r)};
    } else if constexpr (detail::is_vector<T>::value) {
        if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
        T out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto r = read<typename T::value_type>(item);
            if (!r) return tl::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!value.is_object()) return tl::unexpected(invalid_type(value, "a map"));
        T out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto r = read<typename T::mapped_type>(it.value());
            if (!r) return tl::unexpected(r.error());
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    } else {
        return T::from_json(value);
    }
}

// Reads the fields of a record from a JSON object, with the messages above.
class ObjectReader {
  public:
    // Fails with invalid_type(value, expected) when `value` is not an object.
    static Result<ObjectReader> open(const Json& value, std::string_view expected = "a map");

    template <class T>
    Result<T> required(std::string_view key) const {
        const Json* v = find(key);
        if (!v) {
            if constexpr (detail::is_optional<T>::value) return T{};
            return tl::unexpected(missing_field(key));
        }
        return read<T>(*v);
    }
    // Absent or null gives nullopt.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = read<T>(*v);
        if (!r) return tl::unexpected(r.error());
        return std::optional<T>{std::move(*r)};
    }
    // Absent or null gives `fallback`.
    template <class T>
    Result<T> or_default(std::string_view key, T fallback) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return fallback;
        return read<T>(*v);
    }
    // A member by its key; an object of more than kIndexedMembers members is indexed on the
    // first look-up, so a pass over all its keys stays linear.
    const Json* find(std::string_view key) const;

  private:
    using Index = std::unordered_map<std::string_view, const Json*>;
    explicit ObjectReader(const Json& object) : object_(&object) {}
    const Json* object_;
    mutable std::shared_ptr<const Index> index_;
};

}  // namespace tavvel_lib::util::json
