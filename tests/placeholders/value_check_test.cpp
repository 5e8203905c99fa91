// Each type's check as one table: values that fit, values refused with the words the form and
// the fill commands show, and the edges of dates, numbers and choices.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "placeholders/parser.hpp"
#include "placeholders/value_check.hpp"

namespace {

using namespace tavvel_lib::placeholders;
using types::PlaceholderType;
using value_check::check_value;

// One call of check_value and its full answer. The options matter to Choice rows alone; the other
// rows leave them empty.
struct Case {
    PlaceholderType type;
    std::vector<std::string> options;
    std::string value;
    std::optional<std::string> want;  // nothing: fits
};

// These endings start with a space because each row puts the refused value in quotation marks
// before them.
const std::string kNotANumber =
    " is not a number. Write digits with an optional sign and decimal part, such as 1234.5, "
    "1,234.50 or 1 234,50.";
const std::string kNotMoney =
    " is not an amount of money. Write digits with an optional currency, such as 1,234.50, "
    "1 234,50 € or EUR 99.";
// This ending is for values of the wrong shape. A well-formed date that does not exist, or lies
// out of range, gets a message of its own without quotation marks.
const std::string kNotADate =
    " is not a date written year-month-day. Write a date as year-month-day, such as 2026-12-18.";
const std::vector<std::string> kSizes = {"S", "M", "L"};

// Dates are held to the calendar as well as to their shape: 2024-02-29 fits, but 2100-02-29 does
// not, since a century is a leap year only when 400 divides it. Day 00 is answered with the length
// of the month. Choices compare letter case, so "m" is refused where "M" is offered, and a refusal
// lists ten options at most, with an ellipsis for the rest.
TEST(ValueCheck, EachTypeAsTheTable) {
    using T = PlaceholderType;
    // Comma and point may each group digits or mark decimals, so 1,234.50 and 1.234,50 both fit.
    // Groups need three digits: 1,23,456 fails on its middle group and 1.234.5 on its last. Two
    // kinds of grouping do not mix, as in 1,234 567. 64 digits still fit; 65 are refused, and the
    // message quotes the first 40 with an ellipsis. Money takes one currency, before or after the
    // number, and one sign. A control character is quoted in escaped form.
    const std::vector<Case> cases = {
        {T::Text, {}, "Leeds", std::nullopt},
        {T::Number, {}, "", std::nullopt},  // empty leaves the placeholder
        {T::Number, {}, "1234", std::nullopt},
        {T::Number, {}, "-1234.5", std::nullopt},
        {T::Number, {}, "1,234.50", std::nullopt},
        {T::Number, {}, "1.234,50", std::nullopt},
        {T::Number, {}, "1 234,50", std::nullopt},
        {T::Number, {}, "1\u00a0234,50", std::nullopt},
        {T::Number, {}, "12'345", std::nullopt},
        {T::Number, {}, " 12,5 ", std::nullopt},
        {T::Number, {}, ".5", std::nullopt},
        {T::Number, {}, "Leeds", "“Leeds”" + kNotANumber},
        {T::Number, {}, "12 apples", "“12 apples”" + kNotANumber},
        {T::Number, {}, "1,23,456", "“1,23,456”" + kNotANumber},
        {T::Number, {}, "1,234,5.6", "“1,234,5.6”" + kNotANumber},
        {T::Number, {}, "1.234.5", "“1.234.5”" + kNotANumber},
        {T::Number, {}, "1,234 567", "“1,234 567”" + kNotANumber},
        {T::Number, {}, "1,5,", "“1,5,”" + kNotANumber},
        {T::Number, {}, "--1", "“--1”" + kNotANumber},
        {T::Number, {}, "-", "“-”" + kNotANumber},
        {T::Number, {}, "1e5", "“1e5”" + kNotANumber},
        {T::Number, {}, "100 EUR", "“100 EUR”" + kNotANumber},
        {T::Number, {}, std::string(64, '9'), std::nullopt},
        {T::Number, {}, std::string(65, '9'), "“" + std::string(40, '9') + "…”" + kNotANumber},
        {T::Money, {}, "1,234.50", std::nullopt},
        {T::Money, {}, "1 234,50 €", std::nullopt},
        {T::Money, {}, "€1,234.50", std::nullopt},
        {T::Money, {}, "-€5", std::nullopt},
        {T::Money, {}, "EUR 99", std::nullopt},
        {T::Money, {}, "100 EUR", std::nullopt},
        {T::Money, {}, "1 500 Kč", std::nullopt},
        {T::Money, {}, "Leeds", "“Leeds”" + kNotMoney},
        {T::Money, {}, "€", "“€”" + kNotMoney},
        {T::Money, {}, "€5€", "“€5€”" + kNotMoney},
        {T::Money, {}, "-€-5", "“-€-5”" + kNotMoney},
        {T::Money, {}, "EURO 5", "“EURO 5”" + kNotMoney},
        {T::Date, {}, "2026-12-18", std::nullopt},
        {T::Date, {}, "2024-02-29", std::nullopt},
        {T::Date, {}, "1900-01-01", std::nullopt},
        {T::Date, {}, "2199-12-31", std::nullopt},
        {T::Date,
         {},
         "0001-01-01",
         "0001-01-01 is outside the dates this field takes: write one from 1900-01-01 to "
         "2199-12-31."},
        {T::Date,
         {},
         "2200-01-01",
         "2200-01-01 is outside the dates this field takes: write one from 1900-01-01 to "
         "2199-12-31."},
        {T::Date,
         {},
         "2026-02-31",
         "2026-02-31 is not a day of the calendar: February 2026 has 28 days."},
        {T::Date,
         {},
         "2100-02-29",
         "2100-02-29 is not a day of the calendar: February 2100 has 28 days."},
        {T::Date,
         {},
         "2026-13-01",
         "2026-13-01 is not a day of the calendar: a year has months 01 to 12."},
        {T::Date,
         {},
         "2026-00-10",
         "2026-00-10 is not a day of the calendar: a year has months 01 to 12."},
        {T::Date,
         {},
         "2026-04-00",
         "2026-04-00 is not a day of the calendar: April 2026 has 30 days."},
        {T::Date, {}, "18.12.2026", "“18.12.2026”" + kNotADate},
        {T::Date, {}, "2026-1-18", "“2026-1-18”" + kNotADate},
        {T::Date, {}, "2026-12-1x", "“2026-12-1x”" + kNotADate},
        {T::Date, {}, "Leeds", "“Leeds”" + kNotADate},
        {T::Choice, kSizes, "M", std::nullopt},
        {T::Choice, kSizes, "m", "“m” is not one of the options: S, M or L."},
        {T::Choice, kSizes, "XL", "“XL” is not one of the options: S, M or L."},
        {T::Choice, {"Yes"}, "No", "“No” is not one of the options: Yes."},
        {T::Choice,
         {},
         "anything",
         "This choice lists no options; write them in the placeholder, such as "
         "[SIZE:choice(S|M|L)]."},
        {T::Choice,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
         "z",
         "“z” is not one of the options: a, b, c, d, e, f, g, h, i, j, …."},
        {T::Number, {}, "\x01x", "“\\u{1}x”" + kNotANumber},
    };
    for (const Case& c : cases) {
        // Comparing optionals checks both whether there is a refusal and its exact words. Rows
        // have no label, so the type and the value identify the one that failed.
        EXPECT_EQ(check_value(c.type, c.options, c.value), c.want)
            << types::type_word(c.type) << " " << c.value;
    }
}

TEST(ValueCheck, TheValuesOfATextAreJudgedByItsPlaceholders) {
    // Three names are left: A, B and C. The D stands in a code span, and B is declared twice with
    // different options.
    const auto found = parser::extract_placeholders(
        "[A:number] [B:choice( Open | Closed |Open| )] [C] [B:choice(X)] `[D:number]` "
        "[NOTE:see(below)] {{E:text(x)}}");
    // Options follow a choice alone: other words with parentheses are no placeholders.
    ASSERT_EQ(found.size(), 3u);
    // Options are trimmed, the blank one is dropped and the repeated Open is kept once. The list
    // comes from the first declaration, so the later X is not added.
    EXPECT_EQ(found[1].options, (std::vector<std::string>{"Open", "Closed"}));
    using value_check::check_values;
    // D is no placeholder of this text, so its value is not judged; as a number, "Leeds" would
    // have been refused.
    EXPECT_EQ(check_values(found, {{"A", "12"}, {"B", "Closed"}, {"C", "x"}, {"D", "Leeds"}}),
              std::nullopt);
    // X is refused although the second declaration of B lists it. The message names the
    // placeholder and then repeats what check_value says.
    EXPECT_EQ(check_values(found, {{"A", "12"}, {"B", "X"}}),
              "The value for B does not fit: “X” is not one of the options: Open or Closed.");
    // B and C have no value here, and that is not reported; only the values given are judged.
    EXPECT_EQ(check_values(found, {{"A", "Leeds"}}),
              "The value for A does not fit: “Leeds”" + kNotANumber);
}

}  // namespace
