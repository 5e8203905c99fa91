/*
 * Performs HTTP transfers with libcurl's easy interface and words the messages that report them. A
 * Request is filled by chained calls and goes through send or stream, which both end in one
 * routine that takes a handle, sets its options, runs it and makes a Response or an error.
 * Meanwhile libcurl's callbacks write into one Transfer on that routine's stack, and what they
 * leave there tells a wanted stop from a failure. Handles can be kept between requests in a pool
 * shared by a client's copies.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/thread_annotations.hpp"

namespace tavvel_lib::net {

// Idle handles, each with the one connection its last transfer left open. Taken and given
// back under the lock; no transfer runs under it.
struct Client::KeptTransfers {
    explicit KeptTransfers(std::size_t most) : limit(most) {}
    ~KeptTransfers() {
        for (CURL* c : idle) curl_easy_cleanup(c);
    }
    KeptTransfers(const KeptTransfers&) = delete;
    KeptTransfers& operator=(const KeptTransfers&) = delete;

    const std::size_t limit;
    util::Mutex mutex;
    std::vector<CURL*> idle GUARDED_BY(mutex);
};

namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Takes the handle given back last, whichever server it spoke to: libcurl reuses its connection if
// the server matches and opens a new one otherwise. The result is null if curl_easy_init fails,
// which the caller has to check.
Handle take_handle(Client::KeptTransfers* kept) {
    if (kept) {
        util::MutexLock lock(kept->mutex);
        if (!kept->idle.empty()) {
            Handle handle(kept->idle.back(), curl_easy_cleanup);
            kept->idle.pop_back();
            return handle;
        }
    }
    return Handle(curl_easy_init(), curl_easy_cleanup);
}

// Keeps a handle whose transfer ended well, its options cleared (they point at the finished
// request); any other is closed, outside the lock.
void give_back(Client::KeptTransfers* kept, Handle handle) {
    if (!kept) return;
    // A reset clears the options but leaves the open connection in place, which makes the handle
    // worth keeping. Done before locking, it holds up no other thread.
    curl_easy_reset(handle.get());
    util::MutexLock lock(kept->mutex);
    // With a limit of 2 and two handles idle, the third is not released, and the parameter closes
    // it after the lock is gone.
    if (kept->idle.size() < kept->limit) kept->idle.push_back(handle.release());
}

// Global set-up has to come before the first handle is made; the flag runs it once even if several
// clients are built at the same time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a failed transfer tells its caller: no name, no connection, no TLS session or no
// answer at all means the peer was never reached; a peer that answered wrongly is Other.
ErrorKind transfer_kind(CURLcode rc) {
    switch (rc) {
        // The connect, the total and the low-speed limits all end with this code.
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::TimedOut;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return ErrorKind::Unreachable;
        default:
            return ErrorKind::Other;
    }
}

// "GET … failed: Couldn't connect to server." The cause stays behind it too, so that a caller
// can reach the transport's own words without the address, which may carry a secret.
Error transport_failure(const std::string& what, Error cause) {
    // Built first, since the next line moves cause away.
    std::string sentence = with_cause(what + " failed", cause.message());
    return Error(std::move(sentence), std::move(cause));
}

// ASCII only, so the process's locale plays no part. The sizes are compared first because
// std::equal reads as many characters of b as a holds.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A header line may not carry a line break: it would start a header of its own.
bool safe_header_part(std::string_view s) {
    // A NUL is refused as well: the line goes to libcurl as a C string and would end there.
    return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == s.npos;
}

// Loopback requests never go through a proxy, whatever the environment says.
std::string no_proxy_list() {
    // Setting CURLOPT_NOPROXY makes libcurl ignore the environment's own list, so that list is
    // added here. The first variable that is not empty counts, the lower-case one before the
    // other.
    std::string list = "127.0.0.1,localhost,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v && *v) {
            list += ",";
            list += v;
            break;
        }
    }
    return list;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks get as their user pointer. They run inside curl_easy_perform on the calling
// thread, so nothing here is locked. over_limit, kept_enough and sink_error record why a callback
// stopped the transfer, for perform to read afterwards.
struct Transfer {
    Response response;
    std::size_t max_body = 0;
    bool over_limit = false;
    std::optional<std::size_t> keep_first;
    bool kept_enough = false;
    // Streaming: the body goes to the sink instead.
    const BodySink* sink = nullptr;
    const std::function<bool()>* stop = nullptr;
    CURL* handle = nullptr;
    bool head_sent = false;
    std::optional<Error> sink_error;
};

// Hands the status and headers to the sink once; false when it ended the transfer.
bool send_head(Transfer* t) {
    if (t->head_sent) return true;
    // Set before the call, so that a head the sink refused is not offered to it again.
    t->head_sent = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (!t->sink->on_head) return true;
    if (auto st = t->sink->on_head(t->response); !st) {
        t->sink_error = st.error();
        return false;
    }
    return true;
}

// libcurl calls this about once a second even on an idle connection, so a silent server's transfer
// can be stopped too. The error of stop goes into sink_error as well, and perform returns it as it
// is.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop && (*t->stop)()) {
        t->sink_error = Error(ErrorKind::Cancelled, "the request was stopped");
        return 1;
    }
    if (!t->sink || !t->sink->poll) return 0;
    if (auto st = t->sink->poll(); !st) {
        t->sink_error = st.error();
        return 1;  // aborts the transfer
    }
    return 0;
}

// Returning anything but n makes libcurl end the transfer with CURLE_WRITE_ERROR. The data is
// already decoded, so keep_first and max_body count unpacked bytes, not those on the wire.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->sink) {
        if (!send_head(t)) return 0;
        if (!t->sink->on_chunk) return n;
        if (auto st = t->sink->on_chunk(std::string_view(data, n)); !st) {
            t->sink_error = st.error();
            return 0;
        }
        return n;
    }
    if (t->keep_first) {
        // The min keeps the subtraction from going below zero. With keep_first 10, 6 bytes held
        // and a chunk of 8, room is 4: four bytes are appended and the transfer ends at 10.
        const size_t room = *t->keep_first - std::min(*t->keep_first, t->response.body.size());
        t->response.body.append(data, std::min(room, n));
        if (t->response.body.size() < *t->keep_first) return n;
        t->kept_enough = true;
        return 0;  // the rest is not wanted: the transfer ends here
    }
    // A chunk that would cross the limit is dropped whole; a body of exactly max_body bytes still
    // passes.
    if (t->response.body.size() + n > t->max_body) {
        t->over_limit = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
}

// Called for each header line, the status line and the closing blank line included; the blank one
// has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;  // libcurl bounds the headers' total size itself
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();  // a new status line: an interim 100 or the final answer
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

// Rounds up, so a limit is not cut short: 1500 ms gives 2, 30000 ms gives 30. Zero would turn
// libcurl's low-speed check off, hence the least value of 1.
long whole_seconds_at_least_one(std::chrono::milliseconds ms) {
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

}  // namespace

// Appends without looking for the same name, so setting a header twice sends it twice.
Request& Request::header(std::string name, std::string value) {
    headers_.push_back({std::move(name), std::move(value), false});
    return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
    headers_.push_back({std::move(name), std::move(value), true});
    return *this;
}

Request& Request::body(std::string bytes, std::string content_type) {
    body_ = std::move(bytes);
    return header("Content-Type", std::move(content_type));
}

Request& Request::total_timeout(std::chrono::milliseconds limit) {
    total_timeout_ = limit;
    return *this;
}

Request& Request::keep_first(std::size_t bytes) {
    keep_first_ = bytes;
    return *this;
}

Request& Request::stop_when(std::function<bool()> stop) {
    stop_ = std::move(stop);
    return *this;
}

std::string Request::describe() const {
    std::string out = method_ + " " + url_;
    if (headers_.empty()) return out;
    out += " [";
    for (size_t i = 0; i < headers_.size(); ++i) {
        if (i) out += ", ";
        out += headers_[i].name + ": " + (headers_[i].sensitive ? "<hidden>" : headers_[i].value);
    }
    return out + "]";
}

// The view points into headers, so it must not outlive this Response or a change to them.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    init_curl_once();
    // kept_ stays null for zero, which take_handle and give_back read as no keeping.
    if (options_.kept_connections > 0)
        kept_ = std::make_shared<KeptTransfers>(options_.kept_connections);
}

Result<Response> Client::send(const Request& request) const { return perform(request, nullptr); }

Result<Response> Client::stream(const Request& request, const BodySink& sink) const {
    return perform(request, &sink);
}

// The one path behind send and stream; a null sink means the body is collected in the Response.
// Headers are checked before anything is sent, and an early return closes the handle instead of
// giving it back.
Result<Response> Client::perform(const Request& request, const BodySink* sink) const {
    const std::string what = request.method() + " " + request.url();
    Handle handle = take_handle(kept_.get());
    if (!handle) return fail(fmt::format("{} could not be prepared.", what));
    CURL* c = handle.get();

    std::unique_ptr<curl_slist, SlistFree> list;
    auto append = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head) return false;  // the list is left as it was
        (void)list.release();
        // libcurl returns the same head for a list that was not empty; without the release above,
        // reset would free the list it is about to hold.
        list.reset(head);
        return true;
    };
    for (const Header& h : request.headers()) {
        if (h.name.empty() || !safe_header_part(h.name) || !safe_header_part(h.value)) {
            return fail(fmt::format("{} has a header that is not a single line.", what));
        }
        // "Name:" alone would remove the header; an empty value is sent as "Name;".
        if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
            return fail(fmt::format("{} could not be prepared.", what));
        }
    }
    // No "Expect: 100-continue" round trip before a body.
    if (request.body() && !append("Expect:")) {
        return fail(fmt::format("{} could not be prepared.", what));
    }

    Transfer t;
    t.sink = sink;
    if (request.stop()) t.stop = &request.stop();
    t.handle = c;
    t.max_body = options_.max_body_bytes;
    t.keep_first = request.keep_first();
    if (t.keep_first && *t.keep_first == 0) return fail(fmt::format("{} asks for no bytes.", what));
    const auto& to = options_.timeouts;
    const auto total = request.total_timeout().value_or(to.total);
    const std::string no_proxy = no_proxy_list();

    // libcurl copies the string options, so their buffers may go; the lists, the POST body and t
    // are only borrowed and have to last until the transfer is over.
    curl_easy_setopt(c, CURLOPT_URL, request.url().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above: less than 1 byte per second over this many seconds ends the
    // transfer as timed out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(to.read));
    // A kept handle holds the one connection of its last transfer, no more.
    if (kept_) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
    if (options_.accept_compressed) {
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
    }
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    std::unique_ptr<curl_slist, SlistFree> pinned;
    for (const std::string& entry : options_.pinned_hosts) {
        curl_slist* head = curl_slist_append(pinned.get(), entry.c_str());
        if (!head) return fail(fmt::format("{} could not be prepared.", what));
        (void)pinned.release();
        pinned.reset(head);
    }
    if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    // An empty proxy name overrides the environment's proxy variables.
    if (!options_.use_environment_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!options_.user_agent.empty()) {
        curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    // POSTFIELDS below makes libcurl treat the request as a POST; this sets the word sent, so a
    // GET with a body still says GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method().c_str());
    // Has to come before POSTFIELDS: after it, HTTPGET would turn the request back into one
    // without a body.
    if (request.method() == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // A body-less POST still says it has no body, or the server waits for one.
    static const char kEmpty[] = "";
    if (request.body() || request.method() != "GET") {
        // libcurl does not copy the body here, so the request must stay unchanged during the
        // transfer. The size is given apart, so a body may hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body() ? request.body()->data() : kEmpty);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body() ? request.body()->size() : 0));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    if (sink || t.stop) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }

    const CURLcode rc = curl_easy_perform(c);
    // Comes first: the stop also shows up in rc, as a write error or an abort, and would otherwise
    // be reported in libcurl's words.
    if (t.sink_error) return fail(std::move(*t.sink_error));
    if (t.over_limit) {
        return fail(
            transport_failure(what, Error(fmt::format("the response body is larger than {} bytes",
                                                      options_.max_body_bytes))));
    }
    // A write error counts as success when on_body stopped with keep_first filled; the same code
    // without kept_enough is a failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.kept_enough)) {
        // A time-out and a peer never reached are told by their kinds, never by libcurl's words.
        const ErrorKind kind = transfer_kind(rc);
        return fail(transport_failure(what, Error(kind, curl_easy_strerror(rc))));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    // An answer without a body, such as a 204, does not reach on_body, so its head is sent here.
    // After a body this does nothing.
    if (sink && !send_head(&t)) return fail(std::move(*t.sink_error));
    // A transfer ended early by keep_first may have unread bytes on its connection, so its handle
    // is closed instead. Giving back also resets the handle before list, pinned and t are
    // destroyed.
    if (rc == CURLE_OK) give_back(kept_.get(), std::move(handle));
    return std::move(t.response);
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

// 404 gives "404 Not Found"; 299 is not in the table and gives "299".
std::string status_text(long status) {
    const std::string_view phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string with_cause(std::string_view head, std::string_view cause) {
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.remove_suffix(1);
    // By now closing dots and spaces are stripped in any mix, so "timed out. ." has become "timed
    // out" and gets one full stop. A cause made of nothing else counts as none.
    std::string out(head);
    if (!cause.empty()) out.append(": ").append(cause);
    out += '.';
    return out;
}

// White space is cut at both ends but kept inside: for "  ab\n" first is 2 and last is 3, so 2
// characters are taken.
std::string status_with_body(long status, std::string_view body) {
    std::string out = status_text(status);
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return out;
    const auto last = body.find_last_not_of(" \t\r\n");
    out += ": ";
    out.append(body.substr(first, last - first + 1));
    return out;
}

// The search goes on behind the inserted text: a secret that is itself "<hidden>" would otherwise
// be found at the same place for ever. The length check also turns away an empty secret, which
// find matches everywhere.
std::string hide_secret(std::string text, std::string_view secret) {
    if (secret.size() < kMinHiddenSecretBytes) return text;
    static constexpr std::string_view kHidden = "<hidden>";
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
        text.replace(at, secret.size(), kHidden);
    }
    return text;
}

}  // namespace tavvel_lib::net
