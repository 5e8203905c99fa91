// A transfer that never reached its peer is Unreachable, one that took too long TimedOut, and
// a peer that answered wrongly is of no kind: the page offers a retry for the first two only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace {

using tavvel_lib::ErrorKind;
using tavvel_lib::net::Client;
using tavvel_lib::net::ClientOptions;
using tavvel_lib::net::Request;

// A loopback listener that accepts one connection, writes `reply` and closes it.
class OneShotPeer {
  public:
    explicit OneShotPeer(std::string reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);  // the request, unread
            if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~OneShotPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
    bool ready() const { return port_ != 0; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A port that was just free: nothing listens there.
std::string closed_port_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
}

TEST(TransferKind, APeerNeverReachedIsUnreachableAndAWrongAnswerIsOther) {
    ClientOptions options;
    options.use_environment_proxy = false;
    const Client client(options);

    const auto refused = client.send(Request::get(closed_port_url()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unreachable) << refused.error().full_message();

    OneShotPeer silent("");
    ASSERT_TRUE(silent.ready());
    const auto nothing = client.send(Request::get(silent.url()));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), ErrorKind::Unreachable) << nothing.error().full_message();

    OneShotPeer garbled("this is no HTTP at all\r\n\r\n");
    ASSERT_TRUE(garbled.ready());
    const auto wrong = client.send(Request::get(garbled.url()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Other) << wrong.error().full_message();
}

}  // namespace
