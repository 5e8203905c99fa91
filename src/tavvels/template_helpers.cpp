/*
 * Supplies the functions that template text can call by name. Each takes its arguments as JSON
 * values and returns a JSON value; register_tavvel_helpers binds them to the engine. The text
 * helpers read a missing or non-text argument as empty text rather than failing, while the
 * comparisons first check that both arguments are there. Equality takes any JSON value; the four
 * orderings share one builder and accept integers only.
 */
#include "tavvels/template_helpers.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/case_fold.hpp"
#include "text/count.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tavvel_lib::tavvels::template_helpers {

using template_engine::Helper;
using template_engine::HelperArgs;
using template_engine::TemplateEngine;

namespace {

// The text of x: x when it is a string, empty otherwise.
std::string_view text_of(const HelperArgs& args, std::size_t i) {
    // The view points into the argument's own string, so it must not outlive args.
    if (i >= args.size() || !args[i].is_string()) return {};
    return args[i].get_ref<const std::string&>();
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

Result<Json> upper(const HelperArgs& args) {
    icu::UnicodeString s = from_utf8(text_of(args, 0));
    // The root locale keeps the result the same on every system, whatever its language setting.
    return Json(to_utf8(s.toUpper(icu::Locale::getRoot())));
}

Result<Json> lower(const HelperArgs& args) { return Json(text::lower_full(text_of(args, 0))); }

Result<Json> capitalize(const HelperArgs& args) {
    const std::string_view text = text_of(args, 0);
    if (text.empty()) return Json("");
    uint32_t cp = 0;
    std::size_t len = util::decode_utf8_at(text, 0, cp);
    // No character could be decoded at the start, so the text stays as it is.
    if (len == 0) return Json(std::string(text));
    icu::UnicodeString first(static_cast<UChar32>(cp));
    first.toUpper(icu::Locale::getRoot());
    // Only the first character of the mapping: ß becomes S, not SS.
    icu::UnicodeString lead(first.char32At(0));
    return Json(to_utf8(lead) + std::string(text.substr(len)));
}

// The length counts Unicode scalars, not bytes, and the suffix comes on top of it. For "héllo" and
// 2 the scalar reached with seen == 2 starts at byte 3, so the result is "hé...". A text of
// exactly that length leaves cut unset and comes back without a suffix.
Result<Json> truncate(const HelperArgs& args) {
    if (args.size() == 0) return Json("");
    const std::string_view text = text_of(args, 0);
    // A missing, negative, fractional or non-numeric length leaves this default in place.
    uint64_t length = 100;
    if (args.size() > 1) {
        const Json& l = args[1];
        if (l.is_number_unsigned())
            length = l.get<uint64_t>();
        else if (l.is_number_integer() && l.get<int64_t>() >= 0)
            length = static_cast<uint64_t>(l.get<int64_t>());
    }
    std::string suffix = "...";
    if (args.size() > 2 && args[2].is_string()) suffix = args[2].get<std::string>();
    std::size_t seen = 0;
    std::size_t cut = std::string_view::npos;
    util::for_each_scalar(text, [&](uint32_t, std::size_t offset, std::size_t) {
        if (seen == length && cut == std::string_view::npos) cut = offset;
        ++seen;
    });
    if (cut == std::string_view::npos) return Json(std::string(text));
    return Json(std::string(text.substr(0, cut)) + suffix);
}

// Bytes that are not valid UTF-8 are replaced; the default handler of dump would throw.
std::string compact(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only a missing x, null and "" give way to the fallback; false, 0 and [] are values and are
// written as JSON. A fallback that is not a string counts as empty.
Result<Json> default_helper(const HelperArgs& args) {
    std::string fallback;
    if (args.size() > 1 && args[1].is_string()) fallback = args[1].get<std::string>();
    if (args.size() == 0) return Json(fallback);
    const Json& x = args[0];
    if (x.is_null() || (x.is_string() && x.get_ref<const std::string&>().empty())) {
        return Json(fallback);
    }
    if (x.is_string()) return x;
    return Json(compact(x));
}

Result<Json> json_helper(const HelperArgs& args) {
    if (args.size() == 0) return Json("null");
    return Json(args[0].dump(2, ' ', false, Json::error_handler_t::replace));
}

// The count is returned as text, so eq does not match it with the number 3, and the orderings
// refuse it.
Result<Json> word_count(const HelperArgs& args) {
    return Json(std::to_string(util::count_words(text_of(args, 0))));
}

Result<Json> char_count_helper(const HelperArgs& args) {
    return Json(std::to_string(text::char_count(text_of(args, 0))));
}

// The offset of an RFC 3339 date-time that has already parsed: "Z" or "+hh:mm".
int offset_seconds(std::string_view text) {
    // The caller must have parsed the text first: the indexing relies on the six characters of the
    // zone. "+05:30" gives 5 * 3600 + 30 * 60 = 19800.
    const char last = text.back();
    if (last == 'Z' || last == 'z') return 0;
    const std::string_view zone = text.substr(text.size() - 6);
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    const int seconds = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -seconds : seconds;
}

// The longest text a date format may give; past it the date is written unchanged.
constexpr std::size_t kMaxDateTextBytes = 64 * 1024;

Result<Json> date_format(const HelperArgs& args) {
    const std::string date(text_of(args, 0));
    const std::string format =
        args.size() > 1 && args[1].is_string() ? args[1].get<std::string>() : "%Y-%m-%d";
    auto instant = util::parse_rfc3339(date);
    // A text that does not parse is written unchanged; the helper reports no error for it.
    if (!instant) return Json(date);
    const int offset = offset_seconds(date);
    // The moment in its own offset, not in UTC or local time.
    const auto local =
        std::chrono::floor<std::chrono::seconds>(*instant) + std::chrono::seconds(offset);
    // 23:30+02:00 is 21:30 in UTC; with 7200 seconds added, gmtime_r gives back 23:30 as hour and
    // minute.
    const std::time_t t = std::chrono::system_clock::to_time_t(local);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return Json(date);
    // gmtime_r leaves the offset at zero; %z needs the real one.
    tm.tm_gmtoff = offset;
    static char zone_name[] = "";
    tm.tm_zone = zone_name;
    // strftime returns 0 both for a buffer that is too small and for empty output, so an empty
    // format is settled before the loop.
    if (format.empty()) return Json("");
    // The 8 bytes of "%Y-%m-%d" start with a buffer of 96, and each retry doubles it; 49152 is the
    // last size tried, as 98304 is past the limit.
    std::string buffer(format.size() * 4 + 64, '\0');
    while (buffer.size() <= kMaxDateTextBytes) {
        const std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
        if (n > 0) {
            buffer.resize(n);
            return Json(std::move(buffer));
        }
        buffer.resize(buffer.size() * 2);
    }
    // A format that writes nothing, or too much: the date as it came.
    return Json(date);
}

Result<Json> chain(const HelperArgs&) { return Json(""); }

// Same JSON type and value; an integer never equals a fractional number; object members
// compare as sets.
bool json_equal(const Json& a, const Json& b) {
    const bool ai = a.is_number_integer();
    const bool bi = b.is_number_integer();
    if (ai || bi) {
        if (!(ai && bi)) return false;
        // is_number_integer is true for signed and unsigned storage alike, so the same number may
        // come in either form. The sign test keeps -1 from matching 18446744073709551615 after the
        // cast.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            const int64_t sv = s.get<int64_t>();
            return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
        }
        return a.is_number_unsigned() ? a.get<uint64_t>() == b.get<uint64_t>()
                                      : a.get<int64_t>() == b.get<int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // Keys are unique within an object, so equal sizes plus each member of a found in b is
        // enough.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Runs before args[0] and args[1] are read; further arguments are ignored.
Status two_arguments(const HelperArgs& args) {
    if (args.size() < 1)
        return fail(fmt::format("{} needs two arguments; argument a is missing.", args.name()));
    if (args.size() < 2)
        return fail(fmt::format("{} needs two arguments; argument b is missing.", args.name()));
    return ok();
}

Result<Json> eq(const HelperArgs& args) {
    TRY(two_arguments(args));
    return Json(json_equal(args[0], args[1]));
}

Result<Json> ne(const HelperArgs& args) {
    TRY(two_arguments(args));
    return Json(!json_equal(args[0], args[1]));
}

Result<int64_t> i64_argument(const HelperArgs& args, std::size_t i) {
    const Json& v = args[i];
    // A path that validation data cannot supply stands for an integer of the real data.
    if (args.placeholder(i)) return int64_t{0};
    if (v.is_number_unsigned()) {
        // A number past the int64_t range drops through to the error instead of wrapping.
        if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return static_cast<int64_t>(v.get<uint64_t>());
        }
    } else if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    return fail(fmt::format("The argument {} of {} is {}, expected i64.", i == 0 ? "a" : "b",
                            args.name(), util::json::describe(v)));
}

template <class Compare>
Helper ordering(Compare compare) {
    return [compare](const HelperArgs& args) -> Result<Json> {
        TRY(two_arguments(args));
        // a is converted first, so with two bad arguments the message names a.
        const int64_t a = TRY(i64_argument(args, 0));
        const int64_t b = TRY(i64_argument(args, 1));
        return Json(compare(a, b));
    };
}

}  // namespace

// The strings are the names templates write, so renaming one breaks the templates that use it.
void register_tavvel_helpers(TemplateEngine& engine) {
    engine.register_helper("upper", upper);
    engine.register_helper("lower", lower);
    engine.register_helper("capitalize", capitalize);
    engine.register_helper("truncate", truncate);
    engine.register_helper("default", default_helper);
    engine.register_helper("json", json_helper);
    engine.register_helper("word_count", word_count);
    engine.register_helper("char_count", char_count_helper);
    engine.register_helper("date_format", date_format);
    engine.register_helper("chain", chain);
    engine.register_helper("eq", eq);
    engine.register_helper("ne", ne);
    engine.register_helper("gt", ordering([](int64_t a, int64_t b) { return a > b; }));
    engine.register_helper("lt", ordering([](int64_t a, int64_t b) { return a < b; }));
    engine.register_helper("gte", ordering([](int64_t a, int64_t b) { return a >= b; }));
    engine.register_helper("lte", ordering([](int64_t a, int64_t b) { return a <= b; }));
}

}  // namespace tavvel_lib::tavvels::template_helpers
