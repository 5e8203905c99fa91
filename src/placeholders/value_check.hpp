#pragma once
// Whether a value fits its placeholder's type, and what the type wants when it does not. The
// same words reach the form beside the field and the fill commands that refuse the value.
//
// text    anything.
// number  digits with an optional sign and decimal part; the decimal mark is "." or ",", and
//         groups of three may be set apart by ",", ".", "'", a space or a narrow space, one
//         kind per value: 1234.5, -1,234.50, 1.234,50, 1 234,50, 12'345.
// money   a number as above with an optional currency before or after it: a sign such as €,
//         $ or £, a three-letter code such as EUR, or one of the short words Kč, zł, kr, Ft.
// date    a calendar day written year-month-day, 2026-12-18, from kFirstDate to kLastDate.
// choice  exactly one of the options the placeholder lists: [SIZE:choice(S|M|L)].
// An empty value always fits: it leaves its placeholder as written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placeholders/replace.hpp"
#include "placeholders/types.hpp"

namespace tavvel_lib::placeholders::value_check {

inline constexpr std::string_view kFirstDate = "1900-01-01";
inline constexpr std::string_view kLastDate = "2199-12-31";
// Longer than any amount a document states; keeps a pasted page out of the checks.
inline constexpr std::size_t kMaxNumberChars = 64;

// Why `value` does not fit a placeholder of this type (and these options), in one or two
// sentences; nothing when it fits.
std::optional<std::string> check_value(types::PlaceholderType type,
                                       const std::vector<std::string>& options,
                                       std::string_view value);

// The first given value that does not fit its placeholder, as "NAME: why"; values of names
// the text does not hold are not judged.
std::optional<std::string> check_values(const std::vector<types::Placeholder>& placeholders,
                                        const replace::Values& values);

}  // namespace tavvel_lib::placeholders::value_check
