// What the cloud provider reads from the network: the error message of a failed reply is one
// whole UTF-8 sentence naming the status as "(HTTP …)", the content blocks read from a reply are
// written back (and sent as the body's ASCII text) to blocks that read the same, and the service
// address check accepts only what it gives back unchanged.
// The first two bytes are the status, the rest the reply's body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "net/http_client.hpp"
#include "providers/cloud_proxy.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using tavvel_lib::Json;
namespace cloud = tavvel_lib::providers::cloud_proxy;
namespace content = tavvel_lib::providers::content;
namespace json = tavvel_lib::util::json;
namespace util = tavvel_lib::util;
using tavvel_lib::providers::MessageContent;

namespace {

// A thinking block without its signature is not sent back.
std::vector<MessageContent> as_sent(const std::vector<MessageContent>& blocks) {
    std::vector<MessageContent> out;
    for (const auto& block : blocks) {
        const auto* thinking = std::get_if<content::Thinking>(&block);
        if (thinking && !thinking->signature) continue;
        out.push_back(block);
    }
    return out;
}

void check_error(long status, std::string_view body) {
    const std::string message = cloud::parse_cloud_error(status, body);
    FUZZ_REQUIRE(!message.empty());
    FUZZ_REQUIRE(util::valid_utf8(message));
    // Whatever the body, the status is told the one way an account's failure is read.
    FUZZ_REQUIRE(message.find("(HTTP " + tavvel_lib::net::status_text(status)) !=
                 std::string::npos);
}

void check_reply(std::string_view body) {
    auto reply = json::parse_strict(body);
    if (!reply) return;
    const auto usage = cloud::read_usage(*reply);
    FUZZ_REQUIRE(usage.has_value() ==
                 (reply->is_object() && reply->contains("usage") && (*reply)["usage"].is_object()));
    const Json& blocks_json =
        reply->is_object() && reply->contains("content") ? (*reply)["content"] : *reply;
    const auto blocks = cloud::read_reply_blocks(blocks_json);
    FUZZ_REQUIRE(blocks.size() <= (blocks_json.is_array() ? blocks_json.size() : 0));

    const Json wire = cloud::wire_content(blocks, true);
    FUZZ_REQUIRE(cloud::read_reply_blocks(wire) == as_sent(blocks));
    const std::string sent = cloud::serialize_body(Json{{"content", wire}});
    for (const char c : sent) FUZZ_REQUIRE(static_cast<unsigned char>(c) < 0x80);
    auto read_back = json::parse_strict(sent);
    FUZZ_REQUIRE(read_back.has_value());
    FUZZ_REQUIRE(cloud::read_reply_blocks((*read_back)["content"]) == as_sent(blocks));
}

void check_base_url(std::string_view text) {
    auto url = cloud::checked_base_url(text);
    if (!url) {
        FUZZ_REQUIRE(!url.error().message().empty());
        return;
    }
    FUZZ_REQUIRE(util::ascii_lower(url->substr(0, 8)) == "https://");
    FUZZ_REQUIRE(url->size() > 8);
    FUZZ_REQUIRE(url->back() != '/');
    FUZZ_REQUIRE(url->find_first_of("?#") == std::string::npos);
    auto again = cloud::checked_base_url(*url);
    FUZZ_REQUIRE(again.has_value() && *again == *url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    long status = 500;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (size >= 2) {
        status = (static_cast<long>(data[0]) << 8 | data[1]) % 1000;
        body.remove_prefix(2);
    }
    check_error(status, body);
    check_reply(body);
    check_base_url(body);
    return 0;
}
