/*
 * Converts between clock instants and two UTC text forms, RFC 3339 and the one SQLite uses.
 * Formatting splits an instant into calendar fields and prints them. Parsing moves a cursor
 * through the text, checks the fields, applies any zone offset, checks the range and only then
 * builds the clock value. Whole seconds and the fraction stay apart until that last step, because
 * a seconds count can hold dates that would overflow the nanosecond clock.
 */
#include "util/time.hpp"

#include <fmt/format.h>

namespace tavvel_lib::util {
namespace {

using namespace std::chrono;

struct Civil {
    int year = 0;
    unsigned month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    nanoseconds fraction{0};
};

Civil to_civil(SystemTime t) {
    // Rounding down rather than towards zero keeps instants before 1970 right: half a second
    // before the epoch gives second -1 and a fraction of +0.5 s, so it prints as
    // 1969-12-31T23:59:59 with a positive remainder.
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    auto in_day = secs - day;
    Civil c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<int>(duration_cast<hours>(in_day).count());
    // Each remainder strips the larger unit: 14841 s into the day is 4 h, leaving 441 s, which is
    // 7 min, and 14841 % 60 leaves 21 s.
    c.minute = static_cast<int>(duration_cast<minutes>(in_day % hours(1)).count());
    c.second = static_cast<int>((in_day % minutes(1)).count());
    c.fraction = duration_cast<nanoseconds>(t - secs);
    return c;
}

std::string date_time_text(const Civil& c, char separator) {
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator,
                       c.hour, c.minute, c.second);
}

// Reads fixed-width fields left to right; any mismatch leaves it failed.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}
    bool number(int width, int& out) {
        // Checking the whole width first lets the loop index without further bounds checks. On
        // failure neither the position nor `out` has changed.
        if (pos_ + static_cast<std::size_t>(width) > text_.size()) return false;
        int v = 0;
        for (int i = 0; i < width; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(width);
        out = v;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool one_of(std::string_view set, char& out) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
            out = text_[pos_++];
            return true;
        }
        return false;
    }
    // "." and one or more digits; digits past nanoseconds are dropped.
    bool fraction(nanoseconds& out) {
        // A missing fraction counts as success and leaves `out` as it was, so callers rely on its
        // zero default.
        if (!literal('.')) return true;
        int64_t ns = 0;
        int digits = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Stopping at nine digits keeps the value below one second and free of overflow, while
            // later digits are still consumed so that the zone can follow.
            if (digits < 9) ns = ns * 10 + (text_[pos_] - '0');
            ++digits;
            ++pos_;
        }
        if (digits == 0) return false;
        // Scales short fractions up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
        // times, giving 500000000.
        for (int d = digits; d < 9; ++d) ns *= 10;
        out = nanoseconds(ns);
        return true;
    }
    bool at_end() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Date, time of day and fraction, checked; `separators` are the characters allowed between
// date and time.
struct Scanned {
    sys_seconds whole;
    nanoseconds fraction{0};
};

// On false, `out` may already hold a fraction, so its contents must not be used.
bool scan_date_time(Scanner& s, std::string_view separators, Scanned& out) {
    int y, mo, d, h, mi, sec;
    char sep;
    if (!(s.number(4, y) && s.literal('-') && s.number(2, mo) && s.literal('-') && s.number(2, d) &&
          s.one_of(separators, sep) && s.number(2, h) && s.literal(':') && s.number(2, mi) &&
          s.literal(':') && s.number(2, sec) && s.fraction(out.fraction))) {
        return false;
    }
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Second 60 is a leap second; the clock has none, so it runs into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return false;
    // Relies on the `ok()` check above: sys_days would otherwise turn February 30, 2025 into March
    // 2.
    out.whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
    return true;
}

// The clock counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
bool representable(sys_seconds t) {
    // The one-second margin at each end leaves room for the fraction, which to_system adds after
    // this check. Comparing in seconds avoids the overflow that converting first could cause.
    return t > floor<seconds>(SystemTime::min()) + seconds(1) &&
           t < floor<seconds>(SystemTime::max()) - seconds(1);
}

SystemTime to_system(const Scanned& t) {
    // Requires that `representable` has accepted `t.whole`, since the cast multiplies the seconds
    // count.
    return SystemTime(duration_cast<SystemTime::duration>(t.whole.time_since_epoch()) +
                      duration_cast<SystemTime::duration>(t.fraction));
}

std::string shown(std::string_view text) {
    constexpr std::size_t kMaxShown = 64;
    if (text.size() <= kMaxShown) return std::string(text);
    return std::string(text.substr(0, kMaxShown)) + "...";
}

}  // namespace

std::string format_rfc3339(SystemTime t, bool millis) {
    Civil c = to_civil(t);
    std::string out = date_time_text(c, 'T');
    // The cast truncates, so .9996 prints as .999 and cannot round up to a four-digit 1000.
    if (millis) out += fmt::format(".{:03}", duration_cast<milliseconds>(c.fraction).count());
    return out + "Z";
}

std::string format_rfc3339_precise(SystemTime t) {
    Civil c = to_civil(t);
    std::string out = date_time_text(c, 'T');
    int64_t ns = c.fraction.count();
    // Tries the coarsest unit first so the shortest exact form wins: 120000000 ns prints .120,
    // 120500000 ns prints .120500, and a zero fraction prints nothing.
    if (ns == 0) {
    } else if (ns % 1000000 == 0) {
        out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
        out += fmt::format(".{:06}", ns / 1000);
    } else {
        out += fmt::format(".{:09}", ns);
    }
    return out + "Z";
}

std::string now_rfc3339(bool millis) { return format_rfc3339(system_clock::now(), millis); }

Result<SystemTime> parse_rfc3339(std::string_view text) {
    auto bad = [&] {
        return fail(fmt::format(
            "\"{}\" is not an RFC 3339 date and time such as 2025-01-31T12:00:00Z.", shown(text)));
    };
    Scanner s(text);
    Scanned t;
    if (!scan_date_time(s, "Tt ", t)) return bad();
    char zone;
    if (!s.one_of("Zz", zone)) {
        char sign;
        int oh, om;
        if (!(s.one_of("+-", sign) && s.number(2, oh) && s.literal(':') && s.number(2, om)) ||
            oh > 23 || om > 59) {
            return bad();
        }
        // The local time is ahead of UTC by a positive offset.
        auto offset = hours(oh) + minutes(om);
        // 12:00:00+02:00 becomes 10:00:00 UTC. The shift comes before the range check, so the
        // limits apply to the UTC instant.
        t.whole = sign == '+' ? t.whole - offset : t.whole + offset;
    }
    if (!s.at_end()) return bad();
    if (!representable(t.whole)) {
        return fail(fmt::format("\"{}\" is outside the supported range of dates.", shown(text)));
    }
    return to_system(t);
}

std::string format_sqlite_datetime(SystemTime t) { return date_time_text(to_civil(t), ' '); }

std::string sqlite_datetime_now() { return format_sqlite_datetime(system_clock::now()); }

// The text carries no zone and is taken as UTC; a fraction is accepted here too, although
// format_sqlite_datetime writes none.
Result<SystemTime> parse_sqlite_datetime(std::string_view text) {
    Scanner s(text);
    Scanned t;
    if (!scan_date_time(s, " ", t) || !s.at_end()) {
        return fail(fmt::format("\"{}\" is not a date and time of the form YYYY-MM-DD HH:MM:SS.",
                                shown(text)));
    }
    if (!representable(t.whole)) {
        return fail(fmt::format("\"{}\" is outside the supported range of dates.", shown(text)));
    }
    return to_system(t);
}

// Rounds down as to_civil does: one nanosecond before the epoch is -1, not 0.
int64_t unix_millis(SystemTime t) { return floor<milliseconds>(t.time_since_epoch()).count(); }

}  // namespace tavvel_lib::util
