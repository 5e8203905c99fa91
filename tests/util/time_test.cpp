/*
 * Checks the conversions between clock instants and text: RFC 3339 in plain, millisecond and
 * precise form, SQLite's date and time format, and the millisecond count from the epoch. Expected
 * instants come from Unix seconds and nanoseconds through one helper, so formatter and parser are
 * first tested against fixed numbers. The round-trip test then feeds formatted text to the parser
 * and expects the instant cut to the precision that the text carries.
 */
#include "util/time.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavvel_lib::util {
namespace {

using namespace std::chrono;

// The offset may be negative: at(0, -1000000) is one millisecond before the epoch. The cast goes
// to the clock's own tick and would drop finer digits, so the cases with 5 or 123456789 ns need a
// clock that counts nanoseconds.
SystemTime at(int64_t unix_seconds, int64_t nanos = 0) {
    return SystemTime(
        duration_cast<SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(Rfc3339, FormatsInUtc) {
    struct Case {
        SystemTime t;
        const char* plain;
        // Milliseconds are cut, not rounded: 999999000 ns prints as .999, where rounding would
        // carry the leap-day case into 1 March.
        const char* millis;
        const char* precise;
    };
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        {at(1738324800, 123000000), "2025-01-31T12:00:00Z", "2025-01-31T12:00:00.123Z",
         "2025-01-31T12:00:00.123Z"},
        {at(1709251199, 999999000), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999Z",
         "2024-02-29T23:59:59.999999Z"},
        {at(951868800, 5), "2000-03-01T00:00:00Z", "2000-03-01T00:00:00.000Z",
         "2000-03-01T00:00:00.000000005Z"},
        {at(-14182940), "1969-07-20T20:17:40Z", "1969-07-20T20:17:40.000Z", "1969-07-20T20:17:40Z"},
        // Before the epoch the fraction still counts forward from the whole second.
        {at(0, -1000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z",
         "1969-12-31T23:59:59.999Z"},
        {at(2147483648), "2038-01-19T03:14:08Z", "2038-01-19T03:14:08.000Z",
         "2038-01-19T03:14:08Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.t), c.plain);
        EXPECT_EQ(format_rfc3339(c.t, true), c.millis);
        EXPECT_EQ(format_rfc3339_precise(c.t), c.precise);
    }
}

TEST(Rfc3339, ParsesOffsetsAndFractionsToUtc) {
    // The offset is taken off to reach UTC: 14:00 at +02:00 and 06:30 at -05:30 are both 12:00Z,
    // and 01:00 on 1 February at +13:00 falls back to 31 January. Fraction digits past the ninth
    // are dropped.
    const std::pair<const char*, SystemTime> cases[] = {
        {"2025-01-31T12:00:00Z", at(1738324800)},
        {"2025-01-31t12:00:00z", at(1738324800)},
        {"2025-01-31 12:00:00Z", at(1738324800)},
        {"2025-01-31T14:00:00+02:00", at(1738324800)},
        {"2025-01-31T06:30:00-05:30", at(1738324800)},
        {"2025-02-01T01:00:00+13:00", at(1738324800)},
        {"2025-01-31T12:00:00-00:00", at(1738324800)},
        {"2025-01-31T12:00:00.5Z", at(1738324800, 500000000)},
        {"2025-01-31T12:00:00.123456789Z", at(1738324800, 123456789)},
        {"2025-01-31T12:00:00.1234567891234Z", at(1738324800, 123456789)},
        {"2025-01-31T14:00:00.25+02:00", at(1738324800, 250000000)},
        {"2024-02-29T23:59:59Z", at(1709251199)},
        {"1969-07-20T20:17:40Z", at(-14182940)},
        {"2016-12-31T23:59:60Z", at(1483228800)},  // leap second runs into the next day
    };
    for (const auto& [text, expected] : cases) {
        auto r = parse_rfc3339(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(*r, expected) << text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    // Field widths are fixed and the whole text must be used up, so a one-digit month, an offset
    // without its colon and a space at either end are refused. Second 60 is read as a leap second,
    // 61 is not.
    const char* bad[] = {
        "",
        "2025-01-31",
        "2025-01-31T12:00:00",  // no offset
        "2025-01-31T12:00Z",    // no seconds
        "2025-1-31T12:00:00Z",
        "2025-01-31X12:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-00-10T00:00:00Z",
        "2023-02-29T00:00:00Z",  // not a leap year
        "2025-04-31T00:00:00Z",
        "2025-01-31T24:00:00Z",
        "2025-01-31T12:60:00Z",
        "2025-01-31T12:00:61Z",
        "2025-01-31T12:00:00.Z",
        "2025-01-31T12:00:00+2:00",
        "2025-01-31T12:00:00+0200",
        "2025-01-31T12:00:00+24:00",
        "2025-01-31T12:00:00+02:60",
        "2025-01-31T12:00:00Zjunk",
        "2025-01-31T12:00:00+02:00 ",
        " 2025-01-31T12:00:00Z",
        "2025-01-31T12:00:00 UTC",
    };
    for (const char* text : bad) {
        auto r = parse_rfc3339(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message().find("is not an RFC 3339 date and time"), std::string::npos)
            << r.error().message();
    }
}

TEST(Rfc3339, RefusesDatesTheClockCannotHold) {
    // These are well formed and name real days, but a 64-bit count of nanoseconds from 1970
    // reaches only about 292 years either way. The parser has to report that instead of
    // overflowing; the year 2200 still fits.
    for (const char* text :
         {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
        auto r = parse_rfc3339(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message().find("outside the supported range"), std::string::npos);
    }
    EXPECT_FALSE(parse_sqlite_datetime("9999-12-31 23:59:59"));
    EXPECT_EQ(*parse_rfc3339("2200-01-01T00:00:00Z"), at(7258118400));
}

TEST(Rfc3339, FormatAndParseRoundTrip) {
    const SystemTime samples[] = {at(0), at(1738324800, 123456789), at(-86400 * 365 * 30, 7000),
                                  at(7258118399, 999999999), at(1, 1000)};
    for (SystemTime t : samples) {
        EXPECT_EQ(*parse_rfc3339(format_rfc3339_precise(t)), t);
        // floor matters for the sample before 1970, which lies 7 microseconds after a whole
        // second: a cast that truncates toward zero would give the second after it.
        EXPECT_EQ(*parse_rfc3339(format_rfc3339(t)), floor<seconds>(t));
        EXPECT_EQ(*parse_rfc3339(format_rfc3339(t, true)), floor<milliseconds>(t));
    }
    auto now = parse_rfc3339(now_rfc3339(true));
    ASSERT_TRUE(now);
}

TEST(SqliteDatetime, FormatAndParse) {
    // The format has no fraction, so 0.9 s is cut and does not round up to 12:00:01.
    EXPECT_EQ(format_sqlite_datetime(at(1738324800, 900000000)), "2025-01-31 12:00:00");
    EXPECT_EQ(format_sqlite_datetime(at(0)), "1970-01-01 00:00:00");
    EXPECT_EQ(*parse_sqlite_datetime("2025-01-31 12:00:00"), at(1738324800));
    EXPECT_EQ(*parse_sqlite_datetime("2024-02-29 23:59:59.250"), at(1709251199, 250000000));
    const char* bad[] = {"2025-01-31T12:00:00",
                         "2025-01-31 12:00:00Z",
                         "2025-01-31 12:00",
                         "2025-02-30 00:00:00",
                         "",
                         "now"};
    for (const char* text : bad) {
        auto r = parse_sqlite_datetime(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message().find("YYYY-MM-DD HH:MM:SS"), std::string::npos);
    }
    auto now = parse_sqlite_datetime(sqlite_datetime_now());
    ASSERT_TRUE(now) << sqlite_datetime_now();
}

TEST(UnixMillis, CountsWholeMillisecondsFromTheEpoch) {
    EXPECT_EQ(unix_millis(at(0)), 0);
    EXPECT_EQ(unix_millis(at(1738324800, 123999999)), 1738324800123);
    EXPECT_EQ(unix_millis(at(0, -1)), -1);  // floors, so instants keep their order
}

}  // namespace
}  // namespace tavvel_lib::util
