// Deep links: the grammar, the routing messages, the short form for the log, the pending
// queue, the request ids and their limit, the display form and the trust file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "deeplink/link.hpp"
#include "deeplink/pending.hpp"
#include "deeplink/security.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::deeplink;
using tavvel_test::TempDir;
using tavvel_test::write_file;

namespace {

std::shared_ptr<SecurityManager> manager() {
    return std::make_shared<SecurityManager>(DeeplinkSecurityConfig{});
}

struct ParseCase {
    std::string text;
    std::string error;  // empty: parses
    DeeplinkAction action = DeeplinkAction::Open;
    std::optional<DeeplinkTarget> target;
    std::optional<std::string> url_param;
    std::optional<std::string> source;
};

TEST(DeeplinkParse, GrammarCases) {
    const std::vector<ParseCase> cases = {
        {"tavvel://IMPORT?url=https%3A%2F%2Fexample.com%2Fa%20b.docx%3Fx%3D1", "",
         DeeplinkAction::Import, std::nullopt, "https://example.com/a b.docx?x=1"},
        {"TAVVEL://import?url=https://e.com/x", "", DeeplinkAction::Import, std::nullopt,
         "https://e.com/x"},
        {"https://import?url=https://e.com/x", "Invalid scheme: expected 'tavvel', got 'https'"},
        {"tavvel:import?url=https://e.com/x", "Missing action in URL"},
        {"tavvel://export", "Unknown action: export"},
        {"tavvel://ExPort", "Unknown action: ExPort"},
        {"tavvel://document/run", "", DeeplinkAction::Create, DeeplinkTarget::Run},
        {"tavvel://create/Canvas/more/segments", "", DeeplinkAction::Create,
         DeeplinkTarget::Canvas},
        {"tavvel://open/banana", "", DeeplinkAction::Open, std::nullopt},
        {"tavvel://open/doc", "", DeeplinkAction::Open, DeeplinkTarget::Document},
        {"tavvel://open//doc", "", DeeplinkAction::Open, std::nullopt},
        {"tavvel://workflow", "", DeeplinkAction::Workflow},
        {"tavvel://import?url=a&url=b", "", DeeplinkAction::Import, std::nullopt, "b"},
        {"tavvel://import?url=a+b%2Bc", "", DeeplinkAction::Import, std::nullopt, "a b+c"},
        {"tavvel://import?url", "", DeeplinkAction::Import, std::nullopt, ""},
        {"tavvel://import?url=x#url=y", "", DeeplinkAction::Import, std::nullopt, "x"},
        {"tavvel://import?from=mail&referer=web", "", DeeplinkAction::Import, std::nullopt,
         std::nullopt, "web"},
        {"tavvel://import?from=mail&referer=web&source=x", "", DeeplinkAction::Import, std::nullopt,
         std::nullopt, "x"},
        {"tavvel://import?from=mail&source=", "", DeeplinkAction::Import, std::nullopt,
         std::nullopt, ""},
        {"not a url", "Invalid URL: not a url"},
        {"tavvel://im port", "Invalid URL: tavvel://im port"},
        {"", "Invalid URL: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_url(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->url, c.text);
        EXPECT_EQ(r->action, c.action);
        EXPECT_EQ(r->target, c.target);
        EXPECT_EQ(r->get_param("url"), c.url_param);
        EXPECT_EQ(r->source, c.source);
    }
}

TEST(DeeplinkParse, AnUnparseableLinkCarriesTheParsersReason) {
    auto r = parse_url("tavvel://host:99999/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid URL: tavvel://host:99999/");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(r.error().cause()->message().empty());
}

TEST(DeeplinkParse, ActionsAndTargetsByText) {
    const std::vector<std::pair<std::string, std::string>> actions = {
        {"open", "Open"},       {"OPEN", "Open"},         {"create", "Create"},
        {"Document", "Create"}, {"workflow", "Workflow"}, {"import", "Import"}};
    for (const auto& [text, name] : actions) {
        auto a = parse_action(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(action_name(*a), name);
    }
    EXPECT_EQ(parse_action("Doc").error().message(), "Unknown action: Doc");
    EXPECT_EQ(parse_target("DOC").value(), DeeplinkTarget::Document);
    EXPECT_EQ(parse_target("document").value(), DeeplinkTarget::Document);
    EXPECT_EQ(parse_target("Run").value(), DeeplinkTarget::Run);
    EXPECT_EQ(parse_target("Canvass").error().message(), "Unknown target: Canvass");
}

TEST(DeeplinkRoute, RoutingMessages) {
    const DeeplinkRouter router(manager());
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"tavvel://open/doc?url=https://e.com/a.md",
         "Unsupported deep link action 'Open': only tavvel://import is handled"},
        {"tavvel://document/run",
         "Unsupported deep link action 'Create': only tavvel://import is handled"},
        {"tavvel://workflow?url=https://e.com/a.md",
         "Unsupported deep link action 'Workflow': only tavvel://import is handled"},
        {"tavvel://open/banana",
         "Unsupported deep link action 'Open': only tavvel://import is handled"},
        {"tavvel://import", "Missing required parameter: url"},
        {"tavvel://import?URL=https://e.com/a.md", "Missing required parameter: url"},
        {"tavvel://import?url=a&url=b", "Import URL is not valid"},
        {"tavvel://import?url=http%3A%2F%2Fe.com%2Fa.md", "Import URLs must use https"},
        {"tavvel://import?url=https%3A%2F%2Fme%40e.com%2Fa.md",
         "Import URLs must not carry a user name"},
        {"tavvel://import?url=https%3A%2F%2Fme%3Asecret%40e.com%2Fa.md",
         "Import URLs must not carry a user name"},
        {"tavvel://import?url=https%3A%2F%2F%3Asecret%40e.com%2Fa.md",
         "Import URLs must not carry a user name"},
        {"tavvel://export?url=https://e.com/a.md", "Unknown action: export"},
    };
    for (const auto& [link, message] : refused) {
        SCOPED_TRACE(link);
        auto r = router.route(link);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
    auto ok = router.route("tavvel://import?url=https%3A%2F%2Fe.com%2Fa.md&workflow=w1");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->url, "https://e.com/a.md");
    EXPECT_EQ(ok->workflow, "w1");
    EXPECT_EQ(router.route("tavvel://import?url=https://e.com/b.md")->workflow, std::nullopt);
}

TEST(DeeplinkDescribe, LeavesOutQueryAndFragment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a url", "(unparseable deep link)"},
        {"", "(unparseable deep link)"},
        {"tavvel://import/doc?url=https://e.com/secret?token=1#frag", "tavvel://import/doc"},
        {"tavvel://import?url=http://e.com/x", "tavvel://import"},
        {"TAVVEL://Import/Doc", "tavvel://Import/Doc"},
        {"tavvel:import?url=x", "tavvel://import"},
        {"https://Example.COM:8443/a/../b?q#f", "https://example.com/b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(describe_link(text), expected) << text;
}

TEST(DeeplinkQueue, LimitDuplicatesAndOrder) {
    (void)drain_urls();
    for (int i = 0; i < 17; ++i) push_url("tavvel://import?url=" + std::to_string(i));
    push_url("tavvel://import?url=0");
    auto drained = drain_urls();
    ASSERT_EQ(drained.size(), kMaxQueuedLinks);
    for (std::size_t i = 0; i < drained.size(); ++i)
        EXPECT_EQ(drained[i], "tavvel://import?url=" + std::to_string(i));
    EXPECT_TRUE(drain_urls().empty());

    push_url("tavvel://a");
    push_url("tavvel://a");
    push_url("tavvel://A");
    EXPECT_EQ(drain_urls(), (std::vector<std::string>{"tavvel://a", "tavvel://A"}));
    // After a drain the same text is new again.
    push_url("tavvel://a");
    EXPECT_EQ(drain_urls(), std::vector<std::string>{"tavvel://a"});
}

TEST(DeeplinkSecurity, RequestIdsAreImpAndThirtyTwoHexDigits) {
    std::set<std::string> seen;
    const std::regex form("imp_[0-9a-f]{32}");
    for (int i = 0; i < 50; ++i) {
        const std::string id = new_request_id();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // The version nibble of a random UUID.
        EXPECT_EQ(id[4 + 12], '4') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(DeeplinkSecurity, AFloodIsRefusedAndTheWaitingRequestsStay) {
    auto security = manager();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kMaxPendingImports; ++i) {
        auto id = security->register_pending_import("https://e.com/" + std::to_string(i) + ".md");
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    log::Capture capture;
    auto refused = security->register_pending_import("https://e.com/extra.md");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Too many deep-link imports"), std::string::npos);
    EXPECT_TRUE(capture.contains("newest request is refused"));
    EXPECT_EQ(security->pending_count(), kMaxPendingImports);
    // Every waiting request can still be answered; an answered one makes room again.
    EXPECT_EQ(security->take_confirmed_import(ids[0], true), "https://e.com/0.md");
    EXPECT_TRUE(security->register_pending_import("https://e.com/extra.md"));
    EXPECT_EQ(security->take_confirmed_import(ids[31], true), "https://e.com/31.md");
}

TEST(DeeplinkSecurity, AnIdIsAnsweredOnce) {
    auto security = manager();
    const std::string url = "https://E.com/a%20b.md?x=1#f";
    auto id = security->register_pending_import(url);
    ASSERT_TRUE(id);
    // The address as received, not a normalised form.
    auto again = security->register_pending_import(url);
    ASSERT_TRUE(again);
    EXPECT_NE(*id, *again);
    EXPECT_EQ(security->take_confirmed_import(*id, true), url);
    EXPECT_EQ(security->take_confirmed_import(*id, true), std::nullopt);
    EXPECT_EQ(security->take_confirmed_import(*again, false), std::nullopt);
    EXPECT_EQ(security->take_confirmed_import(*again, true), std::nullopt);
    EXPECT_EQ(security->take_confirmed_import("imp_unknown", true), std::nullopt);
    EXPECT_EQ(security->pending_count(), 0u);
}

TEST(DeeplinkSecurity, ConcurrentAnswersToOneRequestDownloadItOnce) {
    auto security = manager();
    for (int round = 0; round < 20; ++round) {
        auto id = security->register_pending_import("https://e.com/a.md");
        ASSERT_TRUE(id);
        std::latch start(4);
        std::atomic<int> got{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (security->take_confirmed_import(*id, true)) ++got;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(got.load(), 1);
    }
    EXPECT_EQ(security->pending_count(), 0u);
}

TEST(DeeplinkDisplay, HostPortPathAndQueryCut) {
    const std::string p100 = "/" + std::string(99, 'a');
    const std::string p80 = p100.substr(0, 80);
    const std::string multi = "/" + std::string(79, 'b') + "\u00e9\u00e9";  // 81 characters
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://files.example.com/files/a.docx", "files.example.com/files/a.docx"},
        {"https://h.example:8443/path", "h.example:8443/path"},
        {"https://h.example:443/path", "h.example/path"},
        {"https://H.Example/p?q=1#frag", "h.example/p?q=1"},
        {"https://h.example/p?", "h.example/p?"},
        {"https://h.example", "h.example/"},
        {"https://[::1]:8443/x", "[::1]:8443/x"},
        {"https://h.example" + p100, "h.example" + p80 + "\u2026"},
        {"https://h.example" + p80, "h.example" + p80},
        // Non-ASCII is shown percent-encoded, so each byte counts three characters.
        {"https://h.example" + multi, "h.example/" + std::string(79, 'b') + "\u2026"},
        {"not a url at all", "not a url at all"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(display_url(url), expected) << url;
}

struct TrustCase {
    std::string text;
    bool parses;
    std::size_t workflows = 0;
    std::size_t sources = 0;
    TrustLevel level = TrustLevel::AlwaysAsk;
};

TEST(DeeplinkSecurity, TrustFileShapes) {
    const std::vector<TrustCase> cases = {
        {"---\n", true},
        {"{}\n", true},
        {"", false},
        {"# only a comment\n", false},
        {"default_trust: trusted_source\n", true, 0, 0, TrustLevel::TrustedSource},
        {"default_trust: trusted_workflow\nextra: 1\n", true, 0, 0, TrustLevel::TrustedWorkflow},
        {"default_trust: sometimes\n", false},
        {"default_trust: 3\n", false},
        {"default_trust: always_ask\ndefault_trust: always_ask\n", false},
        {"trusted_workflows:\n  - id: w\n    added: 2025-01-31T12:00:00Z\n    note: kept out\n",
         true, 1},
        {"trusted_workflows:\n  - id: w\n", false},
        {"trusted_workflows:\n  - id: w\n    added: yesterday\n", false},
        {"trusted_workflows:\n  - id: 12\n    added: 2025-01-31T12:00:00Z\n", false},
        {"trusted_workflows: w\n", false},
        {"trusted_sources:\n  - domain: e.com\n    workflows: [a, b]\n    added: "
         "2025-01-31T12:00:00+02:00\n",
         true, 0, 1},
        {"trusted_sources:\n  - domain: e.com\n    added: 2025-01-31T12:00:00Z\n", false},
        {"- a\n- b\n", false},
        {"just text\n", false},
        {"a: 1\n---\nb: 2\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_security_config(c.text);
        ASSERT_EQ(bool(r), c.parses) << (r ? "" : r.error().message());
        if (!r) continue;
        EXPECT_EQ(r->trusted_workflows.size(), c.workflows);
        EXPECT_EQ(r->trusted_sources.size(), c.sources);
        EXPECT_EQ(r->default_trust, c.level);
    }
    auto offset = parse_security_config(
        "trusted_sources:\n  - domain: e.com\n    workflows: []\n    added: "
        "2025-01-31T12:00:00+02:00\n");
    ASSERT_TRUE(offset);
    EXPECT_EQ(
        offset->trusted_sources[0].added.time_since_epoch(),
        std::chrono::system_clock::time_point(std::chrono::seconds(1738317600)).time_since_epoch());
}

TEST(DeeplinkSecurity, ABrokenTrustFileIsLoggedAndTheDefaultsServe) {
    TempDir dir{"tavvel-deeplink-trust"};
    auto path = security_file_path(dir.path());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "tavvel/deeplink-security.yaml");
    EXPECT_FALSE(security_file_path("").has_value());
    EXPECT_EQ(security_file_path("").error().message(), "Could not determine config directory");

    {  // missing: the defaults, nothing logged
        log::Capture capture;
        auto m = SecurityManager::load(*path);
        EXPECT_EQ(m->config().default_trust, TrustLevel::AlwaysAsk);
        EXPECT_FALSE(capture.contains("security config"));
    }
    for (const std::string text : {"", "default_trust: [\n", "default_trust: nope\n"}) {
        write_file(*path, text);
        log::Capture capture;
        auto m = SecurityManager::load(*path);
        EXPECT_EQ(m->config().default_trust, TrustLevel::AlwaysAsk);
        EXPECT_TRUE(capture.contains("Failed to parse security config")) << text;
    }
    // A trusted source never lets an import skip the user: it still waits for an answer.
    write_file(*path,
               "default_trust: trusted_source\ntrusted_sources:\n  - domain: e.com\n    "
               "workflows: [w]\n    added: 2025-01-31T12:00:00Z\n");
    auto trusting = SecurityManager::load(*path);
    EXPECT_EQ(trusting->config().default_trust, TrustLevel::TrustedSource);
    ASSERT_TRUE(trusting->register_pending_import("https://e.com/a.md"));
    EXPECT_EQ(trusting->pending_count(), 1u);
}

TEST(DeeplinkSecurity, ATrustFileThatIsNoRegularFileIsNotRead) {
    TempDir dir{"tavvel-deeplink-fifo"};
    auto path = *security_file_path(dir.path());
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    log::Capture capture;
    auto m = SecurityManager::load(path);  // must not block on the pipe
    EXPECT_EQ(m->config().default_trust, TrustLevel::AlwaysAsk);
    EXPECT_TRUE(capture.contains("Failed to read security config"));
}

}  // namespace
