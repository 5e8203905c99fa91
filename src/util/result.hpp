#pragma once
// Errors are values. An Error carries the message the user (or the front end) sees and,
// optionally, the error that caused it; only the outermost message is shown, the chain
// travels with the value and reaches the log through full_message(). Its kind lets a caller
// tell one failure from another without reading the words, which belong to the library that
// wrote them.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace tavvel_lib {

// Only the failures some caller must tell apart have a kind; every other one is Other.
enum class ErrorKind {
    Other,
    Cancelled,           // the caller asked the work to stop
    ChangedOnDisk,       // the file is not the one that was read: a newer write is kept
    TimedOut,            // a bound on the time passed first
    NotFound,            // the file or folder does not exist
    NotRegularFile,      // a device, pipe or socket where a file was expected
    Refused,             // the write guard grants no write there
    ForeignKey,          // a row refers to one that no longer exists
    ModelUnavailable,    // the model is not downloaded, or its server failed to answer
    UnreadableRedirect,  // a redirect whose target is no URL at all
    DuplicateKey,        // a YAML mapping repeats a key
    TooLarge,            // a bound on size or count was passed
};

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    // A wrapping error is of its cause's kind: the failure underneath is still the same one.
    Error(std::string message, Error cause)
        : message_(std::move(message)),
          kind_(cause.kind_),
          cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    const Error* cause() const { return cause_.get(); }

    // "outer: cause: root cause", for logs only.
    std::string full_message() const {
        std::string out = message_;
        for (const Error* c = cause(); c; c = c->cause()) {
            out += ": ";
            out += c->message();
        }
        return out;
    }

    // The same error, of kind `kind`: for the owner of a failure that a lower layer reported.
    Error with_kind(ErrorKind kind) const {
        Error e = *this;
        e.kind_ = kind;
        return e;
    }

    // A new error whose message is `prefix` followed by this error's message; of the same kind.
    Error prefixed(const std::string& prefix) const {
        Error e(kind_, prefix + message_);
        e.cause_ = cause_;
        return e;
    }

  private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Other;
    std::shared_ptr<Error> cause_;
};

// A value or an error that the caller must look at: dropping one is a compile error
// (-Werror=unused-result), so no failure is silently lost.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  public:
    using Base = tl::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message, Error cause) {
    return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

inline Status ok() { return {}; }

namespace detail {
// The value of a successful Result, moved out when possible; nothing for Status.
template <class R>
auto try_take(R&& r) -> typename std::decay_t<R>::value_type {
    if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) {
        return std::forward<R>(r).value();
    }
}
}  // namespace detail

}  // namespace tavvel_lib

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value (moved). Works for Result<void> too.
#define TAVVEL_TRY_CONCAT_(a, b) a##b
#define TAVVEL_TRY_NAME_(line) TAVVEL_TRY_CONCAT_(tavvel_try_, line)
#define TRY(...)                                                                             \
    ({                                                                                       \
        auto&& TAVVEL_TRY_NAME_(__LINE__) = (__VA_ARGS__);                                   \
        if (!TAVVEL_TRY_NAME_(__LINE__))                                                     \
            return ::tl::unexpected<::tavvel_lib::Error>(                                    \
                std::move(TAVVEL_TRY_NAME_(__LINE__)).error());                              \
        ::tavvel_lib::detail::try_take(                                                      \
            std::forward<decltype(TAVVEL_TRY_NAME_(__LINE__))>(TAVVEL_TRY_NAME_(__LINE__))); \
    })

// TRY_WITH(expr, prefix): like TRY, but the returned error's message gets `prefix` in front.
#define TRY_WITH(expr, prefix)                                                               \
    ({                                                                                       \
        auto&& TAVVEL_TRY_NAME_(__LINE__) = (expr);                                          \
        if (!TAVVEL_TRY_NAME_(__LINE__))                                                     \
            return ::tl::unexpected<::tavvel_lib::Error>(                                    \
                TAVVEL_TRY_NAME_(__LINE__).error().prefixed(prefix));                        \
        ::tavvel_lib::detail::try_take(                                                      \
            std::forward<decltype(TAVVEL_TRY_NAME_(__LINE__))>(TAVVEL_TRY_NAME_(__LINE__))); \
    })
