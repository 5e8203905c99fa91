#pragma once
// Redirects followed by hand: the client never follows one itself, so each caller says which
// it allows. The URL parts come from libcurl's own parser, the one the client sends with, so a
// check and the request never read a URL differently.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tavvel_lib::net {

struct UrlParts {
    std::string text;    // the whole URL as the parser writes it
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string port;    // the scheme's default when the URL names none
};

// An absolute http(s) URL; an error for anything else.
Result<UrlParts> parse_url(std::string_view url);
// `location` (absolute or relative) read against `base`.
Result<UrlParts> resolve_url(std::string_view base, std::string_view location);
// Same scheme, host and port.
bool same_origin(const UrlParts& a, const UrlParts& b);
// True for resolve_url's error, also when send_following ends with it: a Location that is
// no http(s) URL (file:, data:, or no URL at all), which is never followed.
bool is_unreadable_redirect(const Error& error);

// Whether to follow a redirect to `next`, given the URLs requested so far (the first request
// included): true follows it, false hands the 3xx back as the answer, an error ends the
// request with it.
using RedirectRule =
    std::function<Result<bool>(const UrlParts& next, const std::vector<std::string>& visited)>;

// Sends `request`, following the redirects `rule` allows. A redirect is a 301, 302, 303, 307
// or 308 with a Location header; it is followed with the same method and headers, except
// that sensitive headers (tokens) are dropped for good once a redirect leaves the first
// request's origin.
Result<Response> send_following(const Client& client, const Request& request,
                                const RedirectRule& rule);

// send_following for a streamed answer: the final answer's head and body go to `sink`; the
// redirects' own bodies are dropped unread.
Result<Response> stream_following(const Client& client, const Request& request,
                                  const RedirectRule& rule, const BodySink& sink);

}  // namespace tavvel_lib::net
