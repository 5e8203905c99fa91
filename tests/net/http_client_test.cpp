// The HTTP client against a loopback server: what goes out, what comes back, and the limits
// (time, body size, redirects, schemes, header lines, proxies).

#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "util/log.hpp"

namespace {

using nlohmann::json;
using tavvel_lib::net::Client;
using tavvel_lib::net::ClientOptions;
using tavvel_lib::net::Request;

class LoopbackServer {
  public:
    // On `port` when given (a server started again where one ran), else on any free one; a
    // kept connection left idle ends after `keep_alive_seconds`.
    explicit LoopbackServer(int port = 0, time_t keep_alive_seconds = 5) {
        server_.set_keep_alive_timeout(keep_alive_seconds);
        server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            echo(req, res);
        });
        server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            echo(req, res);
        });
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status body", "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo");
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 2 << 20 is 2097152 bytes, twice the body limit that the limits test sets.
            res.set_content(std::string(2 << 20, 'b'), "application/octet-stream");
        });
        server_.Get("/many-headers", [](const httplib::Request&, httplib::Response& res) {
            // 3000 values of 500 characters make 1.5 million bytes of header values, with no body
            // at all.
            for (int i = 0; i < 3000; ++i) {
                res.set_header("X-Filler-" + std::to_string(i), std::string(500, 'h'));
            }
        });
        server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // Holds the answer until the destructor sets release_, or for 20 seconds at most. The
            // predicate covers a spurious wake-up and a release that came before the wait began.
            released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        if (port == 0) {
            port_ = server_.bind_to_any_port("127.0.0.1");
        } else if (server_.bind_to_port("127.0.0.1", port)) {
            // Set only when the bind succeeded; otherwise port_ stays 0, which a caller that asked
            // for a given port can check.
            port_ = port;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost; the loop starts at once.
        for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
            // Bounds the wait to about 2000 times 5 ms, or 10 seconds, so a server that never
            // starts cannot hang the test here.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LoopbackServer() {
        {
            // Changing the flag under the mutex keeps a handler from missing the notification
            // between testing the flag and going to sleep.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        // Comes after the release, since the join below would otherwise have to wait for a held
        // handler to run out its 20 seconds. The join is required too: destroying a joinable
        // thread ends the program.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts requests to /echo only; the other routes leave the number unchanged.
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void echo(const httplib::Request& req, httplib::Response& res) {
        {
            // Handlers can run on several server threads at once, so the counter is changed under
            // the mutex. Building the answer needs no lock, as it uses only the request and local
            // data.
            std::lock_guard lock(mutex_);
            ++requests_;
        }
        json headers = json::object();
        // When a header name is repeated, the last value replaces the earlier ones.
        for (const auto& [k, v] : req.headers) headers[k] = v;
        res.set_header("X-Reply", "one");
        // The client's port tells one connection from another.
        res.set_content(json({{"method", req.method},
                              {"body", req.body},
                              {"headers", headers},
                              {"client_port", req.remote_port}})
                            .dump(),
                        "application/json");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards release_ and requests_, and is mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int requests_ = 0;
};

TEST(HttpClient, AStopCheckEndsTheTransferWhenItTurnsTrue) {
    LoopbackServer server;
    const Client client;
    // With true_from 3 the check answers false twice and true on the third ask. The case with 0
    // shows that a check that stays false does not disturb a normal transfer.
    const struct {
        const char* path;
        int true_from;  // the ask from which the check answers true; 0: never
        bool stopped;
    } cases[] = {
        {"/echo", 0, false},
        {"/echo", 1, true},
        // The server holds its answer far longer than this takes: only the check ends it.
        {"/held", 3, true},
    };
    for (const auto& c : cases) {
        int asked = 0;
        auto got = client.send(Request::get(server.url(c.path)).stop_when([&] {
            ++asked;
            return c.true_from > 0 && asked >= c.true_from;
        }));
        if (!c.stopped) {
            ASSERT_TRUE(got) << got.error().full_message();
            EXPECT_EQ(got->status, 200);
            continue;
        }
        ASSERT_FALSE(got) << c.path;
        EXPECT_TRUE(got.error().is(tavvel_lib::ErrorKind::Cancelled)) << got.error().full_message();
        EXPECT_EQ(got.error().message(), "the request was stopped");
        // Once the check has answered true it is not asked again, so the count stops exactly at
        // that ask.
        EXPECT_EQ(asked, c.true_from) << c.path;
    }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    LoopbackServer server;
    ClientOptions options;
    options.user_agent = "TavvelTest/1";
    const Client client(options);

    auto got = client.send(Request::get(server.url("/echo")).header("X-Test", "a value"));
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->success());
    // The server sent X-Reply, so finding it in lower case shows that header lookup ignores case.
    EXPECT_EQ(got->header("x-reply"), "one");
    EXPECT_EQ(got->header("content-type"), "application/json");
    EXPECT_EQ(got->header("X-Missing"), std::nullopt);
    json echo = json::parse(got->body);
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["headers"]["X-Test"], "a value");
    EXPECT_EQ(echo["headers"]["User-Agent"], "TavvelTest/1");

    auto posted = client.send(Request::post(server.url("/echo"))
                                  .json_body(R"({"a":1})")
                                  .sensitive_header("Authorization", "Bearer s3cret"));
    ASSERT_TRUE(posted) << posted.error().full_message();
    echo = json::parse(posted->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], R"({"a":1})");
    EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
    // The sensitive header goes out with its real value; the marking affects only how the request
    // is described.
    EXPECT_EQ(echo["headers"]["Authorization"], "Bearer s3cret");
    // libcurl can add Expect: 100-continue to a post and then wait for the server's go-ahead; the
    // request must go out without that header.
    EXPECT_FALSE(echo["headers"].contains("Expect"));
}

// A client for a server on this machine offers no encoding, so the server never packs the
// answer; the default offers what libcurl can unpack, and the answer reads the same.
TEST(HttpClient, PackedAnswersAreOfferedUnlessTurnedOff) {
    LoopbackServer server;
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        ClientOptions options;
        options.accept_compressed = offered;
        const Client client(options);
        auto got = client.send(Request::get(server.url("/echo")));
        ASSERT_TRUE(got) << got.error().full_message();
        const json echo = json::parse(got->body);
        EXPECT_EQ(echo["method"], "GET");
        // The header's presence must equal the option. Its value is not compared, because it
        // depends on how libcurl was built.
        EXPECT_EQ(echo["headers"].contains("Accept-Encoding"), offered);
    }
}

// A kept connection serves the client's next request, which carries nothing of the one
// before; without keeping, each request has a connection of its own.
TEST(HttpClient, AKeptConnectionServesTheNextRequest) {
    LoopbackServer server;
    for (const std::size_t kept : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(kept);
        ClientOptions options;
        options.kept_connections = kept;
        const Client client(options);
        // Gives the first request a header and a stop check that the second one lacks, so that
        // anything carried over on the kept connection would have a chance to show.
        auto first = client.send(Request::post(server.url("/echo"))
                                     .json_body(R"({"n":1})")
                                     .header("X-Only-First", "yes")
                                     .stop_when([] { return false; }));
        ASSERT_TRUE(first) << first.error().full_message();
        auto second = client.send(Request::post(server.url("/echo")).json_body(R"({"n":2})"));
        ASSERT_TRUE(second) << second.error().full_message();
        const json a = json::parse(first->body), b = json::parse(second->body);
        EXPECT_EQ(a["headers"]["X-Only-First"], "yes");
        EXPECT_FALSE(b["headers"].contains("X-Only-First"));
        EXPECT_EQ(b["body"], R"({"n":2})");
        // Equal client ports mean that both requests used one connection. With 0 kept the ports
        // must differ, with 1 they must match.
        EXPECT_EQ(a["client_port"] == b["client_port"], kept > 0) << a.dump() << b.dump();
    }
}

// The server ended while the client kept its connection: the next request reaches the server
// started in its place over a new one.
TEST(HttpClient, AKeptConnectionTheServerClosedIsOpenedAgain) {
    ClientOptions options;
    options.kept_connections = 1;
    const Client client(options);
    auto first_server = std::make_unique<LoopbackServer>(0, 1);
    // Read now because the server is destroyed before the port is needed again.
    const int port = first_server->port();
    auto first = client.send(Request::post(first_server->url("/echo")).json_body("{}"));
    ASSERT_TRUE(first) << first.error().full_message();
    first_server.reset();  // closes its connections as it ends

    // Takes the same port so that the second URL has the same host and port as the connection the
    // client kept; another port would need a new connection anyway.
    LoopbackServer second_server(port, 1);
    // port() is 0 if the port could not be bound again, and the test then ends here instead of
    // failing later in the request.
    ASSERT_EQ(second_server.port(), port);
    auto second = client.send(Request::post(second_server.url("/echo")).json_body(R"({"n":2})"));
    ASSERT_TRUE(second) << second.error().full_message();
    EXPECT_EQ(json::parse(second->body)["body"], R"({"n":2})");
    // Exactly one request arrives: recovering from the closed connection must not deliver the post
    // twice.
    EXPECT_EQ(second_server.requests(), 1);
}

TEST(HttpClient, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    LoopbackServer server;
    const Client client;
    // 299 and 300 lie on either side of the limit for success(). Even 401 and 503 give a result
    // with a status, since only a transfer that fails is an error.
    for (int status : {204, 299, 300, 401, 418, 503}) {
        SCOPED_TRACE(status);
        auto got = client.send(Request::get(server.url("/status/" + std::to_string(status))));
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(got->status, status);
        EXPECT_EQ(got->success(), status <= 299);
    }
    auto moved = client.send(Request::get(server.url("/redirect")));
    ASSERT_TRUE(moved) << moved.error().full_message();
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "/echo");
    // Works as proof because /echo is the redirect's target and the only route that counts.
    EXPECT_EQ(server.requests(), 0);  // /echo was never asked
}

TEST(HttpClient, LimitsEndTheTransferWithAnError) {
    LoopbackServer server;
    ClientOptions small;
    // 1 << 20 is 1048576 bytes, the number that appears in the error text below.
    small.max_body_bytes = 1 << 20;
    // The size limits must end their transfers, not the time-out, however busy the machine.
    small.timeouts.total = std::chrono::seconds(60);
    const Client client(small);
    // Copied from small so that the two clients differ only in their total time.
    ClientOptions hasty = small;
    // Far below the 20 seconds for which /held keeps its answer, so the time-out comes first.
    hasty.timeouts.total = std::chrono::milliseconds(300);
    const Client impatient(hasty);

    auto big = client.send(Request::get(server.url("/big")));
    ASSERT_FALSE(big);
    EXPECT_EQ(
        big.error().message(),
        "GET " + server.url("/big") + " failed: the response body is larger than 1048576 bytes.");
    // The cause is a pointer that can be null, so this must stop the test before the next line
    // reads through it.
    ASSERT_NE(big.error().cause(), nullptr);
    // The cause stands without a full stop; the outer message appends it and adds the stop that
    // ends the sentence.
    EXPECT_EQ(big.error().cause()->message(), "the response body is larger than 1048576 bytes");

    // libcurl bounds the headers' total size.
    auto headers = client.send(Request::get(server.url("/many-headers")));
    ASSERT_FALSE(headers);
    // rfind with position 0 matches only at the start of the text. The rest is left open because
    // its wording comes from libcurl.
    EXPECT_EQ(
        headers.error().message().rfind("GET " + server.url("/many-headers") + " failed: ", 0), 0u)
        << headers.error().message();
    // Only the time-out is told apart as one, by its kind.
    EXPECT_EQ(big.error().kind(), tavvel_lib::ErrorKind::Other);
    EXPECT_EQ(headers.error().kind(), tavvel_lib::ErrorKind::Other);

    auto held = impatient.send(Request::get(server.url("/held")));
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().full_message().find("Timeout"), std::string::npos)
        << held.error().full_message();
    EXPECT_EQ(held.error().kind(), tavvel_lib::ErrorKind::TimedOut);
}

TEST(HttpClient, RefusesWhatItShouldNotSend) {
    LoopbackServer server;
    const Client client;
    // Covers a line break in the value, one in the name, an empty name and a NUL byte. The
    // explicit length 3 is needed for the last: built from the literal alone, the string would end
    // at the NUL and be a plain "a".
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"X-A", "v\r\nX-Injected: 1"},
                                                          {"X-A\nB", "v"},
                                                          {"", "v"},
                                                          {"X-A", std::string("a\0b", 3)}}) {
        auto got = client.send(Request::get(server.url("/echo")).header(name, value));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(),
                  "GET " + server.url("/echo") + " has a header that is not a single line.");
    }
    // The error must come before anything is sent, so no request may have reached the server.
    EXPECT_EQ(server.requests(), 0);

    // libcurl can be built to handle each of these schemes, so the refusal cannot be left to its
    // defaults.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto got = client.send(Request::get(url));
        EXPECT_FALSE(got) << url;
    }
}

TEST(HttpClient, ARefusedConnectionNamesTheRequest) {
    std::string url;
    {
        // Gives a port that was free a moment ago: the server binds it, and the end of this block
        // closes it again, leaving the URL with no listener.
        LoopbackServer gone;
        url = gone.url("/echo");
    }
    auto got = Client().send(Request::get(url));
    ASSERT_FALSE(got);
    // One sentence with the cause; the cause alone behind it, without the address.
    EXPECT_EQ(got.error().message(), "GET " + url + " failed: Couldn't connect to server.");
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->message(), "Couldn't connect to server");
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
    LoopbackServer server;
    const char* saved = std::getenv("http_proxy");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable. The optional keeps an unset variable apart from an empty one.
    const std::optional<std::string> before =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // nothing listens on the discard port
    // The client is made after the variable is set, so the setting is in place both when it is
    // constructed and when it sends.
    auto got = Client().send(Request::get(server.url("/echo")));
    // Restored before the assertions, since a failing ASSERT leaves the function and would pass
    // the dead proxy on to later tests in this process.
    if (before) {
        ::setenv("http_proxy", before->c_str(), 1);
    } else {
        ::unsetenv("http_proxy");
    }
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(got->status, 200);
}

TEST(HttpClient, SensitiveValuesAreHiddenFromDescriptionsAndTheLog) {
    LoopbackServer server;
    // Must exist before the request is sent in order to collect the lines logged on the way.
    tavvel_lib::log::Capture capture;
    const Request request = Request::post(server.url("/echo"))
                                .header("X-Plain", "visible")
                                .sensitive_header("Authorization", "Bearer hunter2");
    // Only the value is replaced. The header's name stays readable, and a plain header is shown in
    // full.
    EXPECT_EQ(request.describe(),
              "POST " + server.url("/echo") + " [X-Plain: visible, Authorization: <hidden>]");
    ASSERT_TRUE(Client().send(request));
    // Searches for the secret part alone, so a line that dropped the Bearer prefix but kept the
    // value would still be caught.
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

}  // namespace
