/*
 * Parses version text into its parts and defines the order between versions. Parsing cuts off the
 * build metadata, then the pre-release, and what remains must be three numbers; the first error
 * met goes back to the caller through TRY or TRY_WITH. The comparison leans on what parsing
 * enforces: numeric pre-release identifiers have no leading zeros, so they can be compared as text
 * whatever their size.
 */
#include "util/semver.hpp"

#include <charconv>

namespace tavvel_lib::util {
namespace {

bool all_digits(std::string_view s) {
    // Without this an empty part, as in "1..3", would pass as a number.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<uint64_t> number(std::string_view part, std::string_view what) {
    if (!all_digits(part)) return fail("the " + std::string(what) + " part is not a number");
    // "0" passes, "01" does not.
    if (part.size() > 1 && part[0] == '0')
        return fail("the " + std::string(what) + " part has a leading zero");
    uint64_t v = 0;
    // The digits are already checked, so what can still fail is the range: 18446744073709551615 is
    // the largest value accepted.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size())
        return fail("the " + std::string(what) + " part is too large");
    return v;
}

Result<std::vector<std::string>> identifiers(std::string_view text, bool pre) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Catches an empty list as well as a stray dot: after "a." the next round starts at the
        // end of the text and finds nothing.
        if (id.empty()) return fail("an empty identifier");
        for (char c : id) {
            bool okc = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-';
            if (!okc) return fail("the identifier \"" + std::string(id) + "\" has a bad character");
        }
        // Build metadata is exempt, so "+001" is accepted.
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("the identifier \"" + std::string(id) + "\" has a leading zero");
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers sort below alphanumeric ones and by value among themselves; a shorter
// list that is a prefix of a longer one sorts first.
std::strong_ordering compare_ids(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        if (an && bn) {
            // Without leading zeros the longer number is the larger, so "9" sorts below "10";
            // equal lengths compare digit by digit. No conversion means no overflow.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i].compare(b[i]); c != 0) {
            return c <=> 0;
        }
    }
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Must be settled before compare_ids, which would sort the empty list first and so put 1.0.0
    // below 1.0.0-rc.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
    // Here the empty list does sort first: 1.0.0 is below 1.0.0+1.
    return compare_ids(a.build, b.build);
}

Result<Version> parse_semver(std::string_view text) {
    Version v;
    std::string_view core = text;
    // The build goes first because it may contain a dash: "1.0.0+a-b" has no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = TRY_WITH(identifiers(core.substr(plus + 1), false), "build metadata: ");
        core = core.substr(0, plus);
    }
    // Only the first dash separates; in "1.0.0-a-b" the pre-release is "a-b".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = TRY_WITH(identifiers(core.substr(dash + 1), true), "pre-release: ");
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
        return fail("\"" + std::string(text) + "\" does not have the form major.minor.patch");
    v.major = TRY(number(core.substr(0, d1), "major"));
    // In "1.20.3" the dots are at 1 and 4, so this takes 2 characters from position 2: "20".
    v.minor = TRY(number(core.substr(d1 + 1, d2 - d1 - 1), "minor"));
    v.patch = TRY(number(core.substr(d2 + 1), "patch"));
    return v;
}

}  // namespace tavvel_lib::util
