// Redirects followed by hand, the trusted roots of https, and a body cut to its first bytes,
// against the mock HTTPS hub (one server under two host names).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/redirects.hpp"
#include "support/mock_hub.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
using net::Client;
using net::ClientOptions;
using net::Request;

// The hub's certificate is accepted only by a client that is given the hub's own root, so tests
// that need an answer build their client here. Each call makes a new client.
Client trusting(const MockHub& hub) {
    ClientOptions o;
    o.ca_file = hub.ca_file().string();
    return Client(o);
}

TEST(NetUrls, PartsOriginsAndRelativeTargets) {
    // Scheme and host come back in lower case, and the port left out of the URL is filled in with
    // 443, the default of https.
    auto a = net::parse_url("HTTPS://Example.ORG/x?y=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->host, "example.org");
    EXPECT_EQ(a->port, "443");
    // The last segment of /a/b is dropped, which leaves /a/; the two dots climb to the root, and
    // c?d lands at /c?d. A port written in the base stays in the text.
    auto b = net::resolve_url("https://example.org:443/a/b", "../c?d");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text, "https://example.org:443/c?d");
    // One URL leaves its port out and the other writes 443, yet they are one origin: the filled-in
    // port counts, while path and query do not.
    EXPECT_TRUE(net::same_origin(*a, *b));
    auto other_port = net::parse_url("https://example.org:444/");
    auto plain = net::parse_url("http://example.org/");
    ASSERT_TRUE(other_port && plain);
    EXPECT_FALSE(net::same_origin(*a, *other_port));
    EXPECT_FALSE(net::same_origin(*a, *plain));
    for (const char* bad :
         {"", "relative/path", "file:///etc/passwd", "ftp://h/x", "https://h/a\r\nX-Evil: 1"}) {
        EXPECT_FALSE(net::parse_url(bad)) << bad;
    }
}

// A Location that is no http(s) URL ends the request with an error the caller can tell from
// any other, so it can say a redirect was refused.
TEST(NetRedirects, AnUnreadableTargetIsAnErrorOfItsOwn) {
    MockHub hub;
    // The handler captures this string by reference, so one route serves a different Location in
    // each round of the loop below. It has to be set before the request is sent.
    std::string location;
    hub.route("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", location);
    });
    // This rule agrees to every target, so a failure below comes from reading the Location and not
    // from a refusal by the rule.
    const auto follow_all = [](const net::UrlParts&,
                               const std::vector<std::string>&) -> Result<bool> { return true; };
    for (const char* target : {"file:///etc/passwd", "data:text/plain,x", "ftp://h/x"}) {
        SCOPED_TRACE(target);
        location = target;
        auto got =
            net::send_following(trusting(hub), Request::get(hub.base_url() + "/moved"), follow_all);
        ASSERT_FALSE(got);
        EXPECT_TRUE(net::is_unreadable_redirect(got.error())) << got.error().message();
        EXPECT_TRUE(net::is_unreadable_redirect(net::resolve_url(hub.base_url(), target).error()));
    }
    // Other failures are not taken for one.
    EXPECT_FALSE(net::is_unreadable_redirect(net::parse_url("file:///x").error()));
    // A default client does not trust the hub's root, so this request fails before any Location is
    // read.
    EXPECT_FALSE(net::is_unreadable_redirect(
        Client().send(Request::get(hub.base_url() + "/moved")).error()));
}

TEST(NetTls, TrustsOnlyTheGivenRootsAndChecksTheHostName) {
    MockHub hub;
    hub.json("/x", "{}");
    EXPECT_FALSE(Client().send(Request::get(hub.base_url() + "/x")));  // not a system root
    auto got = trusting(hub).send(Request::get(hub.base_url() + "/x"));
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(got->status, 200);
    // The same server and root are reached under the second host name, so the name check has to
    // pass for both.
    ASSERT_TRUE(trusting(hub).send(Request::get(hub.other_host("/x"))));
}

TEST(NetBody, KeepFirstTakesThePrefixAndNoMore) {
    MockHub hub;
    // The provider never marks the body as done, so the transfer ends only when the client stops
    // reading.
    hub.route("/file", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t offset, httplib::DataSink& sink) {
                                             // The letter follows the offset, so neighbouring
                                             // chunks differ: offsets 0, 65536 and 131072 give a,
                                             // c and e.
                                             const std::string chunk(65536, char('a' + offset % 7));
                                             return sink.write(chunk.data(), chunk.size());
                                         });
    });
    hub.json("/short", "tiny");
    struct Case {
        const char* path;
        std::size_t keep;
        std::size_t got;
    };
    // 100000 lies inside the second chunk of 65536 bytes, so the cut falls within a chunk. A body
    // shorter than the limit comes back whole: 4 bytes when 100 are allowed.
    for (const auto& c : std::vector<Case>{
             {"/file", 1, 1}, {"/file", 100000, 100000}, {"/short", 100, 4}, {"/short", 4, 4}}) {
        auto r = trusting(hub).send(Request::get(hub.base_url() + c.path).keep_first(c.keep));
        ASSERT_TRUE(r) << c.path << ": " << r.error().full_message();
        EXPECT_EQ(r->body.size(), c.got) << c.path << " " << c.keep;
    }
    // Without it the endless body meets the client's limit.
    ClientOptions o;
    o.ca_file = hub.ca_file().string();
    // 1 MiB is reached after 16 chunks. Passing this limit is an error, whereas keep_first gives a
    // shortened body and success.
    o.max_body_bytes = 1 << 20;
    EXPECT_FALSE(Client(o).send(Request::get(hub.base_url() + "/file")));
}

TEST(NetRedirects, FollowsWhatTheRuleAllowsAndDropsSecretsOffTheOrigin) {
    MockHub hub;
    auto redirect = [&](const std::string& path, const std::string& to) {
        // The target is captured by value because the handler is called long after this lambda has
        // returned.
        hub.route(path, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
    };
    redirect("/start", "/same");                  // same origin, relative
    redirect("/same", hub.other_host("/away"));   // another host
    redirect("/away", hub.base_url() + "/back");  // and back to the first one
    hub.json("/back", "{}");
    redirect("/loop", "/loop");

    const Client client = trusting(hub);
    std::vector<std::string> chains;
    auto r = net::send_following(
        client,
        Request::get(hub.base_url() + "/start")
            .sensitive_header("Authorization", "Bearer k")
            .header("X-Plain", "p"),
        [&](const net::UrlParts&, const std::vector<std::string>& visited) -> Result<bool> {
            // The rule is asked before each hop, and the list it gets grows by one each time:
            // three redirects give 1, 2 and 3.
            chains.push_back(std::to_string(visited.size()));
            return true;
        });
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(chains, (std::vector<std::string>{"1", "2", "3"}));
    const auto seen = hub.seen();
    ASSERT_EQ(seen.size(), 4u);
    // The header survives the hop to /same, is dropped at the other host, and stays away at /back
    // although that is the first host again.
    const std::vector<std::string> auth{"Bearer k", "Bearer k", "", ""};  // dropped for good
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].authorization, auth[i]) << seen[i].path;
        EXPECT_EQ(seen[i].range, "");
    }

    // A rule that says no hands the 3xx back; one that never says no still ends.
    auto stopped =
        net::send_following(client, Request::get(hub.base_url() + "/start"),
                            [](const net::UrlParts&,
                               const std::vector<std::string>&) -> Result<bool> { return false; });
    // A refusal by the rule is no error: the result holds the 302 of /start itself.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 302);
    // The rule agrees each time and /loop points to itself, so only the limit inside
    // send_following can end this, and it does so with an error.
    auto endless = net::send_following(
        client, Request::get(hub.base_url() + "/loop"),
        [](const net::UrlParts&, const std::vector<std::string>&) -> Result<bool> { return true; });
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), "too many redirects");
}

}  // namespace
}  // namespace tavvel_test
