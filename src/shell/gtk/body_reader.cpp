/*
 * Reads the body of a command from a stream into memory, up to a limit. It returns the whole body
 * or an error, never a shortened body, and leaves closing the stream to the caller.
 */
#include "shell/gtk/body_reader.hpp"

#include <fmt/format.h>

namespace tavvel_lib::shell::gtk {

namespace {

// Only whole mebibytes are shortened, so the number is exact: 8388608 gives "8 MiB", 1500000 gives
// "1500000 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

Result<std::string> read_bounded_body(GInputStream* in, std::size_t limit,
                                      std::string_view command) {
    std::string out;
    // No stream counts as an empty body, not as an error.
    if (!in) return out;
    char buffer[64 * 1024];
    for (;;) {
        // One byte more than the limit tells a body of exactly the limit from a longer one.
        const std::size_t room = limit - out.size() + 1;
        const std::size_t want = room < sizeof buffer ? room : sizeof buffer;
        GError* error = nullptr;
        const gssize n = g_input_stream_read(in, buffer, want, nullptr, &error);
        if (n < 0) {
            std::string cause = error && error->message ? error->message : "unknown error";
            if (error) g_error_free(error);
            return fail(fmt::format("The data sent to {} could not be read: {}", command, cause));
        }
        if (n == 0) return out;
        // Checked before appending, so out never exceeds the limit and the subtractions can't
        // wrap. With limit 10 and 10 bytes held, one more byte fails here.
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            return fail(
                fmt::format("The data sent to {} is larger than {}, more than any command "
                            "takes.",
                            command, size_text(limit)));
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace tavvel_lib::shell::gtk
