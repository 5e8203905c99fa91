/*
 * Reads a GGUF header over HTTPS without fetching the whole file. The names and the hub address
 * are checked before one client is built for all attempts. Each attempt then fetches a prefix from
 * byte 0 and parses it afresh, and a truncated header leads to a longer prefix until parsing
 * succeeds, the file runs out or the size cap is passed.
 */
#include "engine/remote_gguf.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "engine/hub_names.hpp"
#include "net/redirects.hpp"

namespace tavvel_lib::engine::gguf_meta {
namespace {

constexpr std::size_t kMaxRedirects = 10;
constexpr const char* kNonHttpsHeaderRedirect =
    "The hub redirected the header request to a non-HTTPS address, which was refused.";

}  // namespace

Result<std::string> fetch_prefix(const net::Client& client, const std::string& url,
                                 const std::optional<std::string>& token, uint64_t length) {
    // Zero must return here, because length - 1 below would wrap round to a huge unsigned value.
    if (length == 0) return std::string();
    net::Request request = net::Request::get(url);
    // Range ends are inclusive: a length of 2097152 asks for bytes=0-2097151.
    request.header("Range", fmt::format("bytes=0-{}", length - 1));
    request.keep_first(static_cast<std::size_t>(length));
    TRY(hf_search::add_bearer(request, token));
    // Any host may serve the file, over https only; the token stays with the first host. What
    // was refused is said in the message.
    std::optional<std::string> refused;
    auto response = net::send_following(
        client, request,
        [&refused](const net::UrlParts& next,
                   const std::vector<std::string>& visited) -> Result<bool> {
            if (visited.size() > kMaxRedirects) {
                refused = fmt::format(
                    "The hub redirected the header request more than {} times, which was "
                    "refused.",
                    kMaxRedirects);
                return fail("too many redirects");
            }
            if (next.scheme != "https") {
                refused = kNonHttpsHeaderRedirect;
                return false;
            }
            return true;
        });
    if (!response && net::is_unreadable_redirect(response.error())) {
        refused = kNonHttpsHeaderRedirect;
    }
    // Tested before the response itself, so a refused redirect is reported as such whether the
    // call ended in a response or an error.
    if (refused) {
        return response ? fail(*refused) : fail(*refused, std::move(response).error());
    }
    if (!response) return fail("requesting GGUF header from " + url, response.error());
    if (!response->success()) {
        return fail("GGUF header request failed: HTTP " + net::status_text(response->status));
    }
    std::string bytes = std::move(response->body);
    // A server that ignores Range may send more than was asked. Trimming keeps the caller's
    // comparison of size with length meaningful.
    if (bytes.size() > length) bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

Result<GgufMetadata> fetch_metadata(const hf_search::HubSettings& hub, std::string_view repo,
                                    std::string_view revision, std::string_view file,
                                    const std::optional<std::string>& token) {
    if (!hf_search::is_valid_repo(repo)) return fail(fmt::format("invalid repo id: {}", repo));
    if (!hf_search::is_valid_revision(revision)) {
        return fail(fmt::format("invalid revision: {}", revision));
    }
    if (!hf_search::is_valid_gguf_file(file)) {
        return fail(fmt::format("invalid GGUF filename: {}", file));
    }
    // Trailing slashes go so that the URL built below has a single slash between base and repo.
    std::string base = hub.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto parsed = net::parse_url(base);
    if (!parsed || parsed->scheme != "https") {
        return fail("building GGUF header client",
                    parsed ? Error("the hub base URL is not https") : parsed.error());
    }
    net::ClientOptions options;
    options.timeouts.connect = std::chrono::seconds(10);
    options.timeouts.total = std::chrono::seconds(60);
    options.user_agent = hf_search::kUserAgent;
    options.max_body_bytes = kRemoteMaxPrefix;
    options.ca_file = hub.ca_file;
    const net::Client client(std::move(options));
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", base, repo, revision, file);

    uint64_t length = kRemoteFirstPrefix;
    for (;;) {
        // Checked before the request, so a prefix of exactly 32 MiB is still tried and a larger
        // one is never requested.
        if (length > kRemoteMaxPrefix) {
            return fail(fmt::format(
                "GGUF metadata exceeds {} MiB without completing — refusing to download the "
                "whole file to read its header",
                kRemoteMaxPrefix / (1024 * 1024)));
        }
        const std::string bytes = TRY(fetch_prefix(client, url, token, length));
        auto parsed_header = parse_header(bytes);
        if (parsed_header) return std::move(*parsed_header);
        const HeaderError& e = parsed_header.error();
        if (!e.truncated()) {
            return fail(fmt::format("invalid GGUF header for {}: {}", file, e.message));
        }
        // Fewer bytes than requested means there is no more to get, so a longer prefix would not
        // help.
        if (bytes.size() < length) {
            return fail(fmt::format(
                "GGUF header for {} is incomplete: needs {} bytes but the file provided only {}",
                file, e.needed, bytes.size()));
        }
        // Grows by at least 2 MiB, which guarantees the loop ends, and jumps straight to the
        // parser's figure when that is larger. After a 2 MiB attempt, a need of 3 MiB gives 4 MiB,
        // and a need of 10 MiB gives 10 MiB.
        length = std::max(length + kRemoteFirstPrefix, e.needed);
    }
}

}  // namespace tavvel_lib::engine::gguf_meta
