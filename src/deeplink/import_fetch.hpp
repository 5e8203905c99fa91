#pragma once
// The download of a file named by an approved import link: https only, no host that is or
// resolves to a private or local address, connections pinned to the addresses checked, at
// most five redirects each checked again, bounded in time and size, and a safe file name with
// an extension the importer takes, in a folder private to the user.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deeplink/web_url.hpp"
#include "util/result.hpp"

namespace tavvel_lib::deeplink {

inline constexpr std::uint64_t kMaxImportBytes = 52'428'800;
inline constexpr int kMaxImportRedirects = 5;
inline constexpr std::string_view kImportUserAgent = "TavvelEditor/1.6.1";

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    static std::optional<IpAddress> parse(std::string_view text);  // no brackets
    std::string text() const;
};

// True for an address an import may not reach: private, loopback, link-local, site-local,
// shared, protocol-assignment, documentation, benchmarking, discard-only, multicast and
// reserved blocks, the IPv4-translated form and the local-use NAT64 prefix, and IPv6 forms
// that carry such an IPv4 address (mapped, compatible, well-known NAT64, 6to4).
bool is_disallowed_ip(const IpAddress& ip);

using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, int port)>;

struct FetchOptions {
    // The private download folder (shell::deeplink_import_dir); made 0700 when missing.
    std::filesystem::path download_dir;
    std::chrono::milliseconds deadline{60'000};  // the whole download
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};
    std::uint64_t max_bytes = kMaxImportBytes;
    // Tests only, set in code: the roots of a test CA, a resolver of their own, and loopback
    // addresses let through. Nothing outside the program can set these.
    std::string ca_file;
    Resolver resolve;  // empty: the system resolver
    bool allow_loopback = false;
};

// Download options the program's code may register as managed state (tests do, with their CA
// and loopback server); without it the confirmation uses the defaults.
struct ImportFetchSettings {
    FetchOptions options;
};

struct Hop {
    std::string url;   // the URL as requested (without its fragment)
    std::string host;  // a name as the URL holds it, or an address without brackets
    int port = 443;
    bool literal = false;  // the host is an address
};

// Checks one URL of the chain: https, a host, no refused address literal.
Result<Hop> validate_hop_url(const WebUrl& url, bool allow_loopback = false);

std::optional<std::string> last_path_segment(const WebUrl& url);
std::optional<std::string> extension_from_content_type(std::string_view content_type);
bool is_allowed_import_extension(std::string_view ext);
std::optional<std::string> derive_import_extension(const WebUrl& url,
                                                   std::optional<std::string_view> content_type);
std::string import_file_name(const WebUrl& url, std::string_view extension);

// The download without the overall deadline's own message; gives the file's path.
Result<std::filesystem::path> fetch_import_inner(std::string_view url, const FetchOptions& options);
// The download under the deadline: "Download timed out" when it passes first.
Result<std::filesystem::path> fetch_import(std::string_view url, const FetchOptions& options);

// The folder made private to this user: created 0700 when missing, refused when it is a link,
// not a folder, not the user's own, or open to others.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tavvel_lib::deeplink
