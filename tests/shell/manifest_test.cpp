// The compiled configuration: window entry, policy text, version and identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"

using namespace tavvel_lib::shell;

namespace {

TEST(Manifest, MainWindowEntry) {
    auto m = build_manifest();
    auto w = find_main_window(m);
    // Fatal, since the lines below read through the result.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->page, "index.html");
    EXPECT_EQ(w->title, "Tavvel - AI Document Workbench");
    EXPECT_EQ(w->width, 1400);
    EXPECT_EQ(w->height, 900);
    EXPECT_EQ(w->min_width, 800);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_FALSE(w->created_by_shell);
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
    EXPECT_FALSE(w->fullscreen || w->maximized || w->zoom_hotkeys || w->private_browsing);
}

TEST(Manifest, FirstMainEntryWinsAndNoneIsAnError) {
    // A default manifest has no windows, which gives the error case.
    AppManifest m;
    EXPECT_FALSE(find_main_window(m));
    EXPECT_EQ(find_main_window(m).error().message(),
              "The application configuration has no `main` window.");
    WindowEntry other{.label = "other", .title = "x"};
    WindowEntry first{.label = "main", .title = "first"};
    WindowEntry second{.label = "main", .title = "second"};
    // The entry labelled other is passed over although it comes first, and of the two entries
    // labelled main the earlier one is taken.
    m.windows = {other, first, second};
    EXPECT_EQ(find_main_window(m)->title, "first");
}

TEST(Manifest, IdentityAndServices) {
    auto m = build_manifest();
    EXPECT_EQ(m.product_name, "tavvel");
    EXPECT_EQ(m.version, "1.6.1");
    EXPECT_EQ(m.version_parts.major, 1);
    EXPECT_EQ(m.version_parts.minor, 6);
    EXPECT_EQ(m.version_parts.patch, 1);
    EXPECT_EQ(m.identifier, "com.tavvel.app");
    EXPECT_EQ(m.package_name, "tavvel-app");
    EXPECT_EQ(m.deep_link_schemes, std::vector<std::string>{"tavvel"});
    EXPECT_FALSE(m.asset_protocol);
    ASSERT_EQ(m.updater.endpoints.size(), 3u);
    EXPECT_EQ(m.updater.endpoints[0],
              "https://api.tavvel.com/updates/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(m.updater.endpoints[1], "https://tavvel.com/latest.json");
    EXPECT_EQ(m.updater.endpoints[2], "https://cdn.tavvel.com/latest.json");
}

// The parts of the manifest that other parts depend on agree with each other.
TEST(Manifest, PartsAgreeWithEachOther) {
    const auto m = build_manifest();
    // The version is held both as text and as numbers. Parsing the text must give the stored
    // numbers, so a release that changes only one of them fails here.
    auto parts = parse_version(m.version);
    ASSERT_TRUE(parts) << m.version;
    EXPECT_EQ(parts->major, m.version_parts.major);
    EXPECT_EQ(parts->minor, m.version_parts.minor);
    EXPECT_EQ(parts->patch, m.version_parts.patch);

    // The window loads the page that the private origin serves at its root.
    auto w = find_main_window(m);
    ASSERT_TRUE(w);
    // The page name has no leading slash but the key has one: "/" becomes /index.html, which must
    // equal "/" plus index.html.
    EXPECT_EQ(request_key("/"), "/" + w->page);
    EXPECT_LE(w->min_width, w->width);
    EXPECT_LE(w->min_height, w->height);

    // The page may reach every origin the updater asks.
    const CspDirective* connect = nullptr;
    // The pointer refers into the manifest, which therefore has to stay in scope until the
    // endpoints have been checked.
    for (const auto& d : m.csp)
        if (d.name == "connect-src") connect = &d;
    ASSERT_NE(connect, nullptr);
    for (const auto& endpoint : m.updater.endpoints) {
        const auto end = endpoint.find('/', std::string("https://").size());
        const std::string origin = endpoint.substr(0, end);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << endpoint;
        // Sources are compared as whole strings, so the policy must list each origin without a
        // path or trailing slash.
        EXPECT_NE(std::find(connect->sources.begin(), connect->sources.end(), origin),
                  connect->sources.end())
            << endpoint;
    }
}

TEST(Manifest, PolicyTextHasTenDirectivesInOrder) {
    // Rendered without extra hashes, so script-src holds only what is configured. Directives are
    // joined by a semicolon and a blank, with nothing after the last one.
    EXPECT_EQ(render_csp(build_manifest().csp),
              "default-src 'self'; "
              "connect-src 'self' https://api.tavvel.com https://tavvel.com https://cdn.tavvel.com "
              "https://auth.tavvel.com wss://auth.tavvel.com ipc: http://ipc.localhost; "
              "img-src 'self' data: blob: asset: http://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; "
              "font-src 'self' data:; "
              "object-src 'none'; "
              "base-uri 'self'; "
              "frame-src 'none'; "
              "form-action 'self' https://api.tavvel.com");
}

TEST(Manifest, PolicySourcesGoAfterTheConfiguredOnes) {
    // The second argument of render_csp goes to script-src and the third to style-src, each after
    // the configured sources. Repeated hashes are kept, and a directive without sources is written
    // as its bare name with no blank after it.
    std::vector<CspDirective> p = {
        {"script-src", {"'self'"}}, {"style-src", {"'self'"}}, {"img-src", {}}};
    EXPECT_EQ(render_csp(p, {"'sha256-a'", "'sha256-a'"}, {"'sha256-s'"}),
              "script-src 'self' 'sha256-a' 'sha256-a'; style-src 'self' 'sha256-s'; img-src");
}

TEST(Manifest, VersionParsing) {
    // Exactly three numeric parts are needed. Too few, too many, an empty part as in 1..1, or
    // letters in any part make the text invalid.
    const std::pair<std::string, bool> cases[] = {
        {"1.6.1", true},  {"0.0.0", true}, {"10.20.30", true}, {"1.6", false},   {"1.6.1.2", false},
        {"a.b.c", false}, {"1..1", false}, {"", false},        {"1.6.x", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_version(text).has_value(), ok) << text;
}

}  // namespace
