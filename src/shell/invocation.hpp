#pragma once
// One command invocation from the front end: its name, payload (JSON or raw bytes),
// request headers and a reply channel that is answered exactly once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/app.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

using Bytes = std::vector<uint8_t>;
using Payload = std::variant<Json, Bytes>;
using Headers = std::map<std::string, std::string>;

// The largest raw-bytes payload any command takes: a document saved as bytes (the largest the
// program reads) and a filled PDF or HTML output are both at most 64 MiB.
inline constexpr std::size_t kMaxBytesPayload = std::size_t{64} << 20;
// What a front reads of a posted body at most: that payload and a little more, so a command's
// own size check still answers for a body just past its bound.
inline constexpr std::size_t kMaxBodyBytes = kMaxBytesPayload + (std::size_t{1} << 20);

// What goes back to the page: a success value, or an error whose value is a JSON string and
// whose kind travels beside it (by its wire name, kind_name), so the page tells failures
// apart without reading the words. A success may carry raw bytes instead of JSON; `value` is
// then null.
struct Response {
    Response() = default;
    Response(bool ok_, Json value_, std::optional<Bytes> raw_ = std::nullopt)
        : ok(ok_), value(std::move(value_)), raw(std::move(raw_)) {}

    bool ok = true;
    Json value;
    std::optional<Bytes> raw;
    ErrorKind kind = ErrorKind::Other;  // of an error; Other for a success
};

class Invocation {
  public:
    using Reply = std::function<void(Response)>;

    // Holds `app` without owning it: the invocation may end on one of the app's own
    // runtime threads, which must never be the place where the app is destroyed.
    Invocation(const App& app, std::string name, Payload payload, Headers headers, Reply reply)
        : app_(app.borrowed()),
          name_(std::move(name)),
          payload_(std::move(payload)),
          headers_(std::move(headers)),
          reply_(std::move(reply)) {}
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;
    // An invocation dropped without an answer answers nothing: the shell owns that case.
    ~Invocation() = default;

    const std::string& name() const { return name_; }
    const Payload& payload() const { return payload_; }
    bool has_bytes() const { return std::holds_alternative<Bytes>(payload_); }
    const Json* json() const { return std::get_if<Json>(&payload_); }
    const Bytes* bytes() const { return std::get_if<Bytes>(&payload_); }
    const Headers& headers() const { return headers_; }
    const App& app() const { return app_; }

    // Answers once; later answers are ignored.
    void resolve(Json value) { answer(Response{true, std::move(value), std::nullopt}); }
    // Answers with raw bytes, carried to the page as they are rather than as JSON.
    void resolve_bytes(Bytes bytes) { answer(Response{true, Json(nullptr), std::move(bytes)}); }
    void reject(const std::string& message) {
        answer(Response{false, Json(message), std::nullopt});
    }
    // The error's own message, unchanged, with its kind beside it.
    void reject(const Error& error) {
        Response r{false, Json(error.message()), std::nullopt};
        r.kind = error.kind();
        answer(std::move(r));
    }
    bool answered() const { return answered_.load(); }

  private:
    void answer(Response r) {
        if (answered_.exchange(true)) return;
        if (reply_) reply_(std::move(r));
    }

    App app_;
    std::string name_;
    Payload payload_;
    Headers headers_;
    Reply reply_;
    std::atomic<bool> answered_{false};
};

}  // namespace tavvel_lib::shell
