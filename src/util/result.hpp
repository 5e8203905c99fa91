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
// Each kind has a wire name (kind_name) that the page reads beside the message; the names are
// part of the bridge's contract: a kind may be added, never renamed. The wire name of each is
// at the end of its line.
enum class ErrorKind {
    Other,               // "other"
    Cancelled,           // "cancelled": the caller asked the work to stop
    ChangedOnDisk,       // "changed_on_disk": the file is not the one that was read
    TimedOut,            // "timed_out": a bound on the time passed first
    NotFound,            // "not_found": the file or folder does not exist
    NotRegularFile,      // "not_regular_file": a device, pipe or socket where a file was expected
    Refused,             // "refused": the write guard grants no write there
    ForeignKey,          // "foreign_key": a row refers to one that no longer exists
    ModelUnavailable,    // "model_unavailable": not downloaded, or its server failed to answer
    UnreadableRedirect,  // "unreadable_redirect": a redirect whose target is no URL at all
    DuplicateKey,        // "duplicate_key": a YAML mapping repeats a key
    TooLarge,            // "too_large": a bound on size or count was passed
    PermissionDenied,    // "permission_denied": the system refused access (EACCES, EPERM)
    NoSpace,             // "no_space": the disk or the quota is full (ENOSPC, EDQUOT)
    AlreadyExists,       // "already_exists": something is in the place already (EEXIST)
    ReadOnly,            // "read_only": the file system is mounted read-only (EROFS)
    NotADirectory,       // "not_a_directory": a file where a folder was expected (ENOTDIR)
    IsADirectory,        // "is_a_directory": a folder where a file was expected (EISDIR)
    LinkRefused,         // "link_refused": a symbolic link where none may be followed (ELOOP)
    Busy,                // "busy": in use by another process (EBUSY, ETXTBSY)
    OutOfResources,      // "out_of_resources": memory, descriptors or processes ran out
    Io,                  // "io": the device failed to read or write (EIO)
    Unreachable,         // "unreachable": the peer gave no answer (no network, no name, no link)
};

// The stable wire name of `kind` (see the enum); "other" for a value outside it.
const char* kind_name(ErrorKind kind);
// The kind that an errno value stands for; Other for the values no caller tells apart.
ErrorKind kind_of_errno(int err);

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    // A failure of the system, of the kind its errno stands for; `message` is the whole sentence
    // the user sees (usually ending in strerror's words).
    static Error from_errno(int err, std::string message) {
        return Error(kind_of_errno(err), std::move(message));
    }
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
