#pragma once
// A URL parser after the WHATWG URL rules (the ones browsers and node's URL follow), for an
// absolute URL without a base: special schemes (http, https, ws, wss, ftp, file) get a
// domain or address host and a normalised path; other schemes keep their host as written
// (an opaque host) or have an opaque path. Deep links and import addresses are read with it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::deeplink {

struct WebUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: IPv6 in brackets; absent without authority
    std::optional<int> port;          // absent when none is given or it is the scheme's default
    std::string path;                 // serialised, percent-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool opaque_path = false;  // "scheme:text" without "//" or "/" after a non-special scheme

    // The URL written out again (what node's URL calls href).
    std::string href() const;
};

// An error whose message says which rule the text broke ("invalid scheme", "invalid port").
Result<WebUrl> parse_web_url(std::string_view text);

bool is_special_scheme(std::string_view scheme);
// 443 for https, 80 for http and ws, 21 for ftp; nothing for others.
std::optional<int> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: "&"-separated pairs, "+" a space, percent-decoded, bytes
// that are not UTF-8 replaced by U+FFFD; a pair without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace tavvel_lib::deeplink
