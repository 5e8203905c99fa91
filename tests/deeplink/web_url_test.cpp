// The URL parser against node's URL, the WHATWG parser browsers share: every case is parsed by
// both and each part compared, so a difference in the rules shows as a failing case.

#include <gtest/gtest.h>

#include "deeplink/web_url.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::deeplink;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kCases = {
    // links of our own scheme: the host is opaque and keeps its case
    "tavvel://import?url=https%3A%2F%2Fe.com%2Fa.md",
    "TAVVEL://Import/Doc?url=x&url=y#frag",
    "tavvel:import?url=x",
    "tavvel:/import",
    "tavvel:///doc",
    "tavvel://import/",
    "tavvel://open//doc",
    "tavvel://im port",
    "tavvel://i%20mport/x",
    "tavvel://import?url=a b<c>\"d'",
    "tavvel://user:pw@import/x",
    "tavvel://import:8080/x",
    "tavvel://import:99999/x",
    "tavvel://[::1]/x",
    "tavvel://[::1/x",
    "  \ttavvel://import?url=x \n",
    "tav\nvel://imp\tort",
    "tavvel://import/a/../b/./c",
    "tavvel://import/\xC3\xA9?q=\xC3\xA9#\xC3\xA9",
    "tavvel://import?a=%zz&b=%E2%9C%93&c=%FF",
    "1tavvel://x",
    "tavvel",
    "",
    // https addresses: domains lower-cased, paths normalised, default ports dropped
    "https://Files.Example.COM/a%20b.docx",
    "https://e.com:443/a",
    "https://e.com:8443/a?b=c#d",
    "https://e.com:/a",
    "https://e.com:65536/a",
    "https://e.com:12a/a",
    "https:e.com/a",
    "https:///e.com/a",
    "https:\\\\e.com\\a\\b",
    "https://e.com/a/./b/../c/%2e/%2E%2e/d",
    "https://e.com/a/..",
    "https://e.com/a b/`{}^|?x y'`#f g`",
    "https://me@e.com/",
    "https://me:secret@e.com/",
    "https://:secret@e.com/",
    "https://a@b@e.com/",
    "https://@e.com/",
    "https://e.com@/",
    "https://",
    "https://e.com?",
    "https://e.com#",
    "https://0x7f.1/",
    "https://127.1/",
    "https://2130706433/",
    "https://010.0.0.5/",
    "https://10.0.0.256/",
    "https://1.2.3.4.5/",
    "https://1.2.3.4./",
    "https://[::ffff:127.0.0.1]/",
    "https://[2001:DB8:0:0:0:0:0:1]:8443/",
    "https://[0:0:0:0:0:0:0:0]/",
    "https://[1:0:0:2:0:0:0:3]/",
    "https://[::1::2]/",
    "https://[64:ff9b::10.0.0.1]/",
    "https://e%41.com/",
    "https://e%2Fcom/",
    "https://e com/",
    "https://e<.com/",
    "https://B\xC3\xBC"
    "cher.example/",
    "https://xn--bcher-kva.example/",
    "https://\xEF\xBC\xA5.com/",
    "https://e.com/\xC3\xA9",
    "https://e.com/?q=\xC3\xA9&r=a+b",
    "http://e.com:80/",
    "ftp://e.com:21/x",
    "file:///tmp/a%20b.md",
    "file://localhost/tmp/x",
    "mailto:someone@example.com",
    "data:text/plain,hello",
};

TEST(WebUrl, AgreesWithNodesUrl) {
    tavvel_test::TempDir tmp("tavvel-url-peer");
    tavvel_test::write_file(tmp / "in.json", Json(kCases).dump());
    const auto run = tavvel_test::run_process(
        "/usr/bin/env",
        {"node", (fs::path(TAVVEL_SOURCE_DIR) / "tests/support/url_peer.js").string(),
         (tmp / "in.json").string(), (tmp / "out.json").string()});
    if (run.exit_code == 127) GTEST_SKIP() << "node is not installed";
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto peer = util::json::parse_strict(tavvel_test::read_file(tmp / "out.json"));
    ASSERT_TRUE(peer) << run.err;
    ASSERT_EQ(peer->size(), kCases.size());
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << kCases[i]);
        const Json& want = (*peer)[i];
        auto got = parse_web_url(kCases[i]);
        if (want.is_null()) {
            EXPECT_FALSE(got) << "parsed as " << got->href();
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->href(), want["href"].get<std::string>());
        EXPECT_EQ(got->scheme + ":", want["protocol"].get<std::string>());
        EXPECT_EQ(got->username, want["username"].get<std::string>());
        EXPECT_EQ(got->password, want["password"].get<std::string>());
        EXPECT_EQ(got->host.value_or(""), want["hostname"].get<std::string>());
        EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want["port"].get<std::string>());
        EXPECT_EQ(got->path, want["pathname"].get<std::string>());
        const std::string search = got->query && !got->query->empty() ? "?" + *got->query : "";
        EXPECT_EQ(search, want["search"].get<std::string>());
        const std::string hash =
            got->fragment && !got->fragment->empty() ? "#" + *got->fragment : "";
        EXPECT_EQ(hash, want["hash"].get<std::string>());
        std::vector<std::pair<std::string, std::string>> params;
        for (const auto& p : want["params"]) params.emplace_back(p[0], p[1]);
        EXPECT_EQ(parse_form_query(got->query.value_or("")), params);
    }
}

}  // namespace
