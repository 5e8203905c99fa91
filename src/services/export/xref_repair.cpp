/*
 * Builds an update section in two searches: one through the dictionary that the last startxref
 * leads to, one over the whole file for object headers. build_xref_repair_patch drives both, and
 * an empty answer from a required step ends the attempt. Headers whose numbers /Index covers are
 * dropped; the rest are sorted, joined by an entry for the section itself, grouped into runs and
 * written as fixed-width records. Offsets count from the start of the input, so the section must
 * be appended directly after it.
 */
#include "services/export/xref_repair.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace tavvel_lib::services::pdf_export {

namespace {

// The largest offset that append_be32 can write in its four bytes.
constexpr uint64_t kMaxOffset = 4294967295u;
// The final dictionary must close within this many bytes of the cross-reference offset.
constexpr std::size_t kMaxDictionaryReach = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct Record {
    uint64_t number = 0;
    uint64_t offset = 0;
};

// A half-open range of object numbers: first is inside, end is not.
struct Covered {
    uint64_t first = 0;
    uint64_t end = 0;  // first + count, saturated
};

bool covered(const std::vector<Covered>& ranges, uint64_t n) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [n](const Covered& r) { return r.first <= n && n < r.end; });
}

// The number of an object header " 0 obj" at `p` that opens a dictionary or a stream, with
// the start of its digits; nothing for any other header.
std::optional<std::pair<uint64_t, std::size_t>> header_at(std::string_view pdf, std::size_t p) {
    std::size_t start = p;
    while (start > 0 && is_digit(pdf[start - 1])) --start;
    // At least one digit must stand before `p`, directly after a newline. The start == 0 test also
    // keeps start - 1 inside the file. For "\n12 0 obj", `p` is at the space after 12 and start at
    // the 1.
    if (start == p || start == 0 || pdf[start - 1] != '\n') return std::nullopt;
    // Six is the length of " 0 obj". The caller checks that those bytes exist, so body is at most
    // pdf.size() and the substr below cannot throw.
    std::size_t body = p + 6;
    while (body < pdf.size() && (pdf[body] == ' ' || pdf[body] == '\r' || pdf[body] == '\n')) {
        ++body;
    }
    if (pdf.substr(body, 2) != "<<") return std::nullopt;
    const auto n = parse_int(pdf.substr(start, p - start), 0);
    if (!n) return std::nullopt;
    return std::pair{n->first, start};
}

// Most significant byte first, as PDF stores these fields: 258 becomes 00 00 01 02.
void append_be32(std::string& out, uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

}  // namespace

std::optional<std::size_t> find_from(std::string_view range, std::string_view needle) {
    if (range.size() < needle.size()) return std::nullopt;
    const std::size_t at = range.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::pair<uint64_t, std::size_t>> parse_int(std::string_view range,
                                                          std::size_t start) {
    std::size_t i = start;
    while (i < range.size() && is_pdf_space(range[i])) ++i;
    if (i >= range.size() || !is_digit(range[i])) return std::nullopt;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; i < range.size() && is_digit(range[i]); ++i) {
        const auto digit = static_cast<uint64_t>(range[i] - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap silently and
        // give a wrong number.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return std::pair{value, i};
}

std::optional<uint64_t> key_int(std::string_view dict, std::string_view key) {
    const auto at = find_from(dict, key);
    if (!at) return std::nullopt;
    // Reading stops after the first integer, so for a reference such as "/Root 5 0 R" the result
    // is 5, the object number.
    const auto n = parse_int(dict, *at + key.size());
    if (!n) return std::nullopt;
    return n->first;
}

std::optional<std::vector<uint64_t>> key_int_array(std::string_view dict, std::string_view key) {
    const auto at = find_from(dict, key);
    if (!at) return std::nullopt;
    const std::size_t after_key = *at + key.size();
    const auto open = find_from(dict.substr(after_key), "[");
    if (!open) return std::nullopt;
    const std::size_t items = after_key + *open + 1;
    const auto close = find_from(dict.substr(items), "]");
    if (!close) return std::nullopt;
    const std::string_view inside = dict.substr(items, *close);
    std::vector<uint64_t> out;
    std::size_t pos = 0;
    // Each pass resumes where the last number ended: "1 4 2" gives 1, 4 and 2, and the fourth call
    // finds the end and stops the loop.
    while (const auto n = parse_int(inside, pos)) {
        out.push_back(n->first);
        pos = n->second;
    }
    return out;
}

std::optional<std::string> build_xref_repair_patch(std::string_view pdf) {
    const std::size_t length = pdf.size();
    if (length < 9) return std::nullopt;
    // The last occurrence counts, since each update of a PDF appends its own startxref.
    const std::size_t startxref = pdf.rfind("startxref");
    if (startxref == std::string_view::npos) return std::nullopt;
    const auto xref = parse_int(pdf, startxref + 9);
    if (!xref) return std::nullopt;
    const uint64_t x = xref->first;
    // Keeps the substr below in range and leaves room for a "<<". The order matters: length - x
    // would wrap if x were larger.
    if (x >= length || length - x < 2) return std::nullopt;

    const auto p = find_from(pdf.substr(x), "<<");
    if (!p) return std::nullopt;
    const std::size_t dict_begin = x + *p;
    const auto q = find_from(pdf.substr(dict_begin), ">>");
    if (!q) return std::nullopt;
    const std::size_t dict_end = dict_begin + *q;
    if (dict_end > x + kMaxDictionaryReach) return std::nullopt;
    const std::string_view dict = pdf.substr(dict_begin, dict_end - dict_begin);

    // With /Prev, an earlier section could list what this one lacks, so a gap in /Index would
    // prove nothing.
    if (find_from(dict, "/Filter") || find_from(dict, "/Prev") || find_from(dict, "/DecodeParms") ||
        !find_from(dict, "/Type/XRef")) {
        return std::nullopt;
    }
    const auto size = key_int(dict, "/Size");
    if (!size) return std::nullopt;
    const uint64_t s = *size;
    // The new object is number S and the new size S + 1.
    if (s == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    const auto widths = key_int_array(dict, "/W");
    if (!widths || *widths != std::vector<uint64_t>{1, 4, 2}) return std::nullopt;
    // PDF's default for a missing /Index is the single range 0 to S. It covers every number the
    // scan accepts, so such a file gets no section.
    const std::vector<uint64_t> index =
        key_int_array(dict, "/Index").value_or(std::vector<uint64_t>{0, s});
    if (index.size() % 2 != 0) return std::nullopt;
    std::vector<Covered> ranges;
    for (std::size_t i = 0; i < index.size(); i += 2) {
        const uint64_t first = index[i];
        const uint64_t count = index[i + 1];
        // Saturated because a wrapped sum would give a small end, and covered objects would look
        // missing.
        const uint64_t end = count > std::numeric_limits<uint64_t>::max() - first
                                 ? std::numeric_limits<uint64_t>::max()
                                 : first + count;
        ranges.push_back({first, end});
    }

    std::vector<Record> records;
    for (std::size_t at = 1; at + 6 <= length; ++at) {
        if (pdf.compare(at, 6, " 0 obj") != 0) continue;
        const auto header = header_at(pdf, at);
        if (!header) continue;
        const auto [n, start] = *header;
        // Skips numbers outside the declared size, the cross-reference stream's own header at x,
        // and objects already listed.
        if (n >= s || start == x || covered(ranges, n)) continue;
        records.push_back({n, start});
    }
    if (records.empty()) return std::nullopt;
    // Sorting by number puts duplicates side by side for the next check and lets consecutive
    // numbers form runs.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.number != b.number ? a.number < b.number : a.offset < b.offset;
    });
    for (std::size_t i = 1; i < records.size(); ++i) {
        // Two headers for one missing number leave no way to tell which is current, so nothing is
        // built.
        if (records[i].number == records[i - 1].number) return std::nullopt;
    }

    const auto root = key_int(dict, "/Root");
    // The catalog is required, while /Info and /ID are carried over if they can be read.
    if (!root) return std::nullopt;
    const auto info = key_int(dict, "/Info");
    std::optional<std::string_view> id;
    if (const auto key = find_from(dict, "/ID")) {
        const std::size_t after_key = *key + 3;
        if (const auto open = find_from(dict.substr(after_key), "[")) {
            const std::size_t from = after_key + *open;
            if (const auto close = find_from(dict.substr(from), "]")) {
                const std::string_view text = dict.substr(from, *close + 1);
                // The array is copied with its brackets. One that is not valid UTF-8 is dropped,
                // and the section is still built.
                if (util::valid_utf8(text)) id = text;
            }
        }
    }

    // The section opens with a newline, so its header starts at length + 1. Every number found is
    // below S, so adding S last keeps the order.
    records.push_back({s, static_cast<uint64_t>(length) + 1});
    for (const Record& r : records) {
        if (r.offset > kMaxOffset) return std::nullopt;
    }

    std::string runs;
    uint64_t run_first = records.front().number;
    uint64_t run_count = 0;
    auto close_run = [&] {
        if (!runs.empty()) runs.push_back(' ');
        runs += std::to_string(run_first) + " " + std::to_string(run_count);
    };
    // Consecutive numbers share one "first count" pair: 4, 5 and 9 become "4 2 9 1".
    for (const Record& r : records) {
        if (run_count > 0 && r.number == run_first + run_count) {
            ++run_count;
            continue;
        }
        if (run_count > 0) close_run();
        run_first = r.number;
        run_count = 1;
    }
    // The last run is still open when the loop ends.
    close_run();

    std::string data;
    data.reserve(7 * records.size());
    for (const Record& r : records) {
        // One entry is seven bytes, matching /W [1 4 2]: type 1 for an object in plain form, its
        // offset, and generation 0. Entries must follow the order of the runs in /Index.
        data.push_back('\x01');
        append_be32(data, r.offset);
        data.append(2, '\0');
    }

    // /Prev points back to the old section, where a reader finds the objects not listed here.
    std::string out = "\n" + std::to_string(s) + " 0 obj\n<</Type/XRef/Size " +
                      std::to_string(s + 1) + "/W[1 4 2]/Index[" + runs + "]/Prev " +
                      std::to_string(x) + "/Root " + std::to_string(*root) + " 0 R";
    if (info) out += "/Info " + std::to_string(*info) + " 0 R";
    if (id) out.append("/ID").append(*id);
    out += "/Length " + std::to_string(data.size()) + ">>stream\n";
    out += data;
    out += "\nendstream\nendobj\nstartxref\n" + std::to_string(length + 1) + "\n%%EOF";
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
