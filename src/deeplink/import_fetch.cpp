/*
 * Downloads a document from a web URL into a new private folder and returns the file's path. Both
 * entry points run the same loop, one with an overall deadline and one without. Each round checks
 * the URL, resolves and checks its addresses, pins the connection to them and streams the answer
 * through callbacks that choose the file name, count bytes and watch the deadline. A redirect
 * starts the next round with the new URL, so its target meets the same checks as the first one.
 * The address, extension and file name rules are plain functions that the loop calls.
 */
#include "deeplink/import_fetch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "convert/formats.hpp"
#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "shell/url.hpp"
#include "util/fd_io.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::deeplink {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline's own error, told apart from every other failure by its text.
constexpr std::string_view kTimedOut = "Download timed out";

bool in_v4_block(const std::uint8_t* a, std::uint32_t base, int prefix) {
    const std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) |
                            (std::uint32_t(a[2]) << 8) | a[3];
    // Prefix 0 needs its own case, because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (v & mask) == (base & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
}

bool v4_disallowed(const std::uint8_t* a) {
    struct Block {
        std::uint32_t base;
        int prefix;
    };
    static constexpr Block kBlocks[] = {
        {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
        {v4(127, 0, 0, 0), 8},   {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
        {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
        {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
        {v4(224, 0, 0, 0), 3},
    };
    for (const auto& b : kBlocks)
        if (in_v4_block(a, b.base, b.prefix)) return true;
    return false;
}

// Compares the first `bits` bits of the address with `head`, which must hold enough bytes to cover
// them, as the loop ends with the shorter of the two. For {0xFE, 0x80} and 10 bits the second byte
// has 2 bits left and the mask 0xC0, so 0xBF still matches and 0xC0 does not.
bool prefix_is(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> head,
               int bits) {
    int i = 0;
    for (std::uint8_t byte : head) {
        const int left = bits - i * 8;
        if (left <= 0) break;
        const std::uint8_t mask = left >= 8 ? 0xFF : std::uint8_t(0xFF << (8 - left));
        if ((b[i] & mask) != (byte & mask)) return false;
        ++i;
    }
    return true;
}

bool is_loopback(const IpAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return ip.bytes == one;
}

bool visible_ascii(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
    }
    return true;
}

// Asking for stream sockets keeps the lookup from listing an address once per socket type. Entries
// that are neither IPv4 nor IPv6 are skipped, so the result can be empty without being an error;
// `download` turns that into a failure.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0)
        return fail("Could not resolve host " + host,
                    Error(ErrorKind::Unreachable, ::gai_strerror(rc)));
    std::vector<IpAddress> out;
    for (addrinfo* p = list; p; p = p->ai_next) {
        IpAddress ip;
        if (p->ai_family == AF_INET) {
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr,
                        16);
        } else {
            continue;
        }
        out.push_back(ip);
    }
    ::freeaddrinfo(list);
    return out;
}

// The system lookup has no time-out of its own: it runs on a thread of its own and is waited
// for at most `bound`; one that takes longer is left to finish unheeded.
Result<std::vector<IpAddress>> bounded_resolve(const std::string& host, int port,
                                               std::chrono::milliseconds bound) {
    // The thread shares ownership of the promise and has its own copies of host and port, so a
    // lookup that outlives the wait uses nothing of the caller's stack.
    auto answer = std::make_shared<std::promise<Result<std::vector<IpAddress>>>>();
    auto got = answer->get_future();
    std::thread([answer, host, port] { answer->set_value(system_resolve(host, port)); }).detach();
    if (got.wait_for(bound) != std::future_status::ready)
        return fail("Could not resolve host " + host, Error("the lookup took too long"));
    return got.get();
}

// Writes the body of the final answer into a file of its own, counting every byte.
struct BodyFile {
    // Stays empty until a folder is about to be made and is emptied again if that fails, so
    // `discard` removes nothing that this transfer did not create.
    std::filesystem::path folder;
    std::filesystem::path path;
    int fd = -1;
    std::uint64_t written = 0;

    // Closes the descriptor but leaves the file in place; a failed transfer has to call `discard`
    // to remove it.
    ~BodyFile() {
        if (fd >= 0) ::close(fd);
    }
    void discard() {
        if (fd >= 0) ::close(fd);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another open file.
        fd = -1;
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

// Follows redirects until a final answer, with one round of the loop per request. On success the
// folder and the file in it are left for the caller to remove.
Result<std::filesystem::path> download(std::string_view text, const FetchOptions& options,
                                       std::optional<Clock::time_point> deadline) {
    auto first = parse_web_url(text);
    if (!first) return fail("Invalid import URL", first.error());
    WebUrl current = std::move(*first);
    auto passed = [&] { return deadline && Clock::now() >= *deadline; };

    for (int hop_no = 0;; ++hop_no) {
        const Hop hop = TRY(validate_hop_url(current, options.allow_loopback));
        // Every address of the name is checked, and the connection may use only those.
        std::vector<IpAddress> addresses;
        if (hop.literal) {
            // A literal address was already judged by `validate_hop_url`, and its host is the text
            // form of a parsed address, so it parses again.
            addresses.push_back(*IpAddress::parse(hop.host));
        } else {
            // The built-in lookup gets the connect time-out or the time left until the deadline,
            // whichever is shorter, but at least 1 ms. A resolver given in the options gets no
            // bound.
            auto bound = options.connect_timeout;
            if (deadline)
                bound = std::min(bound, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *deadline - Clock::now()));
            auto found = options.resolve
                             ? options.resolve(hop.host, hop.port)
                             : bounded_resolve(hop.host, hop.port,
                                               std::max(bound, std::chrono::milliseconds(1)));
            // A lookup that fails after the deadline is reported as the time-out, not as an
            // unknown host.
            if (!found && passed()) return fail(ErrorKind::TimedOut, std::string(kTimedOut));
            if (!found) {
                // The inner cause is passed on where there is one, because the outer error of the
                // built-in lookup already carries this same sentence.
                return fail("Could not resolve host " + hop.host,
                            found.error().cause() ? *found.error().cause() : found.error());
            }
            addresses = std::move(*found);
            if (addresses.empty()) return fail("Could not resolve host " + hop.host);
            // One disallowed address blocks the host even when its others are public, since the
            // connection might pick that one.
            for (const auto& a : addresses) {
                if (is_disallowed_ip(a) && !(options.allow_loopback && is_loopback(a)))
                    return fail("Import blocked: " + hop.host +
                                " resolves to a private or local address");
            }
        }
        if (passed()) return fail(ErrorKind::TimedOut, std::string(kTimedOut));

        net::ClientOptions client_options;
        client_options.timeouts.connect = options.connect_timeout;
        client_options.timeouts.read = options.request_timeout;
        client_options.timeouts.total = options.request_timeout;
        client_options.user_agent = std::string(kImportUserAgent);
        client_options.ca_file = options.ca_file;
        // With a proxy the connection would go to the proxy, and the addresses checked above would
        // no longer decide where the request ends up.
        client_options.use_environment_proxy = false;
        if (!hop.literal) {
            // Builds `host:port:a,[b]`, with IPv6 addresses in brackets because they contain
            // colons themselves. Pinning matters because a second lookup of the name could give
            // other addresses than the ones checked.
            std::string entry = hop.host + ":" + std::to_string(hop.port) + ":";
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                if (i) entry += ",";
                entry += addresses[i].v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
            }
            client_options.pinned_hosts.push_back(std::move(entry));
        }
        const net::Client client(client_options);
        auto request = net::Request::get(hop.url);
        // When the deadline is nearer than the request's own limit, the request's time-out
        // is the deadline's.
        bool deadline_bound = false;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // With 5 s left and a `request_timeout` of 30 s the flag is true and the request gets
            // 5 s. The flag lets a time-out reported just before the clock reaches the deadline
            // still count as the deadline's.
            deadline_bound = left < options.request_timeout;
            // The floor of 1 ms covers a deadline that passes between the last check and this
            // line, where `left` is zero or negative.
            request.total_timeout(
                std::max(std::chrono::milliseconds(1), std::min(left, options.request_timeout)));
        }

        // The callbacks fill these by reference, and they are declared inside the loop so that
        // nothing from one hop reaches the next.
        std::optional<net::Response> head;
        BodyFile file;
        std::optional<Error> own_error;  // a failure of ours that ends the transfer
        net::BodySink sink;
        sink.on_head = [&](const net::Response& h) -> Status {
            // Stored before the status check, so that a redirect or an HTTP error, which also
            // stops the transfer with a failure, can be told afterwards from a connection that
            // gave no answer.
            head = h;
            if (!h.success()) return fail("not a body to keep");
            if (auto length = h.header("Content-Length")) {
                std::uint64_t declared = 0;
                bool digits = !length->empty();
                for (char c : *length) {
                    if (c < '0' || c > '9') {
                        digits = false;
                        break;
                    }
                    // Stops growing once it is over the limit, so a long row of digits cannot
                    // overflow. With a limit of 50, "512" goes 5, 51 and stays 51, which is enough
                    // to refuse it.
                    declared = declared > options.max_bytes ? declared : declared * 10 + (c - '0');
                }
                // A length that is not purely digits is ignored here; the byte count in `on_chunk`
                // still holds the limit.
                if (digits && declared > options.max_bytes) {
                    own_error = Error("File exceeds the 50 MB import limit");
                    return fail("too large");
                }
            }
            std::optional<std::string_view> type;
            // A type with other bytes in it is treated as missing, which leaves the URL as the one
            // source for the extension.
            if (auto ct = h.header("Content-Type"); ct && visible_ascii(*ct)) type = *ct;
            // Decided before anything is made on disk, and from the URL of this hop, so after a
            // redirect the final address counts.
            const auto ext = derive_import_extension(current, type);
            if (!ext) {
                own_error = Error("This file type can't be imported");
                return fail("no extension");
            }
            if (auto st = ensure_private_dir(options.download_dir); !st) {
                own_error = Error("Could not create import temp directory", st.error());
                return fail("no folder");
            }
            // A folder per download lets two imports have the same file name without clashing.
            file.folder = options.download_dir / ("imp_" + util::random_hex(12));
            if (::mkdir(file.folder.c_str(), 0700) != 0) {
                own_error = Error("Could not create import temp directory",
                                  Error::from_errno(errno, std::strerror(errno)));
                // Emptied so that `discard` does not delete a folder of that name that was there
                // before.
                file.folder.clear();
                return fail("no folder");
            }
            file.path = file.folder / import_file_name(current, *ext);
            // O_EXCL insists on a new file and O_NOFOLLOW refuses a symbolic link at the name;
            // O_CLOEXEC keeps the descriptor from programs started during the download.
            file.fd = ::open(file.path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (file.fd < 0) {
                own_error = Error("Could not create import file",
                                  Error::from_errno(errno, std::strerror(errno)));
                return fail("no file");
            }
            return ok();
        };
        sink.on_chunk = [&](std::string_view chunk) -> Status {
            // Checked before writing, so the file stays within the limit even when the declared
            // length is missing or wrong. A body of exactly `max_bytes` passes.
            if (file.written + chunk.size() > options.max_bytes) {
                own_error = Error("File exceeds the 50 MB import limit");
                return fail("too large");
            }
            if (const int err = util::write_all(file.fd, chunk); err != 0) {
                own_error =
                    fail("Could not write import file", Error::from_errno(err, std::strerror(err)))
                        .value();
                return fail("write");
            }
            file.written += chunk.size();
            return ok();
        };
        // Setting `own_error` makes a passed deadline come out as the time-out, whatever error the
        // client gives for the stopped transfer.
        sink.poll = [&]() -> Status {
            if (passed()) {
                own_error = Error(ErrorKind::TimedOut, std::string(kTimedOut));
                return fail("deadline");
            }
            return ok();
        };

        auto sent = client.stream(request, sink);
        // Comes first because the errors the callbacks return are mere stop signals such as "too
        // large"; the message for the user is in `own_error`.
        if (own_error) {
            file.discard();
            return fail(std::move(*own_error));
        }
        // Catches a transfer without any answer and a successful answer that broke off. A 302
        // passes on to the redirect handling: its transfer failed too, but because `on_head`
        // refused the body.
        if (!head || (!sent && head->success())) {
            file.discard();
            if (sent) return fail("Download failed");
            if (passed() || (deadline_bound && sent.error().is(ErrorKind::TimedOut)))
                return fail(ErrorKind::TimedOut, std::string(kTimedOut));
            if (head) return fail("Download interrupted", sent.error());
            return fail("Download failed", sent.error());
        }
        if (head->status >= 300 && head->status <= 399) {
            auto location = head->header("Location");
            if (!location || !visible_ascii(*location))
                return fail("Redirect without a Location header");
            // Checked before following: with a limit of 2, hops 0 and 1 may redirect and a
            // redirect from hop 2 fails.
            if (hop_no >= kMaxImportRedirects) return fail("Too many redirects");
            // Resolving against the URL of this hop lets a relative target such as `/b.md` work.
            auto next = net::resolve_url(hop.url, *location);
            // A target of another scheme is told as one, not as an unreadable target.
            auto absolute = parse_web_url(*location);
            // An http target gets past this test and is refused by `validate_hop_url` in the next
            // round with the same message.
            if (absolute && absolute->scheme != "https" && absolute->scheme != "http")
                return fail("Import URLs must use https (a redirect left https)");
            if (!next) return fail("Invalid redirect target", next.error());
            auto parsed = parse_web_url(next->text);
            if (!parsed) return fail("Invalid redirect target", parsed.error());
            current = std::move(*parsed);
            continue;
        }
        if (!head->success())
            return fail("Download failed: HTTP " + net::status_text(head->status));
        // The descriptor is taken out of `file` first, since it must not be closed a second time
        // even if `close` fails. A write error can surface as late as this, so a failed close
        // discards the file.
        const int fd = std::exchange(file.fd, -1);
        if (::close(fd) != 0) {
            file.discard();
            return fail("Could not write import file",
                        Error::from_errno(errno, std::strerror(errno)));
        }
        return file.path;
    }
}

}  // namespace

// The copy gives `inet_pton` the terminating zero a view may lack. Short forms such as 127.1 are
// not accepted as literals; a host spelled that way goes through the lookup, whose answers are
// checked too.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string t(text);
    IpAddress ip;
    if (::inet_pton(AF_INET, t.c_str(), ip.bytes.data()) == 1) return ip;
    if (::inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

// IPv6 forms that carry an IPv4 address are mostly judged by that address, so a private one cannot
// pass in another notation. What matches no rule is allowed.
bool is_disallowed_ip(const IpAddress& ip) {
    if (!ip.v6) return v4_disallowed(ip.bytes.data());
    const auto& b = ip.bytes;
    const std::uint8_t* last4 = b.data() + 12;
    bool zero96 = true;
    for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
    if (zero96) {
        // :: and ::1, then the IPv4-compatible form.
        if (last4[0] == 0 && last4[1] == 0 && last4[2] == 0 && last4[3] <= 1) return true;
        return v4_disallowed(last4);
    }
    // IPv4-mapped: the IPv4 address itself.
    if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_disallowed(last4);
    // IPv4-translated (::ffff:0:0:0/96): only ever meant for a translator's inside.
    if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96)) return true;
    // The well-known NAT64 prefix carries a public IPv4 address or none.
    if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
        return v4_disallowed(last4);
    // The local-use NAT64 prefix, 64:ff9b:1::/48, leads into a private network.
    if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return true;
    // Discard-only, 100::/64.
    if (prefix_is(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return true;
    // Link-local, fe80::/10, which runs up to febf.
    if (prefix_is(b, {0xFE, 0x80}, 10)) return true;
    // Site-local, fec0::/10: deprecated, and still routed only inside a site.
    if (prefix_is(b, {0xFE, 0xC0}, 10)) return true;
    // Unique local addresses: seven bits cover both fc and fd as the first byte.
    if (prefix_is(b, {0xFC}, 7)) return true;
    // Multicast.
    if (prefix_is(b, {0xFF}, 8)) return true;
    // The documentation range, 2001:db8::/32.
    if (prefix_is(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return true;
    if (prefix_is(b, {0x20, 0x02}, 16)) return v4_disallowed(b.data() + 2);
    return false;
}

// Checks what can be judged without a lookup and prepares the request. For a host name the
// addresses are still unchecked on return, and the caller has to resolve and check them.
Result<Hop> validate_hop_url(const WebUrl& url, bool allow_loopback) {
    if (url.scheme != "https") return fail("Import URLs must use https (a redirect left https)");
    if (!url.host || url.host->empty()) return fail("Import URL has no host");
    Hop hop;
    hop.port = url.port.value_or(443);
    std::string host = *url.host;
    // IPv6 hosts stand in brackets in a URL, but `inet_pton` takes them bare. The closing bracket
    // is assumed to be the last character.
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    if (auto ip = IpAddress::parse(host)) {
        if (is_disallowed_ip(*ip) && !(allow_loopback && is_loopback(*ip)))
            return fail("Import blocked: the URL points to a private or local address");
        hop.literal = true;
        host = ip->text();
    }
    hop.host = host;
    // The fragment is dropped on a copy, as it is not part of what a client sends to a server.
    WebUrl request = url;
    request.fragment.reset();
    hop.url = request.href();
    return hop;
}

// Trailing slashes are skipped, so `/a/b/` gives `b`. The decoded result can itself contain a
// slash, from `%2F`, so it must not be used as a file name as it is.
std::optional<std::string> last_path_segment(const WebUrl& url) {
    if (url.opaque_path) return std::nullopt;
    std::string_view path = url.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    std::string_view seg = path.substr(path.rfind('/') + 1);
    if (seg.empty()) return std::nullopt;
    std::string decoded = shell::percent_decode(seg);
    // When the decoded bytes are not UTF-8 the segment is returned with its escapes.
    if (!util::valid_utf8(decoded)) return std::string(seg);
    return decoded;
}

std::optional<std::string> extension_from_content_type(std::string_view content_type) {
    // Cuts off parameters: `Text/Plain; charset=utf-8` becomes `text/plain` below and gives `txt`.
    // Without a semicolon the whole value is kept.
    std::string_view v = content_type.substr(0, content_type.find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    const std::string t = util::ascii_lower(v);
    if (t == "text/markdown" || t == "text/x-markdown") return "md";
    if (t == "text/plain") return "txt";
    if (const auto* format = convert::formats::find_media_type(t))
        return std::string(format->extension);
    return std::nullopt;
}

bool is_allowed_import_extension(std::string_view ext) {
    // Markdown and text open as they are; everything else is what the import converts.
    static constexpr std::string_view kOpenedAsIs[] = {"md", "markdown", "txt"};
    const std::string l = util::ascii_lower(ext);
    for (auto a : kOpenedAsIs)
        if (l == a) return true;
    return convert::formats::find(l) != nullptr;
}

// The URL goes first, so `notes.MD` gives `md` whatever the server declares. A missing, empty or
// unsupported extension there is no failure yet; the content type then decides.
std::optional<std::string> derive_import_extension(const WebUrl& url,
                                                   std::optional<std::string_view> content_type) {
    if (auto seg = last_path_segment(url)) {
        const auto dot = seg->rfind('.');
        if (dot != std::string::npos) {
            const std::string ext = seg->substr(dot + 1);
            if (!ext.empty() && is_allowed_import_extension(ext)) return util::ascii_lower(ext);
        }
    }
    if (content_type) return extension_from_content_type(*content_type);
    return std::nullopt;
}

// Drops the old extension and keeps a small set of ASCII characters. A segment
// `%2E%2E%2Fmy%20notes.md` decodes to `../my notes.md`, loses the slash and then the leading dots,
// and ends as `my notes.md`.
std::string import_file_name(const WebUrl& url, std::string_view extension) {
    const std::string seg = last_path_segment(url).value_or("");
    const auto dot = seg.rfind('.');
    const std::string_view stem = std::string_view(seg).substr(0, dot);
    std::string kept;
    for (char c : stem) {
        // Counts kept characters, before the trimming below and without the extension.
        if (kept.size() == 64) break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
        if (ok) kept.push_back(c);
    }
    std::string_view name = kept;
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string out(name);
    // Reached when nothing usable is left, for example when the name is written wholly in
    // non-Latin letters.
    if (out.empty()) out = "import-" + util::random_hex(8);
    return out + "." + std::string(extension);
}

// Has no overall limit: each hop gets a fresh `request_timeout`.
Result<std::filesystem::path> fetch_import_inner(std::string_view url,
                                                 const FetchOptions& options) {
    return download(url, options, std::nullopt);
}

Result<std::filesystem::path> fetch_import(std::string_view url, const FetchOptions& options) {
    // The end time is fixed once here, so lookups, redirects and the body share one allowance.
    return download(url, options, Clock::now() + options.deadline);
}

// Makes one level only, so the parent must exist. A folder that is already there is accepted if it
// passes the same checks as a new one.
Status ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("The folder " + dir.string() + " could not be made.",
                    Error::from_errno(errno, std::strerror(errno)));
    struct stat st {};
    // `lstat` looks at the name itself, so a symbolic link to a folder fails the directory test.
    // The mode test refuses any right for group or others: 0755 & 077 leaves 055, 0700 leaves 0.
    if (::lstat(dir.c_str(), &st) != 0)
        return fail("The folder " + dir.string() + " could not be read.",
                    Error::from_errno(errno, std::strerror(errno)));
    // In a shared temporary folder the name could have been planted by someone else.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("The folder " + dir.string() + " is not a private folder of this user.");
    return ok();
}

}  // namespace tavvel_lib::deeplink
