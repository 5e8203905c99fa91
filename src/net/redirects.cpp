/*
 * Reads URLs with libcurl's URL parser and follows redirects by hand. Both ways of sending share
 * one loop around a function that sends a single hop: it resolves the Location, asks the caller's
 * rule, and builds the next request from the first one. Sensitive headers go along until a hop
 * leaves the first URL's origin and stay off after that, even if a later hop comes back.
 */
#include "net/redirects.hpp"

#include <memory>
#include <optional>

#include <curl/curl.h>

namespace tavvel_lib::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// libcurl allocates the text, so it is copied and given back with curl_free.
Result<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(url, which, &out, flags) != CURLUE_OK || !out) {
        return fail("the URL lacks a part");
    }
    std::string value(out);
    curl_free(out);
    return value;
}

Result<UrlParts> parts_of(CURLU* url) {
    UrlParts p;
    p.text = TRY(part(url, CURLUPART_URL, 0));
    p.scheme = lower(TRY(part(url, CURLUPART_SCHEME, 0)));
    p.host = lower(TRY(part(url, CURLUPART_HOST, 0)));
    // An omitted port comes out as the scheme's default, "443" for https, so same_origin treats a
    // URL with and without it alike.
    p.port = TRY(part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT));
    if (p.scheme != "http" && p.scheme != "https") return fail("only http and https are spoken");
    if (p.host.empty()) return fail("the URL names no host");
    return p;
}

constexpr std::string_view kUnreadableTarget = "The redirect target could not be read";

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The same request aimed at `url`; without its sensitive headers when `keep_secrets` is false.
Request retarget(const Request& from, const std::string& url, bool keep_secrets) {
    // Starts as a GET, whatever method from had.
    Request to = Request::get(url);
    for (const Header& h : from.headers()) {
        if (h.sensitive && !keep_secrets) continue;
        if (h.sensitive) {
            to.sensitive_header(h.name, h.value);
        } else {
            to.header(h.name, h.value);
        }
    }
    if (from.total_timeout()) to.total_timeout(*from.total_timeout());
    if (from.keep_first()) to.keep_first(*from.keep_first());
    return to;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
    UrlHandle h(curl_url(), curl_url_cleanup);
    if (!h) return fail("The URL could not be read.");
    const std::string text(url);
    // No flags: a URL without a scheme is refused rather than guessed at.
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return fail("The URL could not be read.");
    }
    return TRY_WITH(parts_of(h.get()), "The URL could not be read: ");
}

Result<UrlParts> resolve_url(std::string_view base, std::string_view location) {
    UrlHandle h(curl_url(), curl_url_cleanup);
    const std::string unreadable = std::string(kUnreadableTarget) + ".";
    if (!h) return fail(ErrorKind::UnreadableRedirect, unreadable);
    const std::string b(base), l(location);
    // The second set resolves l against the URL already in the handle: path /x/y and a location of
    // z give /x/z. An absolute l replaces it.
    if (curl_url_set(h.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h.get(), CURLUPART_URL, l.c_str(), 0) != CURLUE_OK) {
        return fail(ErrorKind::UnreadableRedirect, unreadable);
    }
    auto parts = parts_of(h.get());
    if (!parts) {
        // The kind is set here as on the other failures, so is_unreadable_redirect holds for each
        // of them.
        return fail(parts.error()
                        .prefixed(std::string(kUnreadableTarget) + ": ")
                        .with_kind(ErrorKind::UnreadableRedirect));
    }
    return std::move(*parts);
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_unreadable_redirect(const Error& error) { return error.is(ErrorKind::UnreadableRedirect); }

namespace {

using Sender = std::function<Result<Response>(const Request&)>;

Result<Response> follow(const Request& request, const RedirectRule& rule, const Sender& send) {
    const UrlParts first = TRY(parse_url(request.url()));
    std::vector<std::string> visited{request.url()};
    Request current = retarget(request, request.url(), true);
    bool keep_secrets = true;
    // Whatever the rule says, a chain ends somewhere.
    constexpr std::size_t kHardLimit = 20;
    for (;;) {
        Response response = TRY(send(current));
        if (!is_redirect(response.status)) return response;
        const auto location = response.header("Location");
        if (!location || location->empty()) return response;
        const UrlParts next = TRY(resolve_url(current.url(), *location));
        // visited ends with the URL just asked, so the rule can spot a loop. On a no, the redirect
        // itself is the answer; an error ends the chain.
        if (!TRY(rule(next, visited))) return response;
        // visited starts with one entry, so 20 redirects are followed and the 21st fails.
        if (visited.size() > kHardLimit) return fail("too many redirects");
        // Once false it stays false: from A to B and back to A, the third request still goes
        // without the secrets.
        keep_secrets = keep_secrets && same_origin(first, next);
        current = retarget(request, next.text, keep_secrets);
        visited.push_back(next.text);
    }
}

}  // namespace

Result<Response> send_following(const Client& client, const Request& request,
                                const RedirectRule& rule) {
    return follow(request, rule, [&client](const Request& r) { return client.send(r); });
}

Result<Response> stream_following(const Client& client, const Request& request,
                                  const RedirectRule& rule, const BodySink& sink) {
    return follow(request, rule, [&](const Request& r) -> Result<Response> {
        // A redirect's own body is never wanted: its head ends the hop.
        std::optional<Response> redirect;
        BodySink hop = sink;
        // The failure returned for a redirect only ends the transfer; redirect, set just before,
        // tells it from a real one, so it is looked at before got.
        hop.on_head = [&](const Response& head) -> Status {
            if (is_redirect(head.status) && head.header("Location")) {
                redirect = head;
                return fail("redirected");
            }
            return sink.on_head ? sink.on_head(head) : ok();
        };
        auto got = client.stream(r, hop);
        if (redirect) return std::move(*redirect);
        return got;
    });
}

}  // namespace tavvel_lib::net
