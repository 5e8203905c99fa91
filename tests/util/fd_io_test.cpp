// Writing in full: a pipe takes a large text in many short writes, and a failure comes back
// as its errno instead of a loop or a signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "util/fd_io.hpp"

namespace {

using tavvel_lib::util::write_all;

// Ignores SIGPIPE for the test's scope, as the program does for its own pipes.
class IgnoreSigpipe {
  public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

  private:
    struct sigaction old_ {};
};

TEST(FdIo, WritesALargeTextThroughAPipeInFull) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Several times a pipe's buffer, so the writes come back short.
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string read_back;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            read_back.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_all(fds[1], text), 0);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(read_back, text);
}

TEST(FdIo, GivesTheErrnoOfAFailure) {
    IgnoreSigpipe ignore;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    EXPECT_EQ(write_all(fds[1], "nobody reads this"), EPIPE);
    ::close(fds[1]);
    EXPECT_EQ(write_all(fds[1], "closed"), EBADF);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    // Nothing to write asks nothing of the descriptor.
    EXPECT_EQ(write_all(-1, ""), 0);
}

}  // namespace
