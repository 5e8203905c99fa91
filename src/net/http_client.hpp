#pragma once
// The one HTTP(S) client. Every request has a connect, a read and a total time-out and a
// bounded body; redirects are never followed here (a caller that allows one follows it by
// hand); only http and https are spoken. Header values never reach the log, and those
// marked sensitive (bearer keys, tokens) are hidden from every description of a request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::net {

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    // The longest time without a byte arriving (counted in whole seconds).
    std::chrono::milliseconds read{30'000};
    std::chrono::milliseconds total{60'000};
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
};

// A request under construction: method, URL, headers and body.
class Request {
  public:
    static Request get(std::string url) { return Request("GET", std::move(url)); }
    static Request post(std::string url) { return Request("POST", std::move(url)); }

    Request& header(std::string name, std::string value);
    // A header whose value is a secret: never shown by describe().
    Request& sensitive_header(std::string name, std::string value);
    Request& body(std::string bytes, std::string content_type);
    Request& json_body(std::string json) { return body(std::move(json), "application/json"); }
    // Replaces the client's total time-out for this request.
    Request& total_timeout(std::chrono::milliseconds limit);
    // Keeps only the first `bytes` of the body and ends the transfer there, successfully: a
    // reader of a file's start never takes more of it, whatever the server sends.
    Request& keep_first(std::size_t bytes);
    // Ends the transfer with an error of kind Cancelled once `stop` answers true; asked at
    // least about once a second while the transfer runs, so a caller can end a long wait.
    Request& stop_when(std::function<bool()> stop);

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }
    const std::optional<std::string>& body() const { return body_; }
    std::optional<std::chrono::milliseconds> total_timeout() const { return total_timeout_; }
    std::optional<std::size_t> keep_first() const { return keep_first_; }
    const std::function<bool()>& stop() const { return stop_; }

    // "POST http://… [Content-Type: application/json, Authorization: <hidden>]" for diagnostics.
    std::string describe() const;

  private:
    Request(std::string method, std::string url)
        : method_(std::move(method)), url_(std::move(url)) {}
    std::string method_;
    std::string url_;
    std::vector<Header> headers_;
    std::optional<std::string> body_;
    std::optional<std::chrono::milliseconds> total_timeout_;
    std::optional<std::size_t> keep_first_;
    std::function<bool()> stop_;
};

struct Response {
    long status = 0;
    // In the order received; names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
    Timeouts timeouts;
    std::string user_agent;  // empty: no User-Agent header
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // A PEM file of the only roots trusted for https (tests with their own CA); empty: the
    // system's roots.
    std::string ca_file;
    // Host names pinned to addresses, in libcurl's "host:port:address[,address...]" form: the
    // name is never looked up again, so the connection reaches only an address the caller
    // checked. Empty: the system resolver.
    std::vector<std::string> pinned_hosts;
    // Off: proxy variables of the environment are ignored and every request goes direct.
    bool use_environment_proxy = true;
    // Off: no encoding is offered, so the answer comes as the server has it. For a server on
    // this machine, packing the answer costs more time than its bytes take.
    bool accept_compressed = true;
    // Above zero: up to this many finished transfers keep their connection open for the
    // client's next request to the same server, which libcurl opens anew when the server
    // closed it meanwhile. Zero: every request opens a connection of its own and closes it.
    std::size_t kept_connections = 0;
};

// Where a streamed answer goes. Each callback's error ends the transfer and is handed back as
// it is, without the URL or a cause around it.
struct BodySink {
    // The status and headers of the answer, before its first body byte.
    std::function<Status(const Response& head)> on_head;
    std::function<Status(std::string_view chunk)> on_chunk;
    // Asked at least about once a second while the transfer runs, idle or not; an error
    // ends it.
    std::function<Status()> poll;
};

class Client {
  public:
    explicit Client(ClientOptions options = {});

    // Any HTTP status is a response; a transport failure (refused, timed out, cut off, a body
    // over the limit) is an error naming the method and URL, with the cause.
    Result<Response> send(const Request& request) const;

    // Like send, but the body goes to `sink` piece by piece and is not kept (nor bounded by
    // max_body_bytes: the sink bounds it); the response handed back has no body.
    Result<Response> stream(const Request& request, const BodySink& sink) const;

    const ClientOptions& options() const { return options_; }

    // Transfers kept for their open connections; shared by the client's copies.
    struct KeptTransfers;

  private:
    Result<Response> perform(const Request& request, const BodySink* sink) const;
    ClientOptions options_;
    std::shared_ptr<KeptTransfers> kept_;
};

// "Internal Server Error" for 500: the standard reason phrase of a status, "" for one without.
std::string_view reason_phrase(long status);
// "500 Internal Server Error"; the number alone for a status without a phrase.
std::string status_text(long status);
// One sentence of a failure and its cause: "POST … failed: Couldn't connect to server." The
// cause's own closing full stop is not doubled; without a cause the head ends the sentence.
std::string with_cause(std::string_view head, std::string_view cause);
// The status and what the answer's body says, for a message: "503 Service Unavailable:
// loading model", or the status alone when the body holds nothing but white space.
std::string status_with_body(long status, std::string_view body);

// Text this short is no secret: hiding it would hide every such letter of a message.
inline constexpr std::size_t kMinHiddenSecretBytes = 8;
// `text` with every occurrence of `secret` replaced by "<hidden>"; a secret shorter than
// kMinHiddenSecretBytes is left where it is.
std::string hide_secret(std::string text, std::string_view secret);

}  // namespace tavvel_lib::net
