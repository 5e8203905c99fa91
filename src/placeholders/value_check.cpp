/*
 * Checks the values given for placeholders against their types and answers with nothing when a
 * value fits, or with a sentence to show when it does not. check_values looks up each
 * placeholder's value by name and hands it to check_value, which picks the check for the type.
 * Numbers and amounts are decoded to UTF-32 and trimmed first, so lengths and positions there
 * count characters; dates and choices are compared as the bytes given. Nothing is converted or
 * stored: a value is only accepted or refused.
 */
#include "placeholders/value_check.hpp"

#include <array>
#include <cstdint>

#include "util/text.hpp"

namespace tavvel_lib::placeholders::value_check {
namespace {

using types::PlaceholderType;

constexpr std::size_t kShownChars = 40;
constexpr std::size_t kShownOptions = 10;

const std::string kNumberExamples = "such as 1234.5, 1,234.50 or 1 234,50";
const std::string kMoneyExamples = "such as 1,234.50, 1 234,50 € or EUR 99";

std::u32string scalars(std::string_view text) {
    std::u32string out;
    util::for_each_scalar(text,
                          [&](uint32_t cp, std::size_t, std::size_t) { out += char32_t(cp); });
    return out;
}

bool is_space(char32_t c) { return util::is_unicode_space(uint32_t(c)); }

// The result is a view into the caller's characters, so their string must outlive it.
std::u32string_view trimmed(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_sign(char32_t c) { return c == U'+' || c == U'-' || c == U'\u2212'; }
// Comma and dot can also be the decimal mark; is_number settles which role they play. The last
// three are the no-break, narrow no-break and thin spaces.
bool is_group_mark(char32_t c) {
    return c == U',' || c == U'.' || c == U'\'' || c == U' ' || c == U'\u00A0' || c == U'\u202F' ||
           c == U'\u2009';
}

// Digits, or groups of three after a first of one to three set apart by one kind of mark.
// Gives the mark (0 for none), or nothing when `s` is no such integer.
std::optional<char32_t> integer_part(std::u32string_view s) {
    if (s.empty()) return std::nullopt;
    char32_t mark = 0;
    std::size_t group = 0;
    bool first = true;
    for (char32_t c : s) {
        if (is_digit(c)) {
            ++group;
            continue;
        }
        if (!is_group_mark(c) || (mark != 0 && c != mark)) return std::nullopt;
        // The first group needs one to three digits and each later one exactly three, so
        // "1,234,567" passes while ",123" and "1234,567" do not. The last group has no mark after
        // it and is checked behind the loop.
        if (first ? (group == 0 || group > 3) : group != 3) return std::nullopt;
        mark = c;
        first = false;
        group = 0;
    }
    if (mark != 0 && group != 3) return std::nullopt;
    if (mark == 0 && group == 0) return std::nullopt;
    return mark;
}

bool all_digits(std::u32string_view s) {
    if (s.empty()) return false;
    for (char32_t c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool is_number(std::u32string_view s) {
    if (!s.empty() && is_sign(s.front())) s.remove_prefix(1);
    if (s.empty()) return false;
    // Tests whether there is a result, not the mark in it: plain digits give a mark of 0 and still
    // count.
    if (integer_part(s)) return true;
    // Not an integer, so the last dot or comma must be the decimal mark with only digits after it.
    // "1,234.50" splits into "1,234" and "50".
    const std::size_t mark = s.find_last_of(U".,");
    if (mark == std::u32string_view::npos || !all_digits(s.substr(mark + 1))) return false;
    const std::u32string_view whole = s.substr(0, mark);
    if (whole.empty()) return true;  // ".5"
    const auto grouping = integer_part(whole);
    // The decimal mark must differ from the grouping mark: "1.234.5" is refused because its whole
    // part is already grouped by dots. An ungrouped "1234,5" passes, since its mark is 0.
    return grouping && *grouping != s[mark];
}

constexpr std::array<std::u32string_view, 22> kCurrencySigns = {
    U"€", U"$", U"£", U"¥", U"₹", U"₽", U"₺", U"₩",   U"₪",   U"₫", U"₴",
    U"₦", U"₱", U"฿", U"₡", U"₲", U"₵",   U"₸", U"₼", U"₾", U"¢", U"₣"};
// "Fr." must stay ahead of "Fr": the first match wins, and the shorter one would leave the dot of
// "Fr. 5" in front of the number.
constexpr std::array<std::u32string_view, 7> kCurrencyWords = {U"Kč",  U"zł", U"kr", U"Ft",
                                                               U"Fr.", U"Fr", U"lei"};

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

// The length of the currency `s` starts with (`at_end`: ends with); 0 when none.
std::size_t currency_length(std::u32string_view s, bool at_end) {
    auto matches = [&](std::u32string_view token) {
        return at_end ? s.ends_with(token) : s.starts_with(token);
    };
    for (auto sign : kCurrencySigns)
        if (matches(sign)) return sign.size();
    for (auto word : kCurrencyWords)
        if (matches(word)) return word.size();
    // Three capitals A to Z count as a currency code without being looked up in a list.
    if (s.size() >= 3) {
        const auto code = at_end ? s.substr(s.size() - 3) : s.substr(0, 3);
        if (is_ascii_upper(code[0]) && is_ascii_upper(code[1]) && is_ascii_upper(code[2])) return 3;
    }
    return 0;
}

// Takes off a leading sign, then one currency from the front or, failing that, from the end, and
// gives the rest with its sign to is_number. "-$5" becomes "-5"; "$5 USD" fails because only the
// "$" is removed.
bool is_money(std::u32string_view s) {
    std::u32string sign;
    if (!s.empty() && is_sign(s.front())) {
        sign = s.front();
        s.remove_prefix(1);
    }
    if (std::size_t n = currency_length(s, false)) {
        s = trimmed(s.substr(n));
    } else if (std::size_t m = currency_length(s, true)) {
        s = trimmed(s.substr(0, s.size() - m));
    }
    // The sign may stand before the currency or after it, as in "-$5" and "$-5", but not in both
    // places.
    if (!sign.empty() && !s.empty() && is_sign(s.front())) return false;
    return is_number(sign + std::u32string(s));
}

// The value as a message quotes it: one line, at most kShownChars characters.
std::string shown(std::string_view value) {
    std::string out;
    std::size_t chars = 0;
    bool cut = false;
    util::for_each_scalar(value, [&](uint32_t, std::size_t at, std::size_t len) {
        if (cut) return;
        // True at the first character past the limit, so the ellipsis appears only when something
        // was left out. Escaping comes after the cut, so no escape sequence is split, though it
        // may lengthen the quote.
        if (chars++ == kShownChars) {
            cut = true;
            return;
        }
        out.append(value.substr(at, len));
    });
    return "“" + util::escape_controls(out) + (cut ? "…" : "") + "”";
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; month_name needs the same.
int days_in(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[std::size_t(month - 1)];
}

const char* month_name(int month) {
    static constexpr std::array<const char*, 12> kNames = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    return kNames[std::size_t(month - 1)];
}

std::optional<std::string> check_date(std::string_view raw) {
    const std::string_view v = raw;
    // Reads n digits as a number, or gives -1 if one of the bytes is no digit. The length test
    // below must come before any call, as the indexes are not checked here.
    auto digits = [&](std::size_t from, std::size_t n) {
        int out = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return -1;
            out = out * 10 + (v[i] - '0');
        }
        return out;
    };
    const std::string wanted = "Write a date as year-month-day, such as 2026-12-18.";
    if (v.size() != 10 || v[4] != '-' || v[7] != '-')
        return shown(raw) + " is not a date written year-month-day. " + wanted;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    if (year < 0 || month < 0 || day < 0)
        return shown(raw) + " is not a date written year-month-day. " + wanted;
    // This has to precede the day test, which uses the month as a table index.
    if (month < 1 || month > 12)
        return std::string(v) + " is not a day of the calendar: a year has months 01 to 12.";
    if (day < 1 || day > days_in(year, month))
        return std::string(v) + " is not a day of the calendar: " + month_name(month) + " " +
               std::to_string(year) + " has " + std::to_string(days_in(year, month)) + " days.";
    // Plain text comparison works because year, month and day have fixed widths and run from
    // largest to smallest unit.
    if (v < kFirstDate || v > kLastDate)
        return std::string(v) + " is outside the dates this field takes: write one from " +
               std::string(kFirstDate) + " to " + std::string(kLastDate) + ".";
    return std::nullopt;
}

std::optional<std::string> check_choice(const std::vector<std::string>& options,
                                        std::string_view value) {
    if (options.empty())
        return std::string(
            "This choice lists no options; write them in the placeholder, such as "
            "[SIZE:choice(S|M|L)].");
    // The match is byte for byte, with no trimming or case folding: "s" or " S" does not select
    // "S".
    for (const auto& o : options)
        if (o == value) return std::nullopt;
    std::string list;
    const std::size_t n = std::min(options.size(), kShownOptions);
    for (std::size_t i = 0; i < n; ++i) {
        // " or " goes before the last option only when the whole list is shown: "S, M or L". A
        // list of twelve shows ten with commas and ends in an ellipsis.
        if (i > 0) list += i + 1 == n && n == options.size() ? " or " : ", ";
        list += options[i];
    }
    if (n < options.size()) list += ", …";
    return shown(value) + " is not one of the options: " + list + ".";
}

}  // namespace

std::optional<std::string> check_value(PlaceholderType type,
                                       const std::vector<std::string>& options,
                                       std::string_view value) {
    // An empty value passes for every type, even a choice that lists no options.
    if (value.empty()) return std::nullopt;
    // A UTF-8 character takes at most four bytes, so a longer value must exceed kMaxNumberChars
    // characters and is not decoded. Surrounding spaces count here, but not in the s.size() tests
    // below.
    const bool too_long = value.size() > kMaxNumberChars * 4;
    const std::u32string all = too_long ? std::u32string() : scalars(value);
    const std::u32string_view s = trimmed(all);
    switch (type) {
        case PlaceholderType::Text:
            return std::nullopt;
        case PlaceholderType::Choice:
            return check_choice(options, value);
        case PlaceholderType::Date:
            return check_date(value);
        case PlaceholderType::Number: {
            if (too_long || s.size() > kMaxNumberChars || !is_number(s))
                return shown(value) +
                       " is not a number. Write digits with an optional sign and "
                       "decimal part, " +
                       kNumberExamples + ".";
            return std::nullopt;
        }
        case PlaceholderType::Money: {
            if (too_long || s.size() > kMaxNumberChars || !is_money(s))
                return shown(value) +
                       " is not an amount of money. Write digits with an optional "
                       "currency, " +
                       kMoneyExamples + ".";
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Stops at the first value that does not fit, in the order of the placeholders. Placeholders
// without a value are passed over, and values whose name matches no placeholder are never looked
// at.
std::optional<std::string> check_values(const std::vector<types::Placeholder>& placeholders,
                                        const replace::Values& values) {
    for (const auto& p : placeholders) {
        const auto given = values.find(p.name);
        if (given == values.end()) continue;
        if (auto why = check_value(p.placeholder_type, p.options, given->second))
            return "The value for " + p.name + " does not fit: " + *why;
    }
    return std::nullopt;
}

}  // namespace tavvel_lib::placeholders::value_check
