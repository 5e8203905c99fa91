// The header of a GGUF file on a mock HTTPS hub, read through range requests: the growth of
// the prefix and its cap, servers that ignore Range or send endless bodies, files that are not
// GGUF or end inside their header, failed statuses, and redirects, across hosts without the
// token.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/remote_gguf.hpp"
#include "support/gguf.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace gm = tavvel_lib::engine::gguf_meta;
namespace hf = tavvel_lib::engine::hf_search;

constexpr uint64_t MiB = 1024 * 1024;
// The address that the fixture's default arguments lead to: repo, "resolve", revision, file. A
// test that changes one of them has to serve another path.
const char* const kPath = "/o/r/resolve/main/m-Q4_K_M.gguf";

// A header of about `bytes` bytes: a llama header with one long string in it.
std::string big_header(std::size_t bytes) {
    // The padding string makes up nearly all the size and the other fields add a little, so the
    // result is somewhat larger than `bytes`. A header of 3 MiB therefore can't fit in a first
    // read of 2 MiB.
    gguf::Writer w;
    w.set("general.architecture", "llama");
    w.set("general.name", "big");
    w.set("llama.context_length", uint32_t{8192});
    w.set("pad.text", std::string(bytes, 'p'));
    auto out = w.serialize();
    EXPECT_TRUE(out);
    return out ? *out : std::string();
}

// A header whose last string claims to end at byte `ends_at`, then `have` bytes of filler.
std::string claiming_header(uint64_t ends_at, std::size_t have) {
    // Starts from a real header with an eight-byte string, then overwrites that string's length.
    // Only the claim is large, so a header of 40 MiB can be tested with a body of 3.
    std::string h = big_header(8);
    const auto at = h.rfind(std::string(8, 'p'));  // the string's bytes, after its length
    // The length counts from the string's first byte, so taking off that offset makes the string
    // end exactly at `ends_at`. `ends_at` must lie beyond that offset or the subtraction wraps
    // around.
    const uint64_t claimed = ends_at - at;
    std::string len(8, '\0');
    // GGUF stores a string's length as 64 bits with the lowest byte first.
    for (int i = 0; i < 8; ++i) len[i] = char((claimed >> (8 * i)) & 0xff);
    // Cuts the header just before the old length, so whatever followed the short string is dropped
    // and the filler begins where the string's bytes do.
    return h.substr(0, at - 8) + len + std::string(have, 'p');
}

// Each test gets a fresh fixture and so a hub with an empty request log, which is what lets the
// tests compare exact counts and ranges.
class RemoteHeader : public ::testing::Test {
  protected:
    // The certificate file goes along with the address because the mock hub speaks HTTPS with a
    // certificate of its own.
    hf::HubSettings settings() const { return {hub_.base_url(), hub_.ca_file().string()}; }
    Result<gm::GgufMetadata> fetch(std::optional<std::string> token = std::nullopt,
                                   const std::string& file = "m-Q4_K_M.gguf",
                                   const std::string& revision = "main") {
        return gm::fetch_metadata(settings(), "o/r", revision, file, token);
    }
    // Serves `bytes` honouring Range as the hub does.
    void serve(const std::string& path, std::string bytes) {
        // The handler keeps its own copy of the body, since it runs after this function has
        // returned. It sets the whole body and leaves it to httplib to cut out the requested
        // range.
        hub_.route(path,
                   [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) {
                       res.set_content(bytes, "application/octet-stream");
                   });
    }
    void redirect(const std::string& path, const std::string& to) {
        hub_.route(path, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
    }
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& s : hub_.seen()) out.push_back(s.range);
        return out;
    }

    MockHub hub_;
};

TEST_F(RemoteHeader, ReadsASmallHeaderWithOneRangeRequest) {
    serve(kPath, gguf_header() + std::string(4096, '\0'));
    auto got = fetch("tok");
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(got->architecture, "llama");
    EXPECT_EQ(got->context_length, 4096u);
    const auto seen = hub_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, kPath);
    // Both ends of a range are included, so 0-2097151 is 2097152 bytes, or 2 MiB. The file is much
    // shorter, and the short answer must not lead to a second request.
    EXPECT_EQ(seen[0].range, "bytes=0-2097151");
    EXPECT_EQ(seen[0].authorization, "Bearer tok");
    EXPECT_EQ(seen[0].user_agent, "TavvelEditor/1.6.1");
}

// The next prefix is the larger of two sizes: 2 MiB more than the last, or what the parser says it
// needs. For 3 MiB the step wins and asks for 4; for 9 MiB a step to 4 would fall short again, so
// the stated need wins and two requests are enough.
TEST_F(RemoteHeader, GrowsThePrefixUntilTheHeaderIsWhole) {
    struct Case {
        std::size_t header;
        std::vector<std::string> ranges;
    };
    for (const auto& c :
         std::vector<Case>{// 3 MiB: the second read is 2 MiB larger.
                           {3 * MiB, {"bytes=0-2097151", "bytes=0-4194303"}},
                           // 9 MiB: the second read jumps to what the reader said it needs.
                           {9 * MiB, {"bytes=0-2097151", ""}}}) {
        // A hub for each case, so that the request log holds that case's two requests only.
        MockHub hub;
        const std::string header = big_header(c.header);
        hub.route(kPath, [&header](const httplib::Request&, httplib::Response& res) {
            res.set_content(header + std::string(1024, '\0'), "application/octet-stream");
        });
        auto got = gm::fetch_metadata({hub.base_url(), hub.ca_file().string()}, "o/r", "main",
                                      "m-Q4_K_M.gguf", std::nullopt);
        ASSERT_TRUE(got) << got.error().full_message();
        EXPECT_EQ(got->name, "big");
        const auto seen = hub.seen();
        ASSERT_EQ(seen.size(), 2u) << c.header;
        EXPECT_EQ(seen[0].range, c.ranges[0]);
        if (!c.ranges[1].empty()) {
            EXPECT_EQ(seen[1].range, c.ranges[1]);
        } else {
            // Exactly the header's length, which is past 4 MiB and short of the whole file.
            const uint64_t asked = std::stoull(seen[1].range.substr(8)) + 1;
            EXPECT_GT(asked, 4 * MiB);
            EXPECT_LE(asked, header.size());
        }
    }
}

TEST_F(RemoteHeader, RefusesAHeaderPastThirtyTwoMiBWithoutAskingForIt) {
    // The 3 MiB of filler fill the first read completely, so the refusal comes from the size the
    // header claims and not from a file that ended early.
    serve(kPath, claiming_header(40 * MiB, 3 * MiB));  // needs 40 MiB
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "GGUF metadata exceeds 32 MiB without completing — refusing to download the whole "
              "file to read its header");
    // One range in the log shows that the limit is checked before the larger request goes out.
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-2097151"});
}

// The limit itself is allowed: 32 MiB is 33554432 bytes, so the last byte asked for is 33554431.
// The string ends exactly there, and the file goes on past it so that the read can be filled.
TEST_F(RemoteHeader, StillAsksForExactlyThirtyTwoMiB) {
    serve(kPath, claiming_header(32 * MiB, 33 * MiB));
    auto got = fetch();
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-2097151", "bytes=0-33554431"}));
}

TEST_F(RemoteHeader, StopsReadingAServerThatIgnoresRange) {
    // Shared and atomic because the server's thread counts while the test's thread reads, and the
    // handler may hold on to it longer than the test body does.
    auto produced = std::make_shared<std::atomic<uint64_t>>(0);
    const std::string head = gguf_header();
    hub_.route(kPath, [head, produced](const httplib::Request&, httplib::Response& res) {
        res.status = 200;  // the whole file, whatever was asked
        res.set_chunked_content_provider(
            "application/octet-stream", [head, produced](size_t offset, httplib::DataSink& sink) {
                // The whole header comes in the first chunk, so the client has all it needs early
                // and anything it reads after that is only filler.
                const std::string chunk = offset == 0 ? head : std::string(MiB, '\0');
                // Ends the body after about 1 GiB. A client that failed to stop would then fail
                // the check on the count instead of keeping the test running for good.
                if (offset > 1024 * MiB) {
                    sink.done();
                    return true;
                }
                produced->fetch_add(chunk.size());
                // The write fails once the client has closed the connection, and returning that
                // result ends the body.
                return sink.write(chunk.data(), chunk.size());
            });
    });
    auto got = fetch();
    ASSERT_TRUE(got) << got.error().full_message();
    EXPECT_EQ(got->architecture, "llama");
    // The client left after its prefix: what the server wrote is that and the socket buffers.
    EXPECT_LT(produced->load(), 64 * MiB);
}

TEST_F(RemoteHeader, FailuresCarryTheirOwnMessages) {
    serve("/o/r/resolve/main/text.gguf", std::string(4096, 'x'));
    // A real start with the rest cut off. The server returns fewer bytes than were asked for,
    // which tells the reader that the file has ended and that a longer prefix won't help.
    const std::string cut = gguf_header().substr(0, 100);
    serve("/o/r/resolve/main/cut.gguf", cut);
    hub_.json("/o/r/resolve/main/gone.gguf", "", 404);
    hub_.json("/o/r/resolve/main/private.gguf", "", 401);
    // Nothing needs to listen there. The expected message is the refusal of the scheme, not a
    // failed connection, so the target is judged before it is contacted.
    redirect("/o/r/resolve/main/plain.gguf", "http://127.0.0.1:1/x.gguf");
    redirect("/o/r/resolve/main/local.gguf", "file:///etc/passwd");
    struct Case {
        std::string file;
        std::string message_start;
    };
    for (const auto& c :
         std::vector<Case>{{"text.gguf", "invalid GGUF header for text.gguf: "},
                           {"cut.gguf", "GGUF header for cut.gguf is incomplete: needs "},
                           {"gone.gguf", "GGUF header request failed: HTTP 404 Not Found"},
                           {"private.gguf", "GGUF header request failed: HTTP 401 Unauthorized"},
                           {"plain.gguf",
                            "The hub redirected the header request to a non-HTTPS address, "
                            "which was refused."},
                           {"local.gguf",
                            "The hub redirected the header request to a non-HTTPS address, "
                            "which was refused."}}) {
        auto got = fetch("tok", c.file);
        ASSERT_FALSE(got) << c.file;
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the variable end of the message open.
        EXPECT_EQ(got.error().message().rfind(c.message_start, 0), 0u)
            << c.file << ": " << got.error().message();
    }
    auto cut_got = fetch(std::nullopt, "cut.gguf");
    ASSERT_FALSE(cut_got);
    // The 100 is the length of the cut file, so the message reports what arrived and not the 2 MiB
    // that were asked for.
    EXPECT_NE(cut_got.error().message().find("but the file provided only 100"), std::string::npos)
        << cut_got.error().message();
}

TEST_F(RemoteHeader, ChecksItsNamesBeforeAnyRequest) {
    struct Case {
        std::string repo, revision, file, message;
    };
    for (const auto& c :
         std::vector<Case>{{"o/r/x", "main", "m.gguf", "invalid repo id: o/r/x"},
                           {"o/r", "a..b", "m.gguf", "invalid revision: a..b"},
                           {"o/r", "main", "../m.gguf", "invalid GGUF filename: ../m.gguf"},
                           {"o/r", "main", "m.gguf?x=1", "invalid GGUF filename: m.gguf?x=1"}}) {
        auto got = gm::fetch_metadata(settings(), c.repo, c.revision, c.file, "tok");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_TRUE(hub_.seen().empty());
    // All three names are valid here, so the failure comes from the next step, building a client
    // for an address without HTTPS.
    auto plain = gm::fetch_metadata({"http://127.0.0.1:1", ""}, "o/r", "main", "m.gguf", {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "building GGUF header client");
}

// Covers three forms of Location: another host name, an absolute address on the same host, and a
// bare path. The token goes along in the last two and is dropped in the first.
TEST_F(RemoteHeader, TheTokenStaysWithTheHubHost) {
    serve("/cdn/m.gguf", gguf_header());
    struct Case {
        std::string to;           // where the hub sends the reader
        std::string second_auth;  // what the second host sees
    };
    for (const auto& c : std::vector<Case>{{hub_.other_host("/cdn/m.gguf"), ""},
                                           {hub_.base_url() + "/cdn/m.gguf", "Bearer tok"},
                                           {"/cdn/m.gguf", "Bearer tok"}}) {
        MockHub hub;
        hub.route("/cdn/m.gguf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(gguf_header(), "application/octet-stream");
        });
        // The forms were built from the fixture's hub, but each case runs against a hub of its
        // own, so the port is exchanged. The bare path contains no port and stays as it is.
        std::string to = c.to;
        // The same forms against this server.
        const std::string old_port = hub_.base_url().substr(hub_.base_url().rfind(':'));
        const std::string new_port = hub.base_url().substr(hub.base_url().rfind(':'));
        if (auto at = to.find(old_port); at != std::string::npos)
            to.replace(at, old_port.size(), new_port);
        hub.route(kPath, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
        auto got = gm::fetch_metadata({hub.base_url(), hub.ca_file().string()}, "o/r", "main",
                                      "m-Q4_K_M.gguf", "tok");
        ASSERT_TRUE(got) << to << ": " << got.error().full_message();
        const auto seen = hub.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].authorization, "Bearer tok");
        EXPECT_EQ(seen[1].path, "/cdn/m.gguf");
        // Both requests arrive at the same mock server, so its log shows what the reader sent
        // under the other host name too.
        EXPECT_EQ(seen[1].authorization, c.second_auth) << to;
        // The range has to survive the redirect, or the second host would send the whole file.
        EXPECT_EQ(seen[1].range, "bytes=0-2097151");
    }
}

TEST_F(RemoteHeader, EndsAnEndlessChainOfRedirects) {
    // Two more hops than needed, so the chain is still going when the limit is reached and a
    // missing page can't be what ends it.
    for (int i = 0; i < 12; ++i) {
        redirect("/hop/" + std::to_string(i), "/hop/" + std::to_string(i + 1));
    }
    redirect(kPath, "/hop/0");
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "The hub redirected the header request more than 10 times, which was refused.");
    // The tenth redirect leads to /hop/9. Its answer is the eleventh, which is refused without a
    // request.
    EXPECT_EQ(hub_.seen().size(), 11u);  // the first request and ten redirects
}

TEST_F(RemoteHeader, SendsNoAuthorizationWithoutATokenAndRefusesAHostileOne) {
    serve(kPath, gguf_header());
    serve("/o/r/resolve/refs/pr/1/m-Q4_K_M.gguf", gguf_header());
    ASSERT_TRUE(fetch(std::nullopt));
    // An empty token counts as no token and must not produce a header with nothing after "Bearer".
    ASSERT_TRUE(fetch(std::string()));
    ASSERT_TRUE(fetch(std::nullopt, "m-Q4_K_M.gguf", "refs/pr/1"));
    for (const auto& s : hub_.seen()) EXPECT_EQ(s.authorization, "") << s.target;
    // The slashes in a revision stay path separators and are not escaped.
    EXPECT_EQ(hub_.seen().back().target, "/o/r/resolve/refs/pr/1/m-Q4_K_M.gguf");

    const auto before = hub_.seen().size();
    // A line break would let the token add a header of its own to the request. The other two hold
    // control characters, which a header value may not contain either.
    for (const char* bad : {"hf_SECRET\r\nX-Evil: 1", "hf_SECRET\x01", "hf_SECRET\x7f"}) {
        auto got = fetch(std::string(bad));
        ASSERT_FALSE(got);
        // The error may be shown or logged, so it must not repeat any of the token.
        EXPECT_EQ(got.error().full_message().find("SECRET"), std::string::npos);
    }
    // An unchanged count shows that the token was rejected before anything was sent.
    EXPECT_EQ(hub_.seen().size(), before);
}

}  // namespace
}  // namespace tavvel_test
