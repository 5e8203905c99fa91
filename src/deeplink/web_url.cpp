/*
 * Splits URL text into normalised parts, writes the parts back as text and decodes form queries.
 * The parser works from left to right, scheme, authority, path, query, fragment, and each step
 * cuts its piece off the front of the remaining view, so the order is fixed. Whether the scheme is
 * one of the special ones decides how slashes, host and path are treated. Hosts go through their
 * own chain, which brings the different spellings of an address to one form. The helpers keep no
 * state, and the first failure ends the parse.
 */
#include "deeplink/web_url.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>
#include <array>
#include <cstdint>

#include "shell/url.hpp"
#include "util/text.hpp"

namespace tavvel_lib::deeplink {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The characters that must be percent-encoded differ by the part of the URL they stand in. The
// percent sign is in none of the sets, so an escape already in the text, such as %2F, is kept and
// not encoded twice.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // These bytes are encoded in all sets. Non-ASCII text is therefore escaped byte by byte in
    // UTF-8: é becomes %C3%A9.
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(char(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) {
        out += fmt::format("%{:02X}", c);
    } else {
        out.push_back(char(c));
    }
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (char c : text) encode_into(out, static_cast<unsigned char>(c), set);
    return out;
}

// IPv4 number of one dotted part: decimal, octal after "0", hex after "0x".
std::optional<uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // A bare 0x has no digits left after its prefix and counts as zero. A single 0 never loses a
    // prefix, because both prefix tests ask for two characters.
    if (part.empty()) return 0;
    uint64_t v = 0;
    for (char c : part) {
        int d = -1;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        if (radix == 10 && is_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        v = v * radix + d;
        // The cap is applied after each digit, so a long run of digits cannot wrap around 64 bits
        // and come out as a small, valid number.
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // large enough to fail later
    }
    return v;
}

// Gives at least one part, even for an empty text, so callers may use back() straight away. A
// trailing dot gives an empty last part: "a.b." becomes a, b and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
        if (dot == s.npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides by the last label whether a host must be an IPv4 address; one trailing dot is ignored. A
// last label of 09 is no valid octal number but still counts, so that parse_ipv4 refuses the host
// instead of letting it pass as a name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
    return ipv4_number(last).has_value();
}

// Accepts the short forms, in which the last number fills all the bytes not named before it, and
// returns the plain dotted form. An empty part in the middle fails in ipv4_number.
Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    const std::size_t n = numbers.size();
    // With n parts the last one covers 5 - n bytes. For 127.1, n is 2 and the limit is 1 << 24;
    // 127 is shifted by 24 bits and 1 is added, which gives 127.0.0.1.
    const uint64_t limit = uint64_t{1} << (8 * (5 - n));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    uint64_t ip = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) ip += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255,
                       ip & 255);
}

// Fills eight 16-bit pieces from left to right and remembers in compress the index just after the
// double colon. The pieces start as zeros, so the gap needs no filling, only the move at the end.
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    // A leading colon is valid only as half of a double one. Here both are consumed at once;
    // further on, the first colon goes with the piece before it and the second is met at the top
    // of the loop.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("invalid IPv6 address");
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return fail("invalid IPv6 address");
        if (at(p) == ':') {
            // A second double colon would leave the lengths of the two gaps undefined.
            if (compress != -1) return fail("invalid IPv6 address");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail("invalid IPv6 address");
            // The digits just read as hex were the first decimal number of an IPv4 tail, so the
            // position goes back to read them again.
            p -= length;
            // The tail fills two pieces, so at most six may come before it.
            if (piece > 6) return fail("invalid IPv6 address");
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return fail("invalid IPv6 address");
                    }
                }
                if (!is_digit(at(p))) return fail("invalid IPv6 address");
                while (is_digit(at(p))) {
                    const int n = at(p) - '0';
                    if (v4 == -1) {
                        v4 = n;
                    } else if (v4 == 0) {
                        // A digit after a leading zero is refused, so no number here can be taken
                        // for octal.
                        return fail("invalid IPv6 address");
                    } else {
                        v4 = v4 * 10 + n;
                    }
                    if (v4 > 255) return fail("invalid IPv6 address");
                    ++p;
                }
                a[piece] = uint16_t(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail("invalid IPv6 address");
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end promises a piece that does not follow.
            if (p >= in.size()) return fail("invalid IPv6 address");
        } else if (p < in.size()) {
            return fail("invalid IPv6 address");
        }
        a[piece++] = uint16_t(value);
    }
    if (compress != -1) {
        // The pieces read after the double colon move to the end, last one first, and the zeros
        // they change places with form the gap. For ::1, compress is 1 and piece is 2, so one swap
        // takes the value from index 1 to index 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("invalid IPv6 address");
    }
    return a;
}

// Shortens the longest run of zero pieces, the first one when runs are equally long. Since
// best_len starts at 1, a lone zero is written out. The pieces 1,0,0,2,0,0,0,3 give 1:0:0:2::3.
std::string serialise_ipv6(const std::array<uint16_t, 8>& a) {
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes the
            // pair; at the start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ":";
    }
    return out;
}

bool forbidden_host_char(char c) {
    // The explicit length of 17 keeps the NUL at the front in the set; without it the view would
    // end there and be empty.
    static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return kForbidden.find(c) != std::string_view::npos;
}

// Runs on the decoded and converted name, so a percent sign found here is left over from a doubly
// encoded host and is refused.
bool forbidden_domain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Domain to ASCII after UTS 46, as the URL rules ask (no hyphen or length checks).
Result<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) return fail("the host could not be read");
    // Should this room not suffice, ICU reports a buffer overflow, which counts as a failure
    // below, so a host is refused and never truncated.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()),
                                             out.data(), int32_t(out.size()), &info, &status);
    // Closed before the result is checked, so that the failing return releases it too.
    uidna_close(const_cast<UIDNA*>(idna));
    // These errors concern empty labels, lengths and hyphens and do not reject the host; any other
    // error bit does.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("invalid host");
    out.resize(std::size_t(n));
    return out;
}

// Takes a host without its port. Brackets mean IPv6, the host of a non-special scheme is just
// escaped and keeps its letter case, and other hosts are decoded, converted to ASCII, checked and,
// when they end in a number, read as IPv4.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
        auto a = TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return "[" + serialise_ipv6(a) + "]";
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_char(c)) return fail("invalid host");
        return encode(input, EncodeSet::C0);
    }
    // Decoding comes before the other steps so that they see the real characters: %31%32%37.1
    // turns into 127.1 and then into 127.0.0.1. An escaped slash likewise becomes a slash and is
    // refused below.
    const std::string decoded = util::lossy_utf8(shell::percent_decode(input));
    std::string ascii = TRY(domain_to_ascii(decoded));
    if (ascii.empty()) return fail("invalid host");
    for (char c : ascii)
        if (forbidden_domain_char(c)) return fail("invalid host");
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// Escaped dots count as dots in both functions, in either letter case, so a path cannot hide a
// step upwards behind %2e.
bool single_dot(std::string_view s) { return s == "." || util::ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
    const std::string l = util::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<int> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

Result<WebUrl> parse_web_url(std::string_view raw) {
    // Outside spaces and controls go, tabs and line breaks anywhere are dropped.
    while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string text;
    for (char c : util::lossy_utf8(raw))
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    WebUrl url;
    std::size_t colon = 0;
    // There is no base URL to resolve against, so a text without a scheme of its own is an error.
    if (text.empty() || !is_alpha(text[0])) return fail("invalid scheme");
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return fail("invalid scheme");
    url.scheme = util::ascii_lower(std::string_view(text).substr(0, colon));
    const bool special = is_special_scheme(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // In special schemes a backslash ends the host and separates path segments just as a slash
    // does.
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special) {
        std::size_t skipped = 0;
        while (skipped < rest.size() && is_slash(rest[skipped])) ++skipped;
        // file:/path has no authority; every other special scheme always has one.
        if (url.scheme != "file" || skipped >= 2) has_authority = true;
        if (url.scheme == "file") {
            rest.remove_prefix(std::min<std::size_t>(skipped, 2));
        } else {
            rest.remove_prefix(skipped);
        }
    } else if (rest.substr(0, 2) == "//") {
        has_authority = true;
        rest.remove_prefix(2);
    } else if (rest.empty() || rest.front() != '/') {
        // Without a leading slash, as in mailto:name, the rest is one opaque text; it is not split
        // into segments and its dots are not resolved.
        url.opaque_path = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#')
            ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last @ separates the user information, so in a@b@host the host is host and the user
        // name becomes a%40b. Splitting at the first one would give a different host.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return fail("invalid credentials");
            const auto pc = userinfo.find(':');
            url.username = encode(userinfo.substr(0, pc), EncodeSet::Userinfo);
            if (pc != std::string_view::npos)
                url.password = encode(userinfo.substr(pc + 1), EncodeSet::Userinfo);
        }
        std::string_view host = authority;
        std::optional<std::string_view> port;
        bool inside_brackets = false;
        // Colons inside brackets belong to an IPv6 address; the first one outside them starts the
        // port.
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') inside_brackets = true;
            if (authority[i] == ']') inside_brackets = false;
            if (authority[i] == ':' && !inside_brackets) {
                host = authority.substr(0, i);
                port = authority.substr(i + 1);
                break;
            }
        }
        if (host.empty() && special && url.scheme != "file") return fail("host missing");
        // A non-special scheme may have an empty host, but not together with a port.
        if (host.empty() && port) return fail("host missing");
        if (url.scheme == "file") {
            if ((!url.username.empty() || !url.password.empty() || port))
                return fail("invalid file URL");
            url.host = host.empty() ? std::string() : TRY(parse_host(host, true));
            // For files, localhost means the same as no host, so both spellings end up with an
            // empty one.
            if (url.host == "localhost") url.host = "";
        } else {
            url.host = TRY(parse_host(host, special));
        }
        // A colon with nothing after it is accepted and means that no port was given.
        if (port && !port->empty()) {
            long value = 0;
            for (char c : *port) {
                if (!is_digit(c)) return fail("invalid port");
                value = value * 10 + (c - '0');
                // Tested after each digit, so value never exceeds 655359 and cannot overflow,
                // however many digits follow.
                if (value > 65535) return fail("port out of range");
            }
            // A default port is not stored, so an https address with :443 equals one without it.
            // Schemes that have no default compare unequal here and keep their port.
            if (default_port(url.scheme) != int(value)) url.port = int(value);
        }
    }

    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view path = rest.substr(0, end);
    rest.remove_prefix(end);
    if (url.opaque_path) {
        url.path = encode(path, EncodeSet::C0);
    } else {
        std::vector<std::string> segments;
        // A special scheme goes in even with an empty path: the loop then runs once, adds one
        // empty segment, and the path becomes a slash. For other schemes an empty path stays
        // empty.
        if (!path.empty() || special) {
            if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
            std::size_t start = 0;
            // The index runs one past the end so that the last segment is closed as well.
            for (std::size_t i = 0; i <= path.size(); ++i) {
                if (i < path.size() && !is_slash(path[i])) continue;
                const std::string buffer = encode(path.substr(start, i - start), EncodeSet::Path);
                const bool last = i == path.size();
                if (double_dot(buffer)) {
                    // At the root there is nothing to remove, so surplus steps upwards are
                    // dropped: /../a gives /a.
                    if (!segments.empty()) segments.pop_back();
                    // A dot segment at the end leaves an empty one behind, which keeps the closing
                    // slash: /a/b/.. gives /a/, not /a.
                    if (last) segments.emplace_back();
                } else if (single_dot(buffer)) {
                    if (last) segments.emplace_back();
                } else {
                    segments.push_back(buffer);
                }
                start = i + 1;
            }
        }
        for (const auto& s : segments) url.path += "/" + s;
    }
    if (!rest.empty() && rest.front() == '?') {
        const auto hash = rest.find('#');
        // The count is hash - 1 because the question mark is skipped: in ?a#b the hash is at 2 and
        // one character is taken. A lone question mark gives a query that is present but empty,
        // and href writes it back.
        url.query = encode(rest.substr(1, hash == rest.npos ? rest.npos : hash - 1),
                           special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest.remove_prefix(hash == rest.npos ? rest.size() : hash);
    }
    if (!rest.empty() && rest.front() == '#')
        url.fragment = encode(rest.substr(1), EncodeSet::Fragment);
    return url;
}

// Joins the stored parts without encoding them again, since parsing has already escaped them.
std::string WebUrl::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path such as //a would be read back as an authority. The added dot
        // segment prevents this and disappears when the text is parsed again.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Keeps the pairs in order, repeated names included; the caller decides which one counts. The text
// is split before it is decoded, so an escaped & or = inside a value does not separate anything.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Plus signs become spaces before the escapes are decoded, so that %2B still yields a real
        // plus.
        for (char& c : plus)
            if (c == '+') c = ' ';
        return util::lossy_utf8(shell::percent_decode(plus));
    };
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(start, amp - start);
        // Empty pieces are skipped: a=1&&b gives a with 1 and b with an empty value.
        if (!pair.empty()) {
            // The first equals sign separates name and value; later ones stay in the value, so
            // url=x?y=z keeps x?y=z whole.
            const auto eq = pair.find('=');
            out.emplace_back(decode(pair.substr(0, eq)),
                             eq == pair.npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return out;
}

}  // namespace tavvel_lib::deeplink
