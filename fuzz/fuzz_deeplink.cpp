// The URL parser and the deep-link reading under it: a URL that parses writes back to a text
// that parses to the same URL, the short and the shown forms keep the query and fragment
// out, decoded parameters are UTF-8, and an import link that routes is kept under an id the
// user's answer can find again. The same text is read as the trust file too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "deeplink/link.hpp"
#include "deeplink/security.hpp"
#include "deeplink/web_url.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace deeplink = tavvel_lib::deeplink;
namespace util = tavvel_lib::util;

namespace {

bool same_url(const deeplink::WebUrl& a, const deeplink::WebUrl& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
           a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
           a.fragment == b.fragment && a.opaque_path == b.opaque_path;
}

void check_web_url(std::string_view text) {
    auto url = deeplink::parse_web_url(text);
    if (!url) {
        FUZZ_REQUIRE(!url.error().message().empty());
        FUZZ_REQUIRE(deeplink::describe_link(text) == "(unparseable deep link)");
        FUZZ_REQUIRE(deeplink::display_url(text) == text);
        return;
    }
    FUZZ_REQUIRE(!url->scheme.empty());
    FUZZ_REQUIRE(util::ascii_lower(url->scheme) == url->scheme);
    FUZZ_REQUIRE(!url->port || url->port != deeplink::default_port(url->scheme));
    FUZZ_REQUIRE(!url->port || (*url->port >= 0 && *url->port <= 65535));
    const std::string href = url->href();
    auto again = deeplink::parse_web_url(href);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(same_url(*url, *again));
    FUZZ_REQUIRE(again->href() == href);

    // The short form goes to the log: no query, no fragment.
    const std::string described = deeplink::describe_link(text);
    FUZZ_REQUIRE(described.find('?') == std::string::npos);
    FUZZ_REQUIRE(described.find('#') == std::string::npos);
    FUZZ_REQUIRE(util::valid_utf8(described));
    // The shown form: host, port and at most 80 characters of path and query.
    const std::string shown = deeplink::display_url(text);
    FUZZ_REQUIRE(util::valid_utf8(shown));
    FUZZ_REQUIRE(shown.size() <= url->host.value_or("").size() + 6 + 80 * 4 + 3);
    FUZZ_REQUIRE(shown.find('#') == std::string::npos);

    if (url->query) {
        for (const auto& [key, value] : deeplink::parse_form_query(*url->query)) {
            FUZZ_REQUIRE(util::valid_utf8(key));
            FUZZ_REQUIRE(util::valid_utf8(value));
        }
    }
}

void check_deep_link(std::string_view text) {
    auto request = deeplink::parse_url(text);
    if (!request) {
        FUZZ_REQUIRE(!request.error().message().empty());
    } else {
        FUZZ_REQUIRE(request->url == text);
        auto action = deeplink::parse_action(deeplink::action_name(request->action));
        FUZZ_REQUIRE(action.has_value() && *action == request->action);
        for (const auto& [key, value] : request->params) {
            FUZZ_REQUIRE(util::valid_utf8(key));
            FUZZ_REQUIRE(util::valid_utf8(value));
        }
        // A repeated key keeps its last value; the source is the first of its names given.
        auto url = deeplink::parse_web_url(text);
        FUZZ_REQUIRE(url.has_value());
        std::map<std::string, std::string> last;
        if (url->query) {
            for (auto& [key, value] : deeplink::parse_form_query(*url->query)) last[key] = value;
        }
        FUZZ_REQUIRE(last == request->params);
        std::optional<std::string> source;
        for (const char* key : {"source", "referer", "from"}) {
            if (last.contains(key)) {
                source = last[key];
                break;
            }
        }
        FUZZ_REQUIRE(source == request->source);
    }

    static const auto security =
        std::make_shared<deeplink::SecurityManager>(deeplink::DeeplinkSecurityConfig{});
    const deeplink::DeeplinkRouter router(security);
    auto routed = router.route(text);
    if (!routed) {
        FUZZ_REQUIRE(!routed.error().message().empty());
        return;
    }
    FUZZ_REQUIRE(request.has_value() && request->action == deeplink::DeeplinkAction::Import);
    auto address = deeplink::parse_web_url(routed->url);
    FUZZ_REQUIRE(address.has_value() && address->scheme == "https");
    FUZZ_REQUIRE(address->username.empty() && address->password.empty());
    FUZZ_REQUIRE(routed->request_id.size() == 36 && routed->request_id.starts_with("imp_"));
    // Answered at once, so the waiting list never fills up across inputs.
    auto taken = security->take_confirmed_import(routed->request_id, true);
    FUZZ_REQUIRE(taken.has_value() && *taken == routed->url);
    FUZZ_REQUIRE(!security->take_confirmed_import(routed->request_id, true).has_value());
}

// The trust file beside the links: a file that reads holds dates that write back to the same
// instants.
void check_trust_file(std::string_view text) {
    auto config = deeplink::parse_security_config(text);
    if (!config) {
        FUZZ_REQUIRE(!config.error().message().empty());
        return;
    }
    auto same_instant = [](std::chrono::system_clock::time_point t) {
        auto again = util::parse_rfc3339(util::format_rfc3339_precise(t));
        return again.has_value() && *again == t;
    };
    for (const auto& w : config->trusted_workflows) FUZZ_REQUIRE(same_instant(w.added));
    for (const auto& s : config->trusted_sources) FUZZ_REQUIRE(same_instant(s.added));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_web_url(text);
    check_deep_link(text);
    check_trust_file(text);
    return 0;
}
