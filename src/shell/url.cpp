/*
 * Cuts URL text into parts from the outside in: the scheme at the first colon, then the fragment,
 * the query, the authority and finally the path. Each step shortens `rest`, so a later step does
 * not see delimiters that belong to a part already cut off. Parsing lower-cases the scheme and
 * host and decodes only the host; the path is decoded when a file URL is turned into a local path.
 */
#include "shell/url.hpp"

#include <cctype>

namespace tavvel_lib::shell {
namespace {

bool scheme_char(char c, bool first) {
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
    if (first) return false;
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!scheme_char(text[i], i == 0)) return std::nullopt;
    Url url;
    url.scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes before the query because a `?` after `#` is fragment text: `x:/a#b?c`
    // gives path `/a`, fragment `b?c` and no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last `@` ends the user information, which is dropped, so `u@v@h` has host `h`.
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view host = authority;
        // A bracketed host holds colons of its own, so the port is looked for only after `]`; the
        // brackets stay in the host.
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            authority.remove_prefix(close + 1);
        } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
            host = authority.substr(0, pc);
            authority.remove_prefix(pc);
        } else {
            authority = {};
        }
        if (!authority.empty() && authority.front() == ':') {
            std::string_view digits = authority.substr(1);
            if (!digits.empty()) {
                int port = 0;
                for (char c : digits) {
                    // Checking before the multiplication keeps `port` at most 655359, which fits
                    // an int, however many digits follow.
                    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
                        return std::nullopt;
                    port = port * 10 + (c - '0');
                }
                if (port > 65535) return std::nullopt;
                url.port = port;
            }
        } else if (!authority.empty()) {
            return std::nullopt;
        }
        url.host = lower(percent_decode(host));
    }
    url.path = std::string(rest);
    return url;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing `%4` is copied as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> file_url_to_path(const Url& url) {
    if (url.scheme != "file") return std::nullopt;
    if (url.host && !url.host->empty() && *url.host != "localhost") return std::nullopt;
    if (url.path.empty() || url.path.front() != '/') return std::nullopt;
    return percent_decode(url.path);
}

}  // namespace tavvel_lib::shell
