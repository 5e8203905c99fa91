// URL splitting and percent-decoding as the shell's rules use them.

#include <gtest/gtest.h>

#include "shell/url.hpp"

using namespace tavvel_lib::shell;

namespace {

struct ParseCase {
    std::string text;
    bool ok;
    std::string scheme;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(Url, Parse) {
    // Scheme and host are lowercased, while path and query keep their escapes. User, password and
    // port are not part of the host, and an IPv6 host keeps its brackets. A port above 65535 or
    // with a letter in it refuses the whole text, as does a scheme that is missing or starts with
    // a digit.
    const ParseCase cases[] = {
        {"https://Example.COM/a/b?x=1#f", true, "https", "example.com", "/a/b", "x=1", "f"},
        {"Tavvel://import?url=x", true, "tavvel", "import", "", "url=x", std::nullopt},
        {"tavvel-app://localhost/index.html", true, "tavvel-app", "localhost", "/index.html",
         std::nullopt, std::nullopt},
        {"file:///tmp/a%20b.md", true, "file", "", "/tmp/a%20b.md", std::nullopt, std::nullopt},
        {"file://localhost/tmp/x", true, "file", "localhost", "/tmp/x", std::nullopt, std::nullopt},
        {"data:text/html,<p>x</p>", true, "data", std::nullopt, "text/html,<p>x</p>", std::nullopt,
         std::nullopt},
        {"about:blank", true, "about", std::nullopt, "blank", std::nullopt, std::nullopt},
        {"http://user:pw@host:8080/p", true, "http", "host", "/p", std::nullopt, std::nullopt},
        {"http://[::1]:80/", true, "http", "[::1]", "/", std::nullopt, std::nullopt},
        {"http://host:99999/", false, "", std::nullopt, "", std::nullopt, std::nullopt},
        {"http://host:8a/", false, "", std::nullopt, "", std::nullopt, std::nullopt},
        {"/no/scheme", false, "", std::nullopt, "", std::nullopt, std::nullopt},
        {"1http://x", false, "", std::nullopt, "", std::nullopt, std::nullopt},
        {"", false, "", std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = Url::parse(c.text);
        ASSERT_EQ(u.has_value(), c.ok);
        // A text that was rightly refused has no parts to compare.
        if (!u) continue;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->fragment, c.fragment);
    }
    // The port is a number of its own, apart from the host.
    EXPECT_EQ(Url::parse("http://h:8080/")->port, 8080);
}

TEST(Url, PercentDecode) {
    // Only a percent sign with two hex digits, in either case, is decoded; anything else is copied
    // unchanged. Decoding works on bytes, so the three escapes of the euro sign give its three
    // UTF-8 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"}, {"%2D", "-"},   {"%2d", "-"},     {"%", "%"},
        {"%2", "%2"},     {"%zz", "%zz"}, {"100%", "100%"}, {"%E2%82%AC", "\xE2\x82\xAC"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Url, FileUrlToPath) {
    // Only the file scheme with an empty host or localhost names a local path, which is then
    // decoded. LOCALHOST passes because host names ignore case, and a file on another server gives
    // no path.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"file:///tmp/a%20b.md", "/tmp/a b.md"},   {"file://localhost/tmp/a%20b.md", "/tmp/a b.md"},
        {"file://LOCALHOST/tmp/x", "/tmp/x"},      {"file://server/share/x", std::nullopt},
        {"https://localhost/tmp/x", std::nullopt},
    };
    // The result is used without a check, so each text in the table must be one that parses.
    for (const auto& [text, path] : cases)
        EXPECT_EQ(file_url_to_path(*Url::parse(text)), path) << text;
}

}  // namespace
