#pragma once
// What every agent-tool record shares on the wire. A record is read from its object form (by
// key) or its array form (its values in declared order); keys it does not know are ignored and
// a repeated key is refused by the strict text parser. Records are written as compact JSON with
// their keys in declared order.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

// The fields of one record, read from either form.
class FieldReader {
  public:
    // `record` names the record in type errors ("struct PlanStep"); `keys` are its keys in
    // declared order and give the positions of the array form, which may leave out trailing
    // fields but may not be longer. The keys must outlive the reader.
    static Result<FieldReader> open(const Json& value, std::string_view record,
                                    std::span<const std::string_view> keys);

    // Missing fails with "missing field `key`" (past the end of an array form: its length).
    template <class T>
    Result<T> required(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return tl::unexpected(missing(key));
        return util::json::read<T>(*v);
    }
    // Absent or null gives nullopt.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = util::json::read<T>(*v);
        if (!r) return tl::unexpected(r.error());
        return std::optional<T>{std::move(*r)};
    }
    // Absent or null gives `fallback` (an optional field with a value for when it is missing).
    template <class T>
    Result<T> optional_or(std::string_view key, T fallback) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return fallback;
        return util::json::read<T>(*v);
    }
    // Absent gives `fallback`; a null is read like any other value (and so is a type error
    // for every field that has a default).
    template <class T>
    Result<T> defaulted(std::string_view key, T fallback) const {
        const Json* v = find(key);
        if (!v) return fallback;
        return util::json::read<T>(*v);
    }
    // The value of `key`, or nullptr when the form does not hold it.
    const Json* find(std::string_view key) const;

  private:
    FieldReader(const Json& value, std::string_view record, std::span<const std::string_view> keys)
        : value_(&value), record_(record), keys_(keys) {}
    Error missing(std::string_view key) const;

    const Json* value_;
    std::string_view record_;
    std::span<const std::string_view> keys_;
};

// The tag of a tagged record (object form only): the index of its value in `tags`. A missing
// tag names the key, an unknown one names the accepted tags.
Result<std::size_t> read_tag(const Json& value, std::string_view record, std::string_view key,
                             std::span<const std::string_view> tags);

// The value of an enumeration named by one of `names`; any other string names all of them.
Result<std::size_t> read_name(const Json& value, std::span<const std::string_view> names);

// A list whose items `read_one` reads (a reading other than the records' own `from_json`).
template <class F>
auto read_list(const Json& value, F read_one)
    -> Result<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
    using Item = typename std::invoke_result_t<F, const Json&>::value_type;
    if (!value.is_array()) return tl::unexpected(util::json::invalid_type(value, "a sequence"));
    std::vector<Item> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(TRY(read_one(item)));
    return out;
}

// A list of records written one by one.
template <class T>
Json write_list(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

// Compact JSON text of a written value; a string that is not UTF-8 has its bad bytes replaced
// rather than failing the write.
std::string compact(const Json& value);

// `key`: `value`, or nothing when the value is absent.
template <class T>
void put_present(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// `key`: `value`, or null when the value is absent.
template <class T>
void put_or_null(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) {
        object[std::string(key)] = *value;
    } else {
        object[std::string(key)] = nullptr;
    }
}

// One record read from JSON text with the strict parser: a repeated key, a second value or a
// NUL byte fails the whole text.
template <class T>
Result<T> read_text(std::string_view text) {
    const Json value = TRY(util::json::parse_strict(text));
    return T::from_json(value);
}

// The compact JSON text of a record.
template <class T>
std::string write_text(const T& record) {
    return compact(record.to_json());
}

}  // namespace tavvel_lib::services::chat_types
