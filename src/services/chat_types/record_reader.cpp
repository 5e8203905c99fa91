/*
 * Looks up record fields in a JSON value by name, whether it is an object or an array laid out in
 * key-table order. Opening checks the overall shape, while a missing field is reported only when a
 * caller requires it. Names and tags resolve to table indexes, which callers turn into enum values
 * or switch cases.
 */
#include "services/chat_types/record_reader.hpp"

#include <vector>

#include <fmt/format.h>

namespace tavvel_lib::services::chat_types {

namespace json = util::json;

Result<FieldReader> FieldReader::open(const Json& value, std::string_view record,
                                      std::span<const std::string_view> keys) {
    // The reader keeps a pointer to the value, not a copy, so the value must outlive it.
    if (value.is_object()) return FieldReader(value, record, keys);
    if (value.is_array()) {
        // Only excess length is refused here: five values for a four-key record fail, while three
        // pass and leave the last key absent.
        if (value.size() > keys.size()) {
            return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                    record, keys.size()));
        }
        return FieldReader(value, record, keys);
    }
    return tl::unexpected(json::invalid_type(value, record));
}

// A null that is present returns a pointer to it, not nullptr, which lets callers tell null from
// absent.
const Json* FieldReader::find(std::string_view key) const {
    if (value_->is_object()) {
        const auto it = value_->find(key);
        return it == value_->end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < keys_.size() && i < value_->size(); ++i) {
        if (keys_[i] == key) return &(*value_)[i];
    }
    return nullptr;
}

Error FieldReader::missing(std::string_view key) const {
    if (value_->is_array()) {
        return Error(fmt::format("invalid length {}, expected {} with {} elements", value_->size(),
                                 record_, keys_.size()));
    }
    return json::missing_field(key);
}

Result<std::size_t> read_name(const Json& value, std::span<const std::string_view> names) {
    if (!value.is_string()) return tl::unexpected(json::invalid_type(value, "a string"));
    const auto& got = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (got == names[i]) return i;
    }
    return tl::unexpected(
        json::unknown_variant(got, std::vector<std::string_view>(names.begin(), names.end())));
}

Result<std::size_t> read_tag(const Json& value, std::string_view record, std::string_view key,
                             std::span<const std::string_view> tags) {
    // Checked before the lookup so that an array or a string gives a type error rather than a
    // missing tag.
    if (!value.is_object()) return tl::unexpected(json::invalid_type(value, record));
    const auto it = value.find(key);
    if (it == value.end()) return tl::unexpected(json::missing_field(key));
    return read_name(*it, tags);
}

std::string compact(const Json& value) {
    // Indent -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavvel_lib::services::chat_types
