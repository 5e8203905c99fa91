#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace tavvel_lib::util::json {
namespace {

// "at line L column C" of the `nth` bracket that opens an array or object. The parser has
// accepted the text up to there, so only strings and their escapes need skipping.
std::string position_of_opening(std::string_view text, std::size_t nth) {
    std::size_t line = 1, line_start = 0, seen = 0;
    StringTracker strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!strings.outside(c)) continue;
        if (c == '\n') {
            ++line;
            line_start = i + 1;
        } else if ((c == '[' || c == '{') && ++seen == nth) {
            return fmt::format("at line {} column {}", line, i - line_start + 1);
        }
    }
    return "at the end of the text";
}

// A parse_error's what() is "[json.exception.parse_error.101] parse error at line 1, column 4:
// ..."; the bracketed id means nothing to a reader.
std::string parse_error_sentence(const std::string& what) {
    std::string text = what;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return "JSON " + text;
}

// Rust's `{}` for f64 (shortest round trip, never an exponent) plus ".0" for whole numbers,
// which is how the front end's reader names a float in its messages.
std::string float_for_message(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string integer_text(const Json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return std::to_string(v.get<int64_t>());
}

Error invalid_value_integer(const std::string& text, std::string_view expected) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", text, expected));
}

// "at line L, column C" of the byte at `offset`, C counting bytes from 1.
std::string position_of_byte(std::string_view text, std::size_t offset) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("at line {}, column {}", line, offset - line_start + 1);
}

// Builds the document as the parser reads it, refusing a key given twice in one object and an
// array or object opened kMaxDepth deep. Nothing is thrown: a refusal stops the parse.
class StrictBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(Json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(number_integer_t v) { return value(v); }
    bool number_unsigned(number_unsigned_t v) { return value(v); }
    bool number_float(number_float_t v, const string_t&) { return value(v); }
    bool string(string_t& v) { return value(std::move(v)); }
    bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = frames_.back();
        auto& members = top.node->get_ref<Json::object_t&>();
        // A large object's keys are checked in its index; the ordered members alone would
        // make every key cost a pass over those before it.
        if (!top.keys && members.size() >= kIndexedMembers) {
            top.keys = std::make_unique<std::unordered_set<std::string>>();
            top.keys->reserve(members.size() * 2);
            for (const auto& member : members) top.keys->insert(member.first);
        }
        if (top.keys) {
            if (!top.keys->insert(k).second) {
                duplicate_key = fmt::format("duplicate field `{}`", k);
                return false;
            }
            members.emplace_back(std::move(k), nullptr);
            member_ = &members.back().second;
            return true;
        }
        auto [at, fresh] = members.emplace(k, nullptr);
        if (!fresh) {
            duplicate_key = fmt::format("duplicate field `{}`", k);
            return false;
        }
        member_ = &at->second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        syntax_error = ex.what();
        return false;
    }

    // Why the parse stopped, if it did: a repeated key, the opening bracket the depth limit
    // refused (from 1), more values than kMaxValues, or the parser's own syntax error.
    std::optional<std::string> duplicate_key;
    std::optional<std::size_t> too_deep;
    bool too_many = false;
    std::optional<std::string> syntax_error;

  private:
    // An open array or object; a large object also has the index of its keys.
    struct Frame {
        Json* node;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    bool count_value() {
        if (++values_ <= kMaxValues) return true;
        too_many = true;
        return false;
    }

    // Where the next value goes: the root, the member whose key came last, or an array's end.
    Json* slot(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *frames_.back().node;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    template <class V>
    bool value(V&& v) {
        if (!count_value()) return false;
        slot(Json(std::forward<V>(v)));
        return true;
    }
    bool open(Json&& empty) {
        ++openings_;
        if (frames_.size() >= std::size_t(kMaxDepth)) {
            too_deep = openings_;
            return false;
        }
        if (!count_value()) return false;
        frames_.push_back(Frame{slot(std::move(empty)), nullptr});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    std::size_t values_ = 0;
    Json* member_ = nullptr;
    std::size_t openings_ = 0;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    // The parser takes a NUL for the end of the text, so "1\0..." would read as 1. JSON allows
    // none anywhere: outside a string it is not white space, inside one it must be escaped.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail("JSON parse error " + position_of_byte(text, nul) +
                    ": a NUL byte is not allowed in JSON text.");
    }
    Json root;
    StrictBuilder builder(root);
    bool read = false;
    try {
        read = Json::sax_parse(text.begin(), text.end(), &builder,
                               nlohmann::detail::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return fail(std::string("JSON text could not be read: ") + e.what());
    }
    if (builder.duplicate_key) return fail(std::move(*builder.duplicate_key));
    if (builder.too_deep) {
        return fail("recursion limit exceeded " + position_of_opening(text, *builder.too_deep));
    }
    if (builder.too_many) {
        return fail(ErrorKind::TooLarge,
                    fmt::format("the JSON text holds more than {} values", kMaxValues));
    }
    if (builder.syntax_error) return fail(parse_error_sentence(*builder.syntax_error));
    if (!read) return fail("JSON text could not be read.");
    return root;
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + integer_text(value) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_for_message(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
    }
    return "unknown value";
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error missing_field(std::string_view name) {
    return Error(fmt::format("missing field `{}`", name));
}

Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
    std::string out = fmt::format("unknown variant `{}`, ", got);
    switch (expected.size()) {
        case 0:
            out += "there are no variants";
            break;
        case 1:
            out += fmt::format("expected `{}`", expected[0]);
            break;
        case 2:
            out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
            break;
        default:
            out += "expected one of ";
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", expected[i]);
            }
    }
    return Error(std::move(out));
}

std::string format_f32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    // to_chars writes "1e-07" and "1e+20"; the exponent carries no sign or zero padding
    // beyond what a minus needs.
    auto e = text.find('e');
    if (e != std::string::npos) {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
        auto nz = exponent.find_first_not_of('0');
        exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
        text = mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    return text;
}

Json f32(float value) {
    if (!std::isfinite(value)) return Json(static_cast<double>(value));
    // The shortest text of the float, read back as a double, prints as that same text.
    std::string text = format_f32(value);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return Json(d);
}

namespace detail {

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<int64_t> read_signed(const Json& v, int64_t min, int64_t max, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(max)) {
            return tl::unexpected(invalid_value_integer(std::to_string(u), type_name));
        }
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < min || i > max) {
            return tl::unexpected(invalid_value_integer(std::to_string(i), type_name));
        }
        return i;
    }
    return tl::unexpected(invalid_type(v, type_name));
}

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > max) return tl::unexpected(invalid_value_integer(std::to_string(u), type_name));
        return u;
    }
    if (v.is_number_integer()) {
        // Only negative values land here: nlohmann stores non-negative integers as unsigned.
        int64_t i = v.get<int64_t>();
        if (i < 0 || static_cast<uint64_t>(i) > max) {
            return tl::unexpected(invalid_value_integer(std::to_string(i), type_name));
        }
        return static_cast<uint64_t>(i);
    }
    return tl::unexpected(invalid_type(v, type_name));
}

Result<double> read_double(const Json& v, std::string_view type_name) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return tl::unexpected(invalid_type(v, type_name));
}

std::string_view integer_type_name(std::size_t size, bool is_signed) {
    switch (size) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

}  // namespace detail

Result<ObjectReader> ObjectReader::open(const Json& value, std::string_view expected) {
    if (!value.is_object()) return tl::unexpected(invalid_type(value, expected));
    return ObjectReader(value);
}

const Json* ObjectReader::find(std::string_view key) const {
    const auto& members = object_->get_ref<const Json::object_t&>();
    if (members.size() <= kIndexedMembers) {
        for (const auto& member : members)
            if (member.first == key) return &member.second;
        return nullptr;
    }
    if (!index_) {
        auto index = std::make_shared<Index>();
        index->reserve(members.size());
        for (const auto& member : members) index->emplace(member.first, &member.second);
        index_ = std::move(index);
    }
    const auto at = index_->find(key);
    return at == index_->end() ? nullptr : at->second;
}

}  // namespace tavvel_lib::util::json
