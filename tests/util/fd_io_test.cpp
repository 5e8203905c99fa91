// Writing in full: a pipe takes a large text in many short writes, and a failure comes back
// as its errno instead of a loop or a signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A file size limit cuts a write short at the limit and refuses the next one: a writer that
// stopped after a short write would report success for a file cut in two.
TEST(FdIo, WritesOnAfterAShortWrite) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int err = write_all(fileno(file), std::string(4096, 'x'));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(::lseek(fileno(file), 0, SEEK_END), 1000);
    std::fclose(file);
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
