#pragma once
// The update feed: the endpoints' placeholders, the release manifest an endpoint answers
// with, and the endpoints asked in order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "util/result.hpp"
#include "util/semver.hpp"

namespace tavvel_lib::updater {

// What the placeholders of an endpoint stand for.
struct FeedPlaceholders {
    std::string target;           // "linux"
    std::string arch;             // the machine's architecture, as uname names it
    std::string current_version;  // the running version
};

// This machine and the running `version`.
FeedPlaceholders this_machine(std::string current_version);
// The key of this machine's package in a manifest's "platforms": "linux-x86_64".
std::string platform_key(const FeedPlaceholders& p);

// `endpoint` with "{{target}}", "{{arch}}" and "{{current_version}}" replaced, each in its
// plain and its percent-encoded form ("%7B%7Btarget%7D%7D", hex digits of either case).
std::string expand_endpoint(std::string_view endpoint, const FeedPlaceholders& p);

struct Release {
    std::string version;
    util::Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // of the package
    std::string signature;  // the Base64 of the package's minisign signature text
};

// A release manifest: "version" (or "name"), "notes", "pub_date", and either "platforms"
// (the entry under `platform`) or a top-level "url" and "signature".
Result<Release> read_release(std::string_view body, std::string_view platform);

// Which addresses the updater reaches: https only, and http on the loopback host when
// `loopback_http` is on (tests only; the program never sets it).
Status admitted_address(std::string_view url, bool loopback_http);

struct FeedRules {
    bool loopback_http = false;
    std::size_t max_manifest_bytes = 1024 * 1024;
};

// Asks `endpoints` in order: an answer outside 200 to 299 (or none at all) moves on to the
// next, 204 means no update, a successful answer is read as the release, whatever its
// version: the caller holds it against the running one.
Result<std::optional<Release>> check_feed(const net::Client& client,
                                          const std::vector<std::string>& endpoints,
                                          const FeedPlaceholders& placeholders,
                                          const FeedRules& rules);

// Redirects of the feed and the package: followed by hand, to admitted addresses only, at
// most this many.
inline constexpr int kMaxRedirects = 5;
net::RedirectRule updater_redirects(bool loopback_http);

}  // namespace tavvel_lib::updater
