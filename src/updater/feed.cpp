/*
 * Finds out from the configured endpoints which release is on offer. Each endpoint has its
 * placeholders filled in and its address checked before it is asked, and the same address check
 * runs again on every redirect. A feed that is refused, silent or answers with an error status
 * hands over to the next one, while a 204 or a successful answer settles the check, even if its
 * manifest turns out to be unusable.
 */
#include "updater/feed.hpp"

#include <sys/utsname.h>

#include <cctype>

#include "util/json.hpp"
#include "util/log.hpp"

namespace tavvel_lib::updater {
namespace {

// `at` must not lie past the end of `text`, or the unsigned subtraction wraps around and the
// length test passes wrongly.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view with) {
    if (text.size() - at < with.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char can hold.
    for (std::size_t i = 0; i < with.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(with[i])))
            return false;
    return true;
}

// The length of an opening or closing brace pair at `at` in either form, or 0.
std::size_t braces_at(std::string_view text, std::size_t at, char brace, std::string_view encoded) {
    // Near the end of the text compare sees fewer characters and simply finds them unequal. The
    // length returned, 2 or 6, tells the caller how far to skip.
    if (text.compare(at, 2, std::string(2, brace)) == 0) return 2;
    return starts_with_nocase(text, at, encoded) ? encoded.size() : 0;
}

// Missing and null both read as an empty string, which lets read_release fall back or refuse with
// one test; any other type is an error.
Result<std::string> string_field(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string())
        return fail(Error(std::string("the `") + name + "` field of the updater response: " +
                          util::json::invalid_type(*it, "a string").message()));
    return it->get<std::string>();
}

// Unlike string_field, a wrong type counts as absent, so odd notes or dates never refuse a
// release.
std::optional<std::string> optional_string(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

FeedPlaceholders this_machine(std::string current_version) {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
    return {"linux", std::move(arch), std::move(current_version)};
}

std::string platform_key(const FeedPlaceholders& p) { return p.target + "-" + p.arch; }

std::string expand_endpoint(std::string_view endpoint, const FeedPlaceholders& p) {
    const std::pair<std::string_view, const std::string*> names[] = {
        {"target", &p.target}, {"arch", &p.arch}, {"current_version", &p.current_version}};
    std::string out;
    std::size_t i = 0;
    while (i < endpoint.size()) {
        bool replaced = false;
        if (std::size_t open = braces_at(endpoint, i, '{', "%7B%7B")) {
            // With arch "x86_64", "{{arch}}/a" at i = 0 gives open = 2, the name at 2, the closing
            // pair at 6 and i = 8, so copying goes on at "/a". The opening and closing pairs are
            // tested apart, so one may be plain and the other encoded. Inserted values are not
            // scanned again.
            for (const auto& [name, value] : names) {
                const std::size_t at = i + open;
                if (endpoint.compare(at, name.size(), name) != 0) continue;
                if (std::size_t close = braces_at(endpoint, at + name.size(), '}', "%7D%7D")) {
                    out += *value;
                    i = at + name.size() + close;
                    replaced = true;
                    break;
                }
            }
        }
        // Moving on by a single character leaves unknown names as they stand and still finds a
        // later match: "{{{arch}}" becomes "{x86_64".
        if (!replaced) out += endpoint[i++];
    }
    return out;
}

Result<Release> read_release(std::string_view body, std::string_view platform) {
    auto parsed = util::json::parse_strict(body);
    if (!parsed)
        return fail(
            parsed.error().prefixed("The update feed's answer is not a release manifest: "));
    const Json& m = *parsed;
    if (!m.is_object()) return fail("The update feed's answer is not a release manifest.");
    Release r;
    r.version = TRY(string_field(m, "version"));
    // `name` is used when `version` is missing, null or empty; a `version` of another type has
    // already failed above.
    if (r.version.empty()) r.version = TRY(string_field(m, "name"));
    if (r.version.empty()) return fail("The update feed's answer names no version.");
    auto version = util::parse_semver(r.version);
    if (!version)
        return fail("The update feed names \"" + r.version + "\", which is not a version.");
    r.parsed = std::move(*version);
    r.notes = optional_string(m, "notes");
    r.pub_date = optional_string(m, "pub_date");

    // The package fields come from the top level unless `platforms` is present and not null. Once
    // it is, a missing entry for this platform is an error, with no fallback to a top-level `url`.
    const Json* source = &m;
    if (auto it = m.find("platforms"); it != m.end() && !it->is_null()) {
        if (!it->is_object())
            return fail("The update feed's `platforms` is not a map of platforms.");
        auto entry = it->find(std::string(platform));
        if (entry == it->end() || !entry->is_object())
            return fail("The update feed offers no package for " + std::string(platform) + ".");
        source = &*entry;
    }
    r.url = TRY(string_field(*source, "url"));
    if (r.url.empty()) return fail("the `url` field was not set on the updater response");
    r.signature = TRY(string_field(*source, "signature"));
    if (r.signature.empty())
        return fail("the `signature` field was not set on the updater response");
    return r;
}

Status admitted_address(std::string_view url, bool loopback_http) {
    auto parts = net::parse_url(url);
    if (!parts) return fail("The update address " + std::string(url) + " is not a web address.");
    if (parts->scheme == "https") return ok();
    const bool loopback =
        parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]";
    if (loopback_http && parts->scheme == "http" && loopback) return ok();
    return fail("The update address " + std::string(url) + " is not an https address.");
}

net::RedirectRule updater_redirects(bool loopback_http) {
    // The flag is captured by value because the rule is used after this function has returned.
    return [loopback_http](const net::UrlParts& next,
                           const std::vector<std::string>& visited) -> Result<bool> {
        TRY(admitted_address(next.text, loopback_http));
        // With the limit at 5, a `visited` of five addresses passes and one of six is refused.
        if (visited.size() > static_cast<std::size_t>(kMaxRedirects))
            return fail("The update address redirects more than " + std::to_string(kMaxRedirects) +
                        " times.");
        return true;
    };
}

Result<std::optional<Release>> check_feed(const net::Client& client,
                                          const std::vector<std::string>& endpoints,
                                          const FeedPlaceholders& placeholders,
                                          const FeedRules& rules) {
    const std::string platform = platform_key(placeholders);
    // Stands as the reason in the final error when `endpoints` is empty; otherwise the latest
    // failure replaces it.
    std::string last = "no update feed is configured";
    for (const auto& endpoint : endpoints) {
        const std::string url = expand_endpoint(endpoint, placeholders);
        if (auto st = admitted_address(url, rules.loopback_http); !st) {
            log::warn("[updater] {}", st.error().message());
            last = st.error().message();
            continue;
        }
        auto response =
            net::send_following(client, net::Request::get(url).header("Accept", "application/json"),
                                updater_redirects(rules.loopback_http));
        if (!response) {
            log::warn("[updater] {} did not answer: {}", url, response.error().full_message());
            last = response.error().message();
            continue;
        }
        // Has to come before the success test: 204 lies within 200 to 299, and its empty body
        // would be refused as a manifest. The empty optional means no update, and later feeds are
        // not asked.
        if (response->status == 204) return std::optional<Release>();
        if (!response->success()) {
            log::info("[updater] {} answered {}; asking the next feed", url,
                      net::status_text(response->status));
            last = url + " answered " + net::status_text(response->status);
            continue;
        }
        // A body of exactly the limit still passes. From here on a failure ends the check instead
        // of moving to the next feed.
        if (response->body.size() > rules.max_manifest_bytes)
            return fail("The update feed's answer is larger than a release manifest may be.");
        return std::optional<Release>(TRY(read_release(response->body, platform)));
    }
    return fail("No update feed answered: " + last + ".");
}

}  // namespace tavvel_lib::updater
