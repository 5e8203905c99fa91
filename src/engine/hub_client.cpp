/*
 * Builds an HTTP client bound to one hub and sends GET requests to it, with a bearer token when
 * there is one. hub_settings_from() picks the address, and hf_client() checks it and keeps its
 * parsed parts, which hf_get() compares with the request URL and again with redirect targets.
 * hf_token() returns the optional token in the form hf_get() takes, and hf_get() passes it to
 * add_bearer() before sending. Failures come back as results whose text can be shown to the user.
 */
#include "engine/hub_client.hpp"

#include <fmt/format.h>

#include "net/endpoint_override.hpp"
#include "secrets/secret_manager.hpp"

namespace tavvel_lib::engine::hf_search {
namespace {

constexpr const char* kControlTokenMessage =
    "The Hugging Face token holds control characters; store it again in Settings.";
constexpr std::size_t kMaxChainUrls = 5;  // the first request and four redirects
// Search pages, model information and trees are small; a larger answer is not the hub's.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == s.npos; }

// Bytes are read as unsigned char because, where char is signed, a UTF-8 byte of 0x80 or above
// would be negative and pass the `< 0x20` test.
bool has_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Host and port must both match exactly, so a subdomain of the hub or a second port on the same
// host is off the hub.
bool on_hub(const net::UrlParts& hub, const net::UrlParts& url) {
    return url.scheme == "https" && url.host == hub.host && url.port == hub.port;
}

}  // namespace

Result<HubSettings> hub_settings_from(const std::function<const char*(const char*)>& lookup) {
    const auto given = TRY(
        net::endpoint_override_from(lookup, "TAVVEL_HUB_URL", "hub address", "TAVVEL_HUB_CA_FILE"));
    HubSettings settings;
    if (!given.url.empty()) settings.base_url = given.url;
    settings.ca_file = given.ca_file;
    return settings;
}

Result<HubClient> hf_client(const HubSettings& settings) {
    std::string base = settings.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto hub = net::parse_url(base);
    if (!hub) return fail("building Hugging Face client", hub.error());
    if (hub->scheme != "https") {
        return fail("building Hugging Face client", Error("the hub base URL is not https"));
    }
    net::ClientOptions options;
    options.timeouts.connect = std::chrono::seconds(10);
    options.timeouts.total = std::chrono::seconds(30);
    options.user_agent = kUserAgent;
    options.max_body_bytes = kMaxAnswerBytes;
    options.ca_file = settings.ca_file;
    return HubClient{net::Client(std::move(options)), std::move(*hub), std::move(base)};
}

Status add_bearer(net::Request& request, const std::optional<std::string>& token) {
    if (!token || token->empty()) return ok();
    if (has_control(*token)) {
        return fail(kControlTokenMessage);
    }
    request.sensitive_header("Authorization", "Bearer " + *token);
    return ok();
}

Result<net::Response> hf_get(const HubClient& client, std::string_view url,
                             const std::optional<std::string>& token) {
    const std::string text(url);
    auto parsed = net::parse_url(text);
    if (!parsed) return fail("invalid HF URL: " + text, parsed.error());
    // This test must stay ahead of add_bearer(), so that the token is not attached to a request
    // for another host.
    if (!on_hub(client.hub, *parsed)) {
        return fail("refusing to fetch a non-https-" + client.hub.host + " URL: " + text);
    }
    net::Request request = net::Request::get(text);
    TRY(add_bearer(request, token));
    const net::UrlParts hub = client.hub;
    auto response = net::send_following(
        client.http, request,
        [&hub](const net::UrlParts& next, const std::vector<std::string>& visited) -> Result<bool> {
            if (visited.size() >= kMaxChainUrls) return fail("too many redirects");
            return on_hub(hub, next);
        });
    if (!response) return fail("requesting " + text, response.error());
    const long status = response->status;
    if (response->success()) return response;
    if (status == 401 || status == 403) {
        return fail("this model is gated — accept its terms on " + client.hub.host +
                    " and add an access token in Settings to download it");
    }
    if (status == 404) return fail("not found on Hugging Face: " + text);
    if (status == 429) {
        return fail(
            "Hugging Face rate limit reached — add an access token in Settings, or try again "
            "shortly");
    }
    return fail("Hugging Face request failed: HTTP " + net::status_text(status));
}

Result<std::optional<std::string>> hf_token(secrets::SecretManager* manager) {
    if (!manager) return std::optional<std::string>{};
    std::optional<std::string> value;
    if (auto* keychain = manager->keychain()) {
        // A keychain that fails and one without an entry are treated alike: `value` stays unset
        // and the fallback is asked.
        if (auto got = keychain->get("hf_token"); got && *got) value = std::move(*got);
    }
    if (!value) {
        if (auto got = manager->fallback().get("hf_token"); got) value = std::move(*got);
    }
    // Blank is tested before control characters, so a stored "\n" counts as no token, while
    // "abc\n" is an error.
    if (!value || blank(*value)) return std::optional<std::string>{};
    if (has_control(*value)) {
        return fail(kControlTokenMessage);
    }
    return value;
}

}  // namespace tavvel_lib::engine::hf_search
