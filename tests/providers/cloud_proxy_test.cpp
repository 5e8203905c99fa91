// The cloud provider against a mock of the proxy over HTTPS on loopback: the bytes it sends
// (judged against Python's json.dumps with sorted keys and compact separators), the cache
// breakpoint, the size limit, redirects, error replies and the reading of replies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/cloud_proxy.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

using namespace tavvel_lib;
using namespace tavvel_lib::providers;
using namespace tavvel_lib::providers::cloud_proxy;
namespace content = tavvel_lib::providers::content;

// Sent as the bearer token by provider(), and searched for in messages and log lines by the tests
// on hiding. It has to be at least eight characters long, because the provider leaves shorter
// tokens unhidden, as the last but one test shows.
constexpr const char* kToken = "tok-6f1c2a9e-secret-value";
constexpr const char* kPath = "/api/llm/completion";
// A small reply that both complete() and chat() accept: a content array with one readable text
// block. Tests that care only about the request use it, so a failure there points at the sending
// side.
constexpr const char* kTextReply =
    R"({"content":[{"type":"text","text":"ok"}],"model":"m","stop_reason":"end_turn"})";

// The reference form of a JSON text: Python's json.dumps with sorted keys and no whitespace.
std::string python_reference(const std::string& json_text) {
    tavvel_test::TempDir dir("tavvel-pyref");
    const auto file = dir / "in.json";
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // Python opens the file. Binary mode keeps the bytes as given.
    std::ofstream(file, std::ios::binary) << json_text;
    const auto r = tavvel_test::run_process(
        "/usr/bin/env", {"python3", "-c",
                         "import json,sys\n"
                         "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                         "sys.stdout.write(json.dumps(v,sort_keys=True,separators=(',',':')))",
                         file.string()});
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// One request as the handler received it, copied because the request object belongs to the server
// and is gone once the handler returns.
struct Seen {
    std::string body;
    std::string authorization;
    std::string content_type;
};

// Runs the provider against a local HTTPS hub. SetUp() installs a good reply, and a test changes
// it by calling answer() again or by routing kPath itself; the tests rely on the later handler
// taking over. A test that routes kPath itself bypasses the recording, so seen() tells it nothing.
class CloudProxy : public ::testing::Test {
  protected:
    void SetUp() override { answer(200, kTextReply); }

    // The proxy answers every POST with `status` and `body`, and keeps what it received.
    void answer(int status, std::string body, std::string content_type = "application/json") {
        // Status, body and content type are captured by value, since the handler runs long after
        // answer() has returned and its parameters are gone. Only the fixture is reached through a
        // pointer, and it outlives the hub.
        hub_.route(kPath, [this, status, body, content_type](const httplib::Request& req,
                                                             httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test reads from its own. The
                // record is added before the reply is filled in, so once a call on the provider
                // has returned, its request is already in seen_.
                std::lock_guard lock(mutex_);
                seen_.push_back({req.body, req.get_header_value("Authorization"),
                                 req.get_header_value("Content-Type")});
            }
            res.status = status;
            res.set_content(body, content_type);
        });
    }

    // Trusts the hub's own certificate through its CA file; without that the TLS handshake fails,
    // as AnUnreachableServiceFailsWithTheClientsMessage shows. On failure it records the error and
    // returns null, so callers assert on the pointer before they use it.
    std::unique_ptr<CloudProxyProvider> provider() {
        auto p = CloudProxyProvider::create(hub_.base_url(), kToken,
                                            CloudProxyOptions{hub_.ca_file().string()});
        EXPECT_TRUE(p) << p.error().message();
        return p ? std::move(*p) : nullptr;
    }

    std::vector<Seen> seen() {
        // Returns a copy made under the lock, so the caller can keep and index it while handlers
        // go on adding to the original.
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Before the server, so that they outlive its handlers.
    std::mutex mutex_;
    // Guarded by mutex_; it grows by one entry for each request that a handler from answer()
    // serves, in order of arrival.
    std::vector<Seen> seen_;
    tavvel_test::MockHub hub_;
};

ChatMessageWithTools msg(std::string role, std::vector<MessageContent> blocks) {
    return ChatMessageWithTools{std::move(role), std::move(blocks)};
}

// Leaves everything but the messages at its default, so the test of "the defaults" sees what the
// provider itself fills in, such as max_tokens 4096.
CompletionRequest completion(std::vector<ChatMessage> messages) {
    CompletionRequest r;
    r.messages = std::move(messages);
    return r;
}

TEST_F(CloudProxy, CompletionBodiesAreTheReferenceBytes) {
    struct Case {
        const char* name;
        CompletionRequest request;
        const char* expected;  // the wire object, keys in any order
    };
    // The message mixes what JSON must escape with what the reference form escapes as well:
    // control characters, DEL, accents and an emoji outside the 16-bit range. The space after \x7f
    // is needed, because a hex escape takes every hex digit that follows and would swallow the "e"
    // of "end".
    CompletionRequest full = completion(
        {{"user", "Zażółć gęślą jaźń 😀 \"q\" \\ \t\n\x01 \x7f end", {{"a1", "image/png", "QUJD"}}},
         {"assistant", "fine", {}}});
    // The model, the temperature, the response format, the workload kind and the image entry on
    // the user message are set here but missing from the expected body, which shows that a
    // completion does not send them. The other fields must all appear.
    full.base.model = "ignored-model";
    full.base.model_mode = "fast";
    full.base.system = "Be brief.";
    full.base.max_tokens = 100;
    full.base.temperature = 0.5f;
    full.base.response_format = Json{{"type", "json_object"}};
    full.base.workload_kind = WorkloadKind::ShortTurn;
    full.base.reasoning = "high";

    // Both forms of the system prompt are set, and only the blocks may reach the wire. The block
    // with "ephemeral" gets a cache_control member, while the one with nullopt has no such member
    // at all, not even a null.
    CompletionRequest blocks = completion({{"user", "x", {}}});
    blocks.base.system = "plain text that the blocks replace";
    blocks.base.system_blocks =
        std::vector<SystemBlock>{{"Rules", std::string("ephemeral")}, {"Context", std::nullopt}};

    // The expected texts can list their keys in a readable order because python_reference() sorts
    // them before the comparison. The provider's bytes are not normalized, so wrong key order,
    // stray whitespace or a different escape fails the test.
    const Case cases[] = {
        {"the defaults", completion({{"user", "Hi", {}}}),
         R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4096,"client_protocol":2})"},
        {"every steering field", full,
         R"({"messages":[{"role":"user","content":"Zażółć gęślą jaźń 😀 \"q\" \\ \t\n\u0001 \u007f end"},{"role":"assistant","content":"fine"}],"max_tokens":100,"system":"Be brief.",)"
         R"("model_mode":"fast","reasoning":"high","client_protocol":2})"},
        {"system blocks", blocks,
         R"({"messages":[{"role":"user","content":"x"}],"max_tokens":4096,"system":[)"
         R"({"type":"text","text":"Rules","cache_control":{"type":"ephemeral"}},)"
         R"({"type":"text","text":"Context"}],"client_protocol":2})"},
    };
    auto p = provider();
    ASSERT_TRUE(p);
    for (const auto& c : cases) {
        auto r = p->complete(c.request);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        // The calls run one after another, so the last record is the request of this case; the
        // earlier ones stay in the list.
        const auto got = seen();
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back().body, python_reference(c.expected)) << c.name;
        EXPECT_EQ(got.back().authorization, std::string("Bearer ") + kToken) << c.name;
        EXPECT_EQ(got.back().content_type, "application/json") << c.name;
    }
}

TEST_F(CloudProxy, ChatBodiesAreTheReferenceBytes) {
    struct Case {
        const char* name;
        ChatRequest request;
        const char* expected;
    };
    // Every kind of block; the assistant step after turn_start keeps its signed thinking and
    // its redacted thinking, the one at turn_start and the unsigned thinking lose theirs.
    ChatRequest all;
    // An index into messages. Message 1 is the assistant's "at the start", which loses even its
    // signed thinking; message 3 comes later and keeps "plan" and "r1". Of its blocks only
    // "unsigned" goes, having no signature.
    all.turn_start = 1;
    all.messages = {
        msg("user", {content::Text{"earlier"}}),
        msg("assistant", {content::Thinking{"old", std::string("sig0")},
                          content::RedactedThinking{"r0"}, content::Text{"at the start"}}),
        msg("user", {content::Text{"look"}, content::Image{"image/png", "iVBOR", {}, {}}}),
        msg("assistant",
            {content::Thinking{"plan", std::string("sig1")}, content::Thinking{"unsigned", {}},
             content::RedactedThinking{"r1"},
             content::ToolUse{
                 "tu1", "search", Json::parse(R"({"z":1,"a":{"d":[1,2],"c":null}})"), {}}}),
        msg("user", {content::ToolResult{"tu1", "found", std::nullopt, false},
                     content::ToolResult{"tu1", "seen",
                                         ToolResultImage{"image/jpeg", "/9j/", {}, {}}, true}}),
    };
    // The schema is passed through as the tool's input_schema. Its keys, like those of the tool
    // input above, are sorted at every depth, so the nested objects test more than the top level
    // would.
    all.tools = {ToolDefinition{
        "search", "Looks things up",
        Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")}};
    all.base.model_mode = "quality";
    all.base.max_tokens = 2000;

    // With turn_start left unset no message counts as lying after it, so the signed and the
    // redacted thinking both go and only the text block remains.
    ChatRequest no_turn;
    no_turn.messages = {msg("assistant", {content::Thinking{"t", std::string("s")},
                                          content::RedactedThinking{"r"}, content::Text{"a"}})};
    no_turn.base.system = "sys";

    // A tool result without an image has a plain string as its content; with an image the content
    // becomes an array, image first and text second. The messages stay far below 4096 counted
    // bytes, so no cache_control appears in them.
    const Case cases[] = {
        {"every block", all,
         R"({"messages":[)"
         R"({"role":"user","content":[{"type":"text","text":"earlier"}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"at the start"}]},)"
         R"({"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]},)"
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig1"},)"
         R"({"type":"redacted_thinking","data":"r1"},)"
         R"({"type":"tool_use","id":"tu1","name":"search","input":{"z":1,"a":{"d":[1,2],"c":null}}}]},)"
         R"({"role":"user","content":[)"
         R"({"type":"tool_result","tool_use_id":"tu1","content":"found","is_error":false},)"
         R"({"type":"tool_result","tool_use_id":"tu1","content":[)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}},)"
         R"({"type":"text","text":"seen"}],"is_error":true}]}],)"
         R"("max_tokens":2000,"tools":[{"name":"search","description":"Looks things up",)"
         R"("input_schema":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"]}}],)"
         R"("model_mode":"quality","client_protocol":2})"},
        {"no turn start, no tools", no_turn,
         R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"a"}]}],)"
         R"("max_tokens":4096,"system":"sys","client_protocol":2})"},
    };
    auto p = provider();
    ASSERT_TRUE(p);
    for (const auto& c : cases) {
        auto r = p->chat(c.request);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        const auto got = seen();
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.back().body, python_reference(c.expected)) << c.name;
        EXPECT_EQ(got.back().authorization, std::string("Bearer ") + kToken) << c.name;
    }
}

// The path of every "cache_control" member under "messages", as (message, block) indexes.
std::vector<std::pair<std::size_t, std::size_t>> marks(const Json& body) {
    // Checks the value of each marker on the way, so the callers need to compare positions only.
    // It expects every message's content to be an array of blocks, which is what build_chat_body()
    // produces for the messages used here.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const Json& messages = body.at("messages");
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const Json& blocks = messages[m].at("content");
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (!blocks[b].contains("cache_control")) continue;
            EXPECT_EQ(blocks[b]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));
            out.emplace_back(m, b);
        }
    }
    return out;
}

// The rule under test: once the messages hold 4096 counted bytes, one block of the last message is
// marked. The choice is its last block that is neither image nor thinking, otherwise its last
// image, otherwise nothing.
TEST(CloudCacheBreakpoint, MarksTheLastMessagesChosenBlockFrom4096Bytes) {
    using Marks = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        // The last message's blocks and the bytes the rule counts in them.
        std::vector<MessageContent> last;
        // Subtracted from the total to size the filler in the first message, so that both messages
        // together reach exactly 4095 or 4096. A wrong count here would move the threshold and
        // fail one of the two runs.
        std::size_t last_bytes;
        Marks at_4095;
        Marks at_4096;
    };
    // For "tool use" the count is 6 for "search" plus 9 for the compact {"q":"x"}, without its id
    // or the spaces of the source text. For "tool result" it is 3 for "res", 7 for the image data
    // and 5 for "later"; counting the signature "s" too would already mark the block at 4095.
    const Case cases[] = {
        {"text", {content::Text{"abc"}}, 3, {}, {{1, 0}}},
        {"text then image",
         {content::Text{"abc"}, content::Image{"image/png", "QUJDRA==", {}, {}}},
         3 + 8,
         {},
         {{1, 0}}},
        {"images only",
         {content::Image{"image/png", "AAAA", {}, {}}, content::Image{"image/png", "BBBB", {}, {}}},
         8,
         {},
         {{1, 1}}},
        {"thinking only",
         {content::Thinking{"hmm", std::string("sig")}, content::RedactedThinking{"xyz"}},
         6,
         {},
         {}},
        {"tool use counts its name and compact input",
         {content::ToolUse{"t1", "search", Json::parse(R"({ "q" : "x" })"), {}}},
         6 + 9,
         {},
         {{1, 0}}},
        {"tool result counts its text and image",
         {content::ToolResult{"t1", "res", ToolResultImage{"image/png", "IMGDATA", {}, {}}, false},
          content::Thinking{"later", std::string("s")}},
         3 + 7 + 5,
         {},
         {{1, 0}}},
        {"nothing", {}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        for (const std::size_t total : {std::size_t{4095}, std::size_t{4096}}) {
            ChatRequest r;
            // Puts the assistant message at index 1 after the start of the turn, so its thinking
            // stays in the body. Were it dropped, its bytes would be missing from the sum and the
            // totals would no longer be exact.
            r.turn_start = 0;
            // The large earlier message is never marked itself.
            r.messages = {msg("user", {content::Text{std::string(total - c.last_bytes, 'x')}}),
                          msg("assistant", c.last)};
            const Json body = build_chat_body(r);
            EXPECT_EQ(marks(body), total == 4095 ? c.at_4095 : c.at_4096)
                << c.name << " at " << total;
        }
    }
}

TEST(CloudCacheBreakpoint, AnEmptyOrStringContentIsLeftAlone) {
    Json messages = Json::parse(R"([{"role":"user","content":"text"}])");
    const Json before = messages;
    // The size given is 1,048,576, far beyond the 4096 where marking begins, so only the shape of
    // the content can spare this message: a string has no block to carry the marker.
    apply_moving_cache_breakpoint(messages, 1 << 20);
    EXPECT_EQ(messages, before);
    Json untyped = Json::parse(R"([{"role":"user","content":[{"type":"image"},{"x":1}]}])");
    apply_moving_cache_breakpoint(untyped, 4096);
    // A block without a type counts as neither image nor thinking, so it is the first choice.
    EXPECT_EQ(untyped[0]["content"][1],
              Json::parse(R"({"x":1,"cache_control":{"type":"ephemeral"}})"));
    EXPECT_FALSE(untyped[0]["content"][0].contains("cache_control"));
}

TEST_F(CloudProxy, TheChatBodyLimitIs9500000BytesAsSent) {
    auto p = provider();
    ASSERT_TRUE(p);
    const auto chat_of = [](std::size_t filler) {
        ChatRequest r;
        r.messages = {msg("user", {content::Text{std::string(filler, 'a')}})};
        return r;
    };
    // The bytes around the filler do not change with its length at this size.
    const std::size_t probe = 9'400'000;
    // Each filler "a" takes one byte on the wire, so what remains after subtracting the filler is
    // the cost of everything else. The probe has to be large: from 4096 bytes the body also
    // carries a cache_control marker, and a short probe would leave its bytes out.
    const std::size_t overhead = serialize_body(build_chat_body(chat_of(probe))).size() - probe;
    // With this filler the body is exactly 9,500,000 bytes, the largest that is sent; one more "a"
    // makes the 9,500,001 that are refused.
    const std::size_t at_limit = 9'500'000 - overhead;

    auto sent = p->chat(chat_of(at_limit));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen().back().body.size(), 9'500'000u);

    auto refused = p->chat(chat_of(at_limit + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Request is too large to send (9 MB, limit 10 MB). Remove some attached images or "
              "start a new conversation.");
    EXPECT_EQ(seen().size(), 1u) << "nothing is sent over the limit";

    // A completion has no limit.
    auto big = p->complete(completion({{"user", std::string(9'600'000, 'b'), {}}}));
    // This body is larger than the chat limit, yet it must go out, so the check belongs to chat()
    // and not to the sending code that both calls could share.
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_GT(seen().back().body.size(), 9'600'000u);
}

TEST(CloudBodyLimit, NamesWholeMebibytesRoundedDown) {
    // The limit itself is still accepted. The message counts in units of 1,048,576 bytes and drops
    // the remainder: 10,485,759 is one byte short of ten units and reads 9, while 52,428,800 is
    // exactly 50.
    EXPECT_TRUE(check_chat_body_size(9'500'000));
    for (const auto& [bytes, mb] : std::vector<std::pair<std::size_t, int>>{
             {9'500'001, 9}, {10'485'759, 9}, {10'485'760, 10}, {52'428'800, 50}}) {
        auto r = check_chat_body_size(bytes);
        ASSERT_FALSE(r) << bytes;
        const std::string head = "Request is too large to send (" + std::to_string(mb) + " MB,";
        EXPECT_EQ(r.error().message().substr(0, head.size()), head) << bytes;
    }
}

TEST_F(CloudProxy, ARedirectIsNotFollowedAndTheTokenStaysHome) {
    // Counts visits to the target of the redirect. It is atomic because the handler raises it on a
    // server thread. The target would give a good reply, so a client that followed the redirect
    // would also make the calls succeed.
    std::atomic<int> elsewhere = 0;
    hub_.route(kPath, [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", hub_.other_host("/elsewhere"));
        res.set_content("moved", "text/plain");
    });
    hub_.route("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere;
        res.set_content(kTextReply, "application/json");
    });
    auto p = provider();
    ASSERT_TRUE(p);
    ChatRequest chat;
    chat.messages = {msg("user", {content::Text{"hi"}})};
    auto c = p->chat(chat);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Cloud API error: moved (HTTP 302 Found)");
    auto d = p->complete(completion({{"user", "hi", {}}}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Cloud API error: moved (HTTP 302 Found)");
    EXPECT_EQ(elsewhere, 0);
    // The handlers here replace the one that fills seen_, so the hub's own record is used. Two
    // entries, one for each call, show that neither was repeated or sent to another path.
    const auto requests = hub_.seen();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.path, kPath);
}

TEST(CloudErrors, ParseEachErrorForm) {
    const std::string long_error(600, 'e');
    const std::string kept(kMaxErrorTextChars, 'e');
    std::string accents;  // two bytes a character: the cut falls between characters
    for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
    // The three UTF-8 bytes of the character U+2026. It is appended only when something was cut,
    // so a text of exactly kMaxErrorTextChars characters comes back without it.
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    // A body that is JSON always gets a code in brackets, with UNKNOWN standing in when "code" is
    // missing or no string. If "error" is no string, the whole body is quoted instead. A blank
    // body leaves out the colon, and a status without a known phrase, such as 599, shows its
    // number alone.
    const Case cases[] = {
        {429, R"({"code":"RATE_LIMITED","error":"Slow down."})",
         "[RATE_LIMITED] Slow down. (HTTP 429 Too Many Requests)"},
        {500, R"({"error":"Upstream failed"})",
         "[UNKNOWN] Upstream failed (HTTP 500 Internal Server Error)"},
        {403, R"({"code":"NO_PLAN"})", R"([NO_PLAN] {"code":"NO_PLAN"} (HTTP 403 Forbidden))"},
        {400, R"({"code":7,"error":false})",
         R"([UNKNOWN] {"code":7,"error":false} (HTTP 400 Bad Request))"},
        {401, "[1,2]", "[UNKNOWN] [1,2] (HTTP 401 Unauthorized)"},
        // A body that is no JSON still names the status the way an account's failure is told.
        {502, "<html>Bad gateway</html>",
         "Cloud API error: <html>Bad gateway</html> (HTTP 502 Bad Gateway)"},
        {401, "Unauthorized", "Cloud API error: Unauthorized (HTTP 401 Unauthorized)"},
        {503, "", "Cloud API error (HTTP 503 Service Unavailable)"},
        {503, " \n", "Cloud API error (HTTP 503 Service Unavailable)"},
        {599, "odd", "Cloud API error: odd (HTTP 599)"},
        {500, R"({"error":")" + long_error + R"("})",
         "[UNKNOWN] " + kept + ellipsis + " (HTTP 500 Internal Server Error)"},
        {500, R"({"error":")" + kept + R"("})",
         "[UNKNOWN] " + kept + " (HTTP 500 Internal Server Error)"},
        {502, long_error, "Cloud API error: " + kept + ellipsis + " (HTTP 502 Bad Gateway)"},
        {500, R"({"error":")" + accents + R"("})",
         "[UNKNOWN] " + accents.substr(0, 2 * kMaxErrorTextChars) + ellipsis +
             " (HTTP 500 Internal Server Error)"},
        {429, R"({"code":")" + std::string(100, 'C') + R"(","error":"x"})",
         "[" + std::string(kMaxErrorCodeChars, 'C') + ellipsis +
             "] x (HTTP 429 Too Many Requests)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cloud_error(c.status, c.body), c.expected) << c.body;
    }
}

TEST_F(CloudProxy, AnErrorReplyLogsItsFirst500CharactersAndFailsWithABoundedMessage) {
    const std::string body = R"({"code":"BUSY","error":")" + std::string(700, 'z') + R"("})";
    answer(529, body);
    auto p = provider();
    ASSERT_TRUE(p);
    // Has to exist before the call, since the log line is written while complete() runs.
    log::Capture capture;
    auto r = p->complete(completion({{"user", "hi", {}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "[BUSY] " + std::string(kMaxErrorTextChars, 'z') + "\xE2\x80\xA6 (HTTP 529)");
    // The body is cut first and quoted afterwards, so the limit applies to the raw text and the
    // escapes may make the logged line longer.
    EXPECT_TRUE(capture.contains("[Cloud] complete() error status=529 body=" +
                                 util::debug_quoted(body.substr(0, kLoggedBodyChars))));
    // The first "z" stands at index 24, so the logged part can hold kLoggedBodyChars - 24 of them
    // in a row. A run of one more would show that the body was cut too late or logged a second
    // time in a longer form.
    const std::size_t logged_z = kLoggedBodyChars - body.find('z');
    EXPECT_FALSE(capture.contains(std::string(logged_z + 1, 'z')));
}

// An error body cannot forge a log line: its line breaks and other controls reach the log
// escaped, in the one line of the error.
TEST_F(CloudProxy, AnErrorBodyCannotForgeALogLine) {
    // Written like the start of a genuine log line, so that a raw line break in front of it would
    // make a second, believable entry.
    const std::string forged = "ERROR [Cloud] chat() ok model=\"forged\"";
    const std::vector<std::string> bodies{
        "oops\n" + forged,
        "oops\r" + forged,
        "oops\xC2\x85" + forged,        // NEL
        "oops\xE2\x80\xA8" + forged,    // LINE SEPARATOR
        "oops\x1b[2K\x1b[1G" + forged,  // a terminal's erase and return
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(util::debug_quoted(body));
        answer(500, body);
        auto p = provider();
        ASSERT_TRUE(p);
        log::Capture capture;
        ASSERT_FALSE(p->complete(completion({{"user", "hi", {}}})));
        const auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        int errors = 0;
        for (const auto& line : lines) {
            // Counted over all captured lines, so that the check after the loop can tell that the
            // failure was logged once, neither split over lines nor repeated.
            if (line.find("error status=500") != std::string::npos) ++errors;
            for (const std::string_view bad : {"\n", "\r", "\x1b", "\xC2\x85", "\xE2\x80\xA8"}) {
                EXPECT_EQ(line.find(bad), std::string::npos) << util::debug_quoted(line);
            }
            // rfind with position 0 matches only at the start of the line. The forged text may
            // well occur further in, as part of the quoted body, but it may not begin a line.
            EXPECT_NE(line.rfind("ERROR [Cloud] chat() ok", 0), 0u) << line;
        }
        EXPECT_EQ(errors, 1);
        // The escaped body has to be there in full, so dropping the offending characters or the
        // rest of the text would fail as well.
        EXPECT_TRUE(capture.contains("body=" + util::debug_quoted(body)));
    }
}

TEST_F(CloudProxy, TheTokenNeverReachesALogLineOrAMessage) {
    // A proxy that echoes the request's authorization back in its error.
    hub_.route(kPath, [](const httplib::Request& req, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":"bad )" + req.get_header_value("Authorization") + R"("})",
                        "application/json");
    });
    auto p = provider();
    ASSERT_TRUE(p);
    log::Capture capture;
    ChatRequest chat;
    chat.messages = {msg("user", {content::Text{"hi"}})};
    auto c = p->chat(chat);
    auto d = p->complete(completion({{"user", "hi", {}}}));
    // Both calls must hide the token, each on its own error path. full_message() is searched too,
    // because a clean message() alone would not show that the token is absent from the longer
    // form.
    for (const auto* r : {&c.error(), &d.error()}) {
        EXPECT_EQ(r->message(), "[UNKNOWN] bad Bearer <hidden> (HTTP 401 Unauthorized)");
        EXPECT_EQ(r->full_message().find(kToken), std::string::npos);
    }
    // Without a captured line the loop below would pass while checking nothing.
    ASSERT_FALSE(capture.lines().empty());
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
}

TEST_F(CloudProxy, OneProviderServesTwoCallsAtOnce) {
    // The proxy holds each request until both have arrived, so the calls only finish when the
    // provider let the second start while the first was waiting.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool both = true;
    hub_.route(kPath, [&](const httplib::Request&, httplib::Response& res) {
        // Guards arrived and both. wait_for releases it while waiting, which is what lets the
        // second handler come in, raise the count and wake the first.
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // If the provider let only one call through at a time, the first handler would give up
        // after 20 seconds, note it in both and still reply. The test then fails instead of
        // hanging.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; })) {
            both = false;
        }
        res.set_content(kTextReply, "application/json");
    });
    auto p = provider();
    ASSERT_TRUE(p);
    // The result needs a value before the thread fills it in. It is read only after join(), so it
    // needs no lock of its own.
    Result<CompletionResponse> first = fail("not run");
    std::thread other([&] { first = p->complete(completion({{"user", "one", {}}})); });
    auto second = p->complete(completion({{"user", "two", {}}}));
    other.join();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    std::lock_guard lock(m);
    EXPECT_TRUE(both);
    EXPECT_EQ(arrived, 2);
}

TEST_F(CloudProxy, ATokenThatWouldStartAHeaderOfItsOwnIsNotSent) {
    // The line break would end the Authorization header and begin another. create() accepts such a
    // token; the call is what fails, before anything is sent, and its message must not repeat the
    // text.
    const std::string token = "abc\r\nX-Injected: 1";
    auto p = CloudProxyProvider::create(hub_.base_url(), token,
                                        CloudProxyOptions{hub_.ca_file().string()});
    ASSERT_TRUE(p);
    auto r = (*p)->complete(completion({{"user", "hi", {}}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("X-Injected"), std::string::npos) << r.error().message();
    EXPECT_TRUE(seen().empty());
}

TEST_F(CloudProxy, CompletionRepliesAreRead) {
    struct Case {
        const char* name;
        const char* reply;
        std::string error;  // empty: success
        std::string text;
        std::string model;
        std::optional<std::string> stop;
        std::optional<Usage> usage;
    };
    const std::string declined =
        "The cloud model declined to answer this request. Try rephrasing it, or use the local "
        "model.";
    const std::string cut = "The answer was cut off at the output limit before any text";
    // The order of the checks matters: a refusal is reported even when text is present, then a
    // missing content array, then a cut at a limit, and only then the lack of text. In the usage,
    // a count of -1 is treated as absent while 0 stays 0, 2.5 reads as 0, and 99999999999 is held
    // at 4294967295.
    const Case cases[] = {
        {"refusal wins over text",
         R"({"content":[{"type":"text","text":"no"}],"stop_reason":"refusal"})", declined},
        {"content not an array", R"({"content":"x","stop_reason":"end_turn"})",
         "Invalid response: missing content array"},
        {"cut off at max_tokens", R"({"content":[{"type":"thinking"}],"stop_reason":"max_tokens"})",
         cut},
        {"cut off at the context window",
         R"({"content":[],"stop_reason":"model_context_window_exceeded"})", cut},
        {"no text", R"({"content":[{"type":"text","text":5}],"stop_reason":"end_turn"})",
         "No text content in response"},
        {"no text, no stop reason", R"({"content":[]})", "No text content in response"},
        {"first text block only",
         R"({"content":[{"type":"tool_use"},{"type":"text","text":7},{"type":"text","text":"one"},)"
         R"({"type":"text","text":"two"}],"model":"sonnet-x","stop_reason":"end_turn",)"
         R"("usage":{"input_tokens":10,"output_tokens":3,"cache_read_input_tokens":0,)"
         R"("cache_creation_input_tokens":-1}})",
         "", "one", "sonnet-x", std::string("end_turn"), Usage{10, 3, std::nullopt, 0}},
        {"no model, usage without input",
         R"({"content":[{"type":"text","text":"t"}],"model":3,"usage":{"output_tokens":2.5}})", "",
         "t", "unknown", std::nullopt, Usage{0, 0, std::nullopt, std::nullopt}},
        {"usage beyond 32 bits stops at the largest",
         R"({"content":[{"type":"text","text":"t"}],"usage":{"input_tokens":99999999999,)"
         R"("output_tokens":1}})",
         "", "t", "unknown", std::nullopt, Usage{4294967295u, 1, std::nullopt, std::nullopt}},
    };
    auto p = provider();
    ASSERT_TRUE(p);
    for (const auto& c : cases) {
        // Replaces the reply while the provider stays the same, so each case also shows that
        // nothing from the reply before it lingers.
        answer(200, c.reply);
        auto r = p->complete(completion({{"user", "hi", {}}}));
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->content, c.text) << c.name;
        EXPECT_EQ(r->model, c.model) << c.name;
        EXPECT_EQ(r->stop_reason, c.stop) << c.name;
        EXPECT_EQ(r->usage, c.usage) << c.name;
    }
}

TEST_F(CloudProxy, ChatRepliesKeepTheBlocksTheyCanRead) {
    // Of these eleven entries six survive, in their order. A tool use needs its id but may lack
    // its input, which then reads as null; thinking without text is kept as an empty string. An
    // unknown type, redacted thinking without data, text without text and an entry that is no
    // object are dropped without failing the reply.
    answer(200, R"({"content":[{"type":"text","text":"hello"},{"type":"mystery","text":"x"},)"
                R"({"type":"tool_use","name":"no id"},{"type":"tool_use","id":"a","name":"go"},)"
                R"({"type":"tool_use","id":"b","name":"run","input":{"k":[1]}},)"
                R"({"type":"thinking"},{"type":"thinking","thinking":"deep","signature":"sg"},)"
                R"({"type":"redacted_thinking"},{"type":"redacted_thinking","data":"opaque"},)"
                R"({"type":"text"},"not an object"],"stop_reason":"refusal"})");
    auto p = provider();
    ASSERT_TRUE(p);
    ChatRequest chat;
    chat.messages = {msg("user", {content::Text{"hi"}})};
    auto r = p->chat(chat);
    ASSERT_TRUE(r) << r.error().message();
    const std::vector<MessageContent> expected = {
        content::Text{"hello"},
        content::ToolUse{"a", "go", Json(nullptr), {}},
        content::ToolUse{"b", "run", Json::parse(R"({"k":[1]})"), {}},
        content::Thinking{"", std::nullopt},
        content::Thinking{"deep", std::string("sg")},
        content::RedactedThinking{"opaque"},
    };
    EXPECT_EQ(r->content, expected);
    EXPECT_EQ(r->stop_reason, "refusal") << "the agent judges a refusal, not the provider";
    EXPECT_EQ(r->model, "unknown");
    EXPECT_FALSE(r->usage);

    // Unlike unreadable blocks, an unreadable content fails the whole reply. An object in its
    // place, a reply that is an array and a missing member all give the same message, which
    // differs from the one complete() uses.
    for (const char* bad : {R"({"content":{"type":"text"}})", R"([1,2])", R"({"model":"m"})"}) {
        answer(200, bad);
        auto e = p->chat(chat);
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().message(), "Missing content in response") << bad;
    }
    answer(200, "<html>not json</html>", "text/html");
    auto e = p->chat(chat);
    ASSERT_FALSE(e);
    // Only the beginning is fixed here; the detail that follows it may change without failing the
    // test.
    EXPECT_EQ(e.error().message().rfind("error decoding response body", 0), 0u)
        << e.error().message();
}

TEST(CloudProxyCreate, OnlyAnHttpsAddressAndATokenMakeAProvider) {
    const std::string bad =
        "The cloud service address must be an https address without a user name, query or "
        "fragment. Check the cloud address in Settings.";
    struct Case {
        const char* base;
        std::string token;
        // One field serves both outcomes. A case that should fail but succeeds still fails the
        // test, because the address from url() cannot equal an error sentence.
        std::string url_or_error;
    };
    // A trailing slash is not doubled, a path in the base address is kept in front of the fixed
    // one, and the scheme is matched without regard to case but kept as written. Plain http is
    // refused even for loopback, which is why the tests need a hub with HTTPS.
    const Case cases[] = {
        {"https://cloud.example", kToken, "https://cloud.example/api/llm/completion"},
        {"https://cloud.example/", kToken, "https://cloud.example/api/llm/completion"},
        {"HTTPS://cloud.example:8443/v1", kToken,
         "HTTPS://cloud.example:8443/v1/api/llm/completion"},
        {"http://127.0.0.1:9", kToken, bad},
        {"http://cloud.example", kToken, bad},
        {"ftp://cloud.example", kToken, bad},
        {"https://", kToken, bad},
        {"https:///path", kToken, bad},
        {"https://user:pw@cloud.example", kToken, bad},
        {"https://cloud.example?x=1", kToken, bad},
        {"https://cloud.example#f", kToken, bad},
        {"https://cloud.example/a b", kToken, bad},
        {"https://cloud.example\r\nX: y", kToken, bad},
        {"https://cloud.example", "", "Cloud mode requires authentication token"},
    };
    for (const auto& c : cases) {
        auto p = CloudProxyProvider::create(c.base, c.token);
        if (p) {
            EXPECT_EQ((*p)->url(), c.url_or_error) << c.base;
        } else {
            EXPECT_EQ(p.error().message(), c.url_or_error) << c.base;
            EXPECT_EQ(p.error().message().find(kToken), std::string::npos);
        }
    }
}

TEST(CloudProxyCreate, NamesItselfAndServesNoEmbeddings) {
    auto p = CloudProxyProvider::create("https://cloud.example", kToken);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->name(), "cloud");
    EXPECT_EQ((*p)->default_chat_model(), "cloud");
    // The answer does not depend on the model name, and an empty name is no error.
    for (const std::string model : {"", "anything"}) {
        auto tools = (*p)->supports_tools(model);
        ASSERT_TRUE(tools);
        EXPECT_TRUE(*tools);
    }
    auto e = (*p)->embed(EmbeddingRequest{{"a"}, std::nullopt});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(),
              "Cloud proxy does not support embeddings; embeddings run on the local engine.");
}

TEST_F(CloudProxy, ATokenTooShortToBeASecretLeavesTheMessageAsItIs) {
    answer(401, R"({"error":"Sign in again at tavvel.test, token tok-4b1d"})");
    // The message is the same throughout and only the token varies. "tok-4b1" has seven characters
    // and stays visible, while "tok-4b1d" has eight and is hidden. Hiding a token like "a" would
    // riddle the sentence with <hidden>. From eight characters on, any match is replaced, even
    // where the token equals an ordinary word such as the host name.
    const struct {
        std::string token;
        std::string message;
    } cases[] = {
        {"a", "[UNKNOWN] Sign in again at tavvel.test, token tok-4b1d (HTTP 401 Unauthorized)"},
        {"tok-4b1",
         "[UNKNOWN] Sign in again at tavvel.test, token tok-4b1d (HTTP 401 Unauthorized)"},
        {"tok-4b1d",
         "[UNKNOWN] Sign in again at tavvel.test, token <hidden> (HTTP 401 Unauthorized)"},
        {"tavvel.test",
         "[UNKNOWN] Sign in again at <hidden>, token tok-4b1d (HTTP 401 Unauthorized)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto p = CloudProxyProvider::create(hub_.base_url(), c.token,
                                            CloudProxyOptions{hub_.ca_file().string()});
        ASSERT_TRUE(p) << p.error().message();
        auto r = (*p)->complete(completion({{"user", "hi", {}}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST_F(CloudProxy, AnUnreachableServiceFailsWithTheClientsMessage) {
    // An untrusted certificate: the CA file is not given.
    auto p = CloudProxyProvider::create(hub_.base_url(), kToken);
    ASSERT_TRUE(p);
    auto r = (*p)->complete(completion({{"user", "hi", {}}}));
    ASSERT_FALSE(r);
    // One sentence with the client's cause, not "failed.: …".
    const std::string message = r.error().message();
    EXPECT_EQ(message.rfind("POST " + hub_.base_url() + kPath + " failed: ", 0), 0u) << message;
    // Compares with the length the message would have with an empty cause, so a cause must be
    // present without its wording being fixed, since that comes from the client library.
    EXPECT_GT(message.size(), ("POST " + hub_.base_url() + kPath + " failed: .").size());
    EXPECT_EQ(message.back(), '.');
    EXPECT_EQ(message.find(".:"), std::string::npos) << message;
    EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
    // The handshake fails on the certificate before the request is written, so neither the token
    // nor the body reaches a server that could not be verified.
    EXPECT_TRUE(seen().empty());
}

}  // namespace
