#pragma once
// The client of the Hugging Face hub: one per command call, https only, talking to the hub
// host alone. Redirects are followed by hand and only to https on the hub host, at most four;
// the hub token goes out as a sensitive header, never into a message or a log line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "util/result.hpp"

namespace tavvel_lib::secrets {
class SecretManager;
}

namespace tavvel_lib::engine::hf_search {

inline constexpr const char* kUserAgent = "TavvelEditor/1.6.1";

// Where the hub is. The program uses the defaults; tests manage one aimed at a loopback hub
// with a CA of their own.
struct HubSettings {
    std::string base_url = "https://huggingface.co";
    std::string ca_file;  // empty: the system's roots
};

struct HubClient {
    net::Client http;
    net::UrlParts hub;     // the base URL's parts: its host is the only host spoken to
    std::string base_url;  // without a trailing '/'
};

// The hub the program talks to: the defaults, or a mirror named by TAVVEL_HUB_URL with the
// roots it is signed by in TAVVEL_HUB_CA_FILE (a PEM file). `lookup` reads one variable
// (std::getenv in the program); an empty value counts as unset. A URL that is not https is
// refused here so the program says so at start rather than at the first search.
Result<HubSettings> hub_settings_from(const std::function<const char*(const char*)>& lookup);

// "building Hugging Face client" when the base URL is not an https URL.
Result<HubClient> hf_client(const HubSettings& settings);

// A GET of an https URL on the hub host with the token (when there is one); statuses outside
// 2xx become the hub's messages (gated, not found, rate limit, or the code and its phrase).
Result<net::Response> hf_get(const HubClient& client, std::string_view url,
                             const std::optional<std::string>& token);

// The stored hub token: the keychain first, then the fallback file; none when neither has
// one, when it is blank, or without a secret manager. A token holding control characters is
// refused with an error.
Result<std::optional<std::string>> hf_token(secrets::SecretManager* manager);

// Adds "Authorization: Bearer <token>" as a sensitive header when the token is non-empty;
// refuses a token holding control characters.
Status add_bearer(net::Request& request, const std::optional<std::string>& token);

}  // namespace tavvel_lib::engine::hf_search
