#pragma once
// Splitting URL texts into their parts, as far as the shell's rules need them: the scheme
// (lower-cased), the host, the path, the query and the fragment, with percent-decoding.

#include <optional>
#include <string>
#include <string_view>

namespace tavvel_lib::shell {

struct Url {
    std::string scheme;               // lower-case, without ":"
    std::optional<std::string> host;  // absent when the URL has no authority
    std::optional<int> port;
    std::string path;  // as written (still percent-encoded)
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Parses an absolute URL ("scheme:..."); nullopt when the text has no valid scheme or
    // an authority that cannot be read (bad port).
    static std::optional<Url> parse(std::string_view text);
};

// Percent-decodes `text`. A "%" not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text);

// The local path of a file URL whose host is absent, empty or "localhost"; nullopt for any
// other URL. Each path segment is percent-decoded.
std::optional<std::string> file_url_to_path(const Url& url);

}  // namespace tavvel_lib::shell
