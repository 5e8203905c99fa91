// The import download: the address rules, file names and extensions, and downloads from a
// loopback HTTPS server with a test CA (loopback let through by the tests' own option):
// redirects, refused addresses, the size cap, the deadline, the private folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>

#include "deeplink/import_fetch.hpp"
#include "support/mock_hub.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;
using namespace tavvel_lib::deeplink;
using tavvel_test::MockHub;
using tavvel_test::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(ImportAddress, RefusedBlocks) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.0.0.0", true},
        {"0.255.255.255", true},
        {"10.0.0.5", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"169.254.1.1", true},
        {"169.255.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"191.255.255.255", false},
        {"192.0.0.0", true},
        {"192.0.0.170", true},
        {"192.0.0.255", true},
        {"192.0.1.0", false},
        {"192.0.2.1", true},
        {"192.0.3.0", false},
        {"192.168.1.1", true},
        {"192.169.0.0", false},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.51.100.7", true},
        {"203.0.113.9", true},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"::", true},
        {"::1", true},
        {"::2", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},
        {"feff:ffff::1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"ff02::1", true},
        {"2001:db8::1", true},
        {"2001:db9::1", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::10.0.0.1", true},
        {"::8.8.8.8", false},
        {"::ffff:0:127.0.0.1", true},
        {"::ffff:0:8.8.8.8", true},
        {"::1:0:8.8.8.8", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::c000:1", true},
        {"64:ff9b::6440:1", true},
        {"64:ff9b::e000:1", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::808:808", true},
        {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
        {"64:ff9b:2::808:808", false},
        {"100::", true},
        {"100::1", true},
        {"100::ffff:ffff:ffff:ffff", true},
        {"100:0:0:1::1", false},
        {"2002:c0a8:101::1", true},
        {"2002:808:808::1", false},
        {"2606:4700::1111", false},
    };
    for (const auto& [text, refused] : cases) {
        auto ip = IpAddress::parse(text);
        // A text that does not parse ends the test here, since the next line dereferences the
        // result.
        ASSERT_TRUE(ip) << text;
        EXPECT_EQ(is_disallowed_ip(*ip), refused) << text;
    }
}

TEST(ImportAddress, HopChecks) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"http://e.com/a.md", "Import URLs must use https (a redirect left https)"},
        {"https://10.0.0.5/a.md", "Import blocked: the URL points to a private or local address"},
        {"https://0x7f.1/a.md", "Import blocked: the URL points to a private or local address"},
        {"https://[::ffff:127.0.0.1]/a.md",
         "Import blocked: the URL points to a private or local address"},
    };
    for (const auto& [url, message] : refused) {
        auto hop = validate_hop_url(*parse_web_url(url));
        ASSERT_FALSE(hop) << url;
        EXPECT_EQ(hop.error().message(), message);
    }
    // The host comes back in lower case, the port is kept and the fragment is dropped. Since the
    // host is a name and not a literal, passing here says nothing yet about its addresses.
    auto named = validate_hop_url(*parse_web_url("https://Files.E.com:8443/a.md#x"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->host, "files.e.com");
    EXPECT_EQ(named->port, 8443);
    EXPECT_FALSE(named->literal);
    EXPECT_EQ(named->url, "https://files.e.com:8443/a.md");
    // The brackets belong to the URL syntax only, so the host comes back without them. With no
    // port given, 443 is filled in.
    auto v6 = validate_hop_url(*parse_web_url("https://[2606:4700::1111]/a.md"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "2606:4700::1111");
    EXPECT_EQ(v6->port, 443);
    EXPECT_TRUE(v6->literal);
    // Loopback only, and only when the tests' option says so.
    EXPECT_TRUE(validate_hop_url(*parse_web_url("https://127.0.0.1/a"), true));
    // The option opens loopback alone; a private block stays refused even when it is on.
    EXPECT_FALSE(validate_hop_url(*parse_web_url("https://10.0.0.1/a"), true));
}

struct NameCase {
    std::string url;
    // Empty when the server sent no content type, which leaves only the URL to decide the
    // extension.
    std::optional<std::string> content_type;
    std::string name;  // "import-*" for a made-up stem; "" when there is no extension
};

TEST(ImportFileName, NamesAndExtensions) {
    // An allowed extension in the URL wins over the content type, as with x.docx sent as
    // application/pdf. Otherwise the type decides, so a.php sent as text/html becomes a.html.
    // Queries, trailing slashes, letter case and parameters after the semicolon do not matter. In
    // stems, separators and other unwanted characters are dropped, so an encoded
    // ../../etc/passwd.md ends up as etcpasswd.md, and a stem with nothing left, such as one made
    // only of dots, is replaced by a made-up one.
    const std::vector<NameCase> cases = {
        {"https://e.com/files/Report%20Q1.PDF", std::nullopt, "Report Q1.pdf"},
        {"https://e.com/download", "application/pdf; charset=binary", "download.pdf"},
        {"https://e.com/%E2%9C%93.pdf", std::nullopt, "import-*.pdf"},
        {"https://e.com/...", "application/pdf", "import-*.pdf"},
        {"https://e.com/a.php", "text/html", "a.html"},
        {"https://e.com/dir/notes.md/", std::nullopt, "notes.md"},
        {"https://e.com/x.docx", "application/pdf", "x.docx"},
        {"https://e.com/x.DocX?y=1.pdf", std::nullopt, "x.docx"},
        {"https://e.com/a.b.c.txt", std::nullopt, "a.b.c.txt"},
        {"https://e.com/", "TEXT/Markdown", "import-*.md"},
        {"https://e.com/x", "application/vnd.oasis.opendocument.text", "x.odt"},
        {"https://e.com/x", "application/msword", "x.doc"},
        {"https://e.com/x", "text/x-markdown", "x.md"},
        {"https://e.com/x", "application/octet-stream", ""},
        {"https://e.com/x.exe", std::nullopt, ""},
        {"https://e.com/x.", "text/plain", "x.txt"},
        {"https://e.com/..%2F..%2Fetc%2Fpasswd.md", std::nullopt, "etcpasswd.md"},
        {"https://e.com/%FF%FE.md", std::nullopt, "FFFE.md"},
        {"https://e.com/" + std::string(100, 'a') + ".md", std::nullopt,
         std::string(64, 'a') + ".md"},
        {"https://e.com/%20.%20x%20.pdf", std::nullopt, "x.pdf"},
    };
    // A made-up stem has eight random-looking hex digits, so the test can check its shape and its
    // extension but not the exact name.
    const std::regex made_up("import-[0-9a-f]{8}\\.(\\w+)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = parse_web_url(c.url);
        ASSERT_TRUE(url);
        std::optional<std::string_view> type;
        // The view points into the case itself, which lives longer than the call below.
        if (c.content_type) type = *c.content_type;
        auto ext = derive_import_extension(*url, type);
        if (c.name.empty()) {
            EXPECT_EQ(ext, std::nullopt);
            // Without an extension there is no import, so no file name is asked for.
            continue;
        }
        ASSERT_TRUE(ext);
        const std::string name = import_file_name(*url, *ext);
        if (c.name.rfind("import-*", 0) == 0) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(name, m, made_up)) << name;
            // The marker import-* is 8 characters long, so substr(8) leaves the expected extension
            // with its dot, while the capture has none.
            EXPECT_EQ("." + m[1].str(), c.name.substr(8));
        } else {
            EXPECT_EQ(name, c.name);
        }
    }
    for (const char* ext :
         {"md", "MARKDOWN", "txt", "doc", "docx", "pdf", "rtf", "html", "Htm", "odt"})
        EXPECT_TRUE(is_allowed_import_extension(ext)) << ext;
    // The empty extension is refused, and so are near misses: mdx and docm only begin like allowed
    // ones.
    for (const char* ext : {"", "exe", "mdx", "php", "docm"})
        EXPECT_FALSE(is_allowed_import_extension(ext)) << ext;
}

// Runs real downloads against a local HTTPS server, with name lookups answered by the fixture.
// Tests add routes to the hub, change options where needed, and then call fetch_import or
// error_of.
class ImportDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only named here, not created: the download has to make the folder itself, with the right
        // permissions.
        options.download_dir = dir / "imports";
        options.ca_file = hub.ca_file().string();
        options.allow_loopback = true;
        // import.test stands for a public name; the download must connect to the checked
        // address without asking the system for the name (which it cannot resolve).
        options.resolve = [this](const std::string& host, int) -> Result<std::vector<IpAddress>> {
            // Two names lead to the same server, so a redirect can change its host and still
            // arrive.
            if (host == "import.test" || host == "localhost")
                return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
            if (host == "private.test")
                return std::vector<IpAddress>{*IpAddress::parse("10.0.0.5")};
            // One good address and one private one: a single refused address must refuse the whole
            // name, whichever comes first.
            if (host == "mixed.test")
                return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1"),
                                              *IpAddress::parse("192.168.1.1")};
            // A lookup that succeeds with no address must be treated like one that failed.
            if (host == "empty.test") return std::vector<IpAddress>{};
            return fail("no such host");
        };
    }
    std::string at(const std::string& host, const std::string& path) const {
        const std::string base = hub.base_url();
        return "https://" + host + base.substr(base.rfind(':')) + path;
    }
    void file_route(const std::string& path, const std::string& body, const std::string& type) {
        // The handler runs later, when a request comes in, so it holds its own copies of the body
        // and the type.
        hub.route(path, [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, type);
        });
    }
    void redirect(const std::string& path, const std::string& location, int status = 302) {
        hub.route(path, [location, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            // An empty location leaves the header out altogether, which is how the tests build a
            // redirect that leads nowhere.
            if (!location.empty()) res.set_header("Location", location);
        });
    }
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With an error code passed in, a missing folder gives an empty range and no exception. An
        // empty result thus means that nothing was left, whether or not the download folder was
        // ever made.
        for (const auto& e : fs::directory_iterator(options.download_dir, ec))
            out.push_back(e.path());
        return out;
    }
    // Expects the download to fail and returns its message. If it succeeds, the failure is
    // recorded and the empty text returned matches none of the expected messages.
    std::string error_of(const std::string& url) {
        auto r = fetch_import(url, options);
        EXPECT_FALSE(r) << "downloaded to " << (r ? r->string() : "");
        return r ? "" : r.error().message();
    }

    TempDir dir{"tavvel-import-fetch"};
    MockHub hub;
    FetchOptions options;
};

TEST_F(ImportDownload, LandsInAPrivateFolderUnderItsOwnName) {
    // The route is written decoded while the request uses %20, so the server sees the same path.
    // The generic content type gives no extension, so .PDF from the URL decides and is turned to
    // lower case.
    file_route("/files/Report Q1.PDF", "%PDF-1.4 body", "application/octet-stream");
    auto path = fetch_import(at("import.test", "/files/Report%20Q1.PDF"), options);
    ASSERT_TRUE(path) << path.error().full_message();
    EXPECT_EQ(path->filename(), "Report Q1.pdf");
    EXPECT_EQ(path->parent_path().parent_path(), options.download_dir);
    // Each download gets its own folder, named imp_ and 12 hex digits, so files of the same name
    // cannot overwrite each other.
    EXPECT_TRUE(
        std::regex_match(path->parent_path().filename().string(), std::regex("imp_[0-9a-f]{12}")));
    EXPECT_EQ(tavvel_test::read_file(*path), "%PDF-1.4 body");
    struct stat st {};
    ASSERT_EQ(::stat(options.download_dir.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: only the owner may enter the
    // folder, and the same must hold for the one inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto seen = hub.seen();
    // A single request does the whole job; nothing is asked of the server beforehand.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_agent, "TavvelEditor/1.6.1");
    // Two downloads of the same file use two folders.
    auto second = fetch_import(at("import.test", "/files/Report%20Q1.PDF"), options);
    ASSERT_TRUE(second);
    EXPECT_NE(second->parent_path(), path->parent_path());
}

TEST_F(ImportDownload, ProxyVariablesOfTheEnvironmentAreIgnored) {
    file_route("/a.md", "# a", "text/markdown");
    // A proxy that is not there: a download through it would fail.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("all_proxy", "http://127.0.0.1:9", 1);
    // The result is checked only after the variables are unset. A failing ASSERT returns from the
    // test at once and would leave the proxy set for the tests that follow.
    auto path = fetch_import(at("import.test", "/a.md"), options);
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("all_proxy");
    ASSERT_TRUE(path) << path.error().full_message();
    EXPECT_EQ(tavvel_test::read_file(*path), "# a");
}

TEST_F(ImportDownload, RedirectsWithinTheRules) {
    file_route("/final.md", "# final", "text/markdown");
    // Five redirects, relative and absolute, across names: followed.
    redirect("/r5", "/r4", 301);
    redirect("/r4", at("localhost", "/r3"), 303);
    // Without a leading slash the target is relative to the current path, so r2 seen from /r3
    // means /r2.
    redirect("/r3", "r2", 307);
    redirect("/r2", at("import.test", "/r1"), 308);
    redirect("/r1", "/final.md", 300);
    auto path = fetch_import(at("import.test", "/r5"), options);
    ASSERT_TRUE(path) << path.error().full_message();
    // The name comes from the last URL of the chain, not from the one first asked for.
    EXPECT_EQ(path->filename(), "final.md");
    // Five redirects and the final file make six requests.
    EXPECT_EQ(hub.seen().size(), 6u);
    // Six are too many.
    redirect("/r6", "/r5");
    EXPECT_EQ(error_of(at("import.test", "/r6")), "Too many redirects");
}

TEST_F(ImportDownload, EachHopIsCheckedAgain) {
    // Loopback is allowed in this fixture, so only the missing https can be the reason for this
    // refusal.
    redirect("/to-http", "http://127.0.0.1/x.md");
    redirect("/to-ftp", "ftp://e.com/x.md");
    redirect("/to-private", "https://10.0.0.5/x.md");
    // The URL itself looks harmless and passes the check on literals. It is refused only once the
    // name has been resolved, so both checks have to run for each hop.
    redirect("/to-private-name", at("private.test", "/x.md"));
    redirect("/to-mixed", at("mixed.test", "/x.md"));
    redirect("/no-location", "", 302);
    // A 304 counts as a redirect by its status and has no target, so it ends with the same message
    // as a 302 without one.
    redirect("/not-modified", "", 304);
    hub.route("/bad-location", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // Raw bytes outside ASCII are not accepted in a Location, so this header is treated as if
        // it were missing.
        res.set_header("Location", "/caf\xC3\xA9");
    });
    hub.route("/missing",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    hub.route("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
    // Neither the path nor the content type gives an allowed extension, so the import is refused
    // although the server answers with success.
    file_route("/blob", "x", "application/octet-stream");
    // The last entries show that the first URL obeys the same rules as a redirect target: it must
    // parse, use https and not resolve to a private address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {at("import.test", "/to-http"), "Import URLs must use https (a redirect left https)"},
        {at("import.test", "/to-ftp"), "Import URLs must use https (a redirect left https)"},
        {at("import.test", "/to-private"),
         "Import blocked: the URL points to a private or local address"},
        {at("import.test", "/to-private-name"),
         "Import blocked: private.test resolves to a private or local address"},
        {at("import.test", "/to-mixed"),
         "Import blocked: mixed.test resolves to a private or local address"},
        {at("import.test", "/no-location"), "Redirect without a Location header"},
        {at("import.test", "/not-modified"), "Redirect without a Location header"},
        {at("import.test", "/bad-location"), "Redirect without a Location header"},
        {at("import.test", "/missing"), "Download failed: HTTP 404 Not Found"},
        {at("import.test", "/teapot"), "Download failed: HTTP 418 I'm a teapot"},
        {at("import.test", "/blob"), "This file type can't be imported"},
        {at("nowhere.test", "/x.md"), "Could not resolve host nowhere.test"},
        {at("empty.test", "/x.md"), "Could not resolve host empty.test"},
        {"https://private.test/x.md",
         "Import blocked: private.test resolves to a private or local address"},
        {"not a url", "Invalid import URL"},
        {"https://", "Invalid import URL"},
        {"http://e.com/x.md", "Import URLs must use https (a redirect left https)"},
    };
    for (const auto& [url, message] : cases) EXPECT_EQ(error_of(url), message) << url;
    // Nothing of a refused download is left.
    EXPECT_TRUE(folders().empty());
}

TEST_F(ImportDownload, TheSystemResolverIsAskedWithinABound) {
    file_route("/a.md", "# a", "text/markdown");
    // With no resolver given, the download falls back to the system's lookup.
    options.resolve = nullptr;
    // The lookup has to respect this limit too, so a slow name server cannot hold the test for
    // long.
    options.connect_timeout = std::chrono::seconds(3);
    auto path = fetch_import(at("localhost", "/a.md"), options);
    ASSERT_TRUE(path) << path.error().full_message();
    EXPECT_EQ(tavvel_test::read_file(*path), "# a");
    // Whether the lookup fails or runs out of its bound, the message is the same.
    EXPECT_EQ(error_of("https://nowhere.invalid/a.md"), "Could not resolve host nowhere.invalid");
}

TEST_F(ImportDownload, LoopbackIsRefusedWithoutTheTestsOption) {
    file_route("/a.md", "# a", "text/markdown");
    options.allow_loopback = false;
    // The two messages tell the cases apart: a name is refused for what it resolves to, a literal
    // address for what the URL says.
    EXPECT_EQ(error_of(at("import.test", "/a.md")),
              "Import blocked: import.test resolves to a private or local address");
    EXPECT_EQ(error_of(hub.base_url() + "/a.md"),
              "Import blocked: the URL points to a private or local address");
    // Both refusals come before any request is sent, so the server has seen nothing.
    EXPECT_TRUE(hub.seen().empty());
}

TEST_F(ImportDownload, TheSizeCap) {
    // Makes a handler that announces one length and sends another, in pieces of at most 64 KiB.
    // Both uses below pass equal numbers, so the announced length is true.
    auto provide = [](std::size_t declared, std::size_t sent) {
        return [declared, sent](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                declared, "application/pdf",
                [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    static const std::string zeros(1 << 16, '\0');
                    // Returning false ends the response. The check also has to come before the
                    // subtraction below, which would wrap around in unsigned arithmetic once
                    // offset is past sent.
                    if (offset >= sent) return false;
                    const std::size_t n = std::min({length, zeros.size(), sent - offset});
                    return sink.write(zeros.data(), n);
                });
        };
    };
    hub.route("/exact.pdf", provide(kMaxImportBytes, kMaxImportBytes));
    // One byte over the limit is refused while the exact limit above is accepted, so the cap is
    // inclusive.
    hub.route("/over.pdf", provide(kMaxImportBytes + 1, kMaxImportBytes + 1));
    // A chunked response announces no length, so the cap can only take hold by counting the bytes
    // as they arrive.
    hub.route("/stream.pdf", [](const httplib::Request&, httplib::Response& res) {
        // The provider is called again and again for one response, so the count lives outside it.
        // Each request creates its own.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/pdf",
                                         [sent](std::size_t, httplib::DataSink& sink) {
                                             static const std::string zeros(1 << 20, '\0');
                                             // Bounded, in case the client kept reading.
                                             if (*sent > kMaxImportBytes + (8u << 20)) {
                                                 sink.done();
                                                 return true;
                                             }
                                             *sent += zeros.size();
                                             return sink.write(zeros.data(), zeros.size());
                                         });
    });
    auto exact = fetch_import(at("import.test", "/exact.pdf"), options);
    ASSERT_TRUE(exact) << exact.error().full_message();
    EXPECT_EQ(fs::file_size(*exact), kMaxImportBytes);
    // Removes the accepted file's folder, so that the check at the end sees only what the refused
    // downloads might leave.
    fs::remove_all(exact->parent_path());

    EXPECT_EQ(error_of(at("import.test", "/over.pdf")), "File exceeds the 50 MB import limit");
    EXPECT_EQ(error_of(at("import.test", "/stream.pdf")), "File exceeds the 50 MB import limit");
    // The growing file's folder went with it.
    EXPECT_TRUE(folders().empty());
}

TEST_F(ImportDownload, TheDeadlineEndsAStalledDownload) {
    std::promise<void> release;
    // A shared future can be copied, which the handler and the provider inside it need, and each
    // copy sees the same release.
    std::shared_future<void> released = release.get_future().share();
    hub.route("/slow.pdf", [released](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/pdf",
                                         [released](std::size_t offset, httplib::DataSink& sink) {
                                             // The first piece gets through, so the download has
                                             // begun and has data before the silence starts. A
                                             // limit on connecting alone would not end it.
                                             if (offset == 0) return sink.write("%PDF", 4);
                                             // Stalls until the test lets go (bounded, so a broken
                                             // test cannot hang).
                                             (void)released.wait_for(std::chrono::seconds(30));
                                             sink.done();
                                             return true;
                                         });
    });
    // Far shorter than the 30 seconds the server may stall, so the deadline must be what ends the
    // download.
    options.deadline = std::chrono::milliseconds(300);
    const std::string message = error_of(at("import.test", "/slow.pdf"));
    // Released before the results are checked, so the server's thread can finish and the hub is
    // not held up when the fixture is torn down.
    release.set_value();
    EXPECT_EQ(message, "Download timed out");
    // The four bytes already received must not stay behind as a partial file.
    EXPECT_TRUE(folders().empty());
}

TEST_F(ImportDownload, APlantedDownloadFolderIsRefused) {
    file_route("/a.md", "# a", "text/markdown");
    fs::create_directories(dir / "elsewhere");
    // The download folder is now a link to another place. Following it would put imports where
    // someone else chose, so it is refused and the target must stay empty.
    fs::create_directory_symlink(dir / "elsewhere", options.download_dir);
    EXPECT_EQ(error_of(at("import.test", "/a.md")), "Could not create import temp directory");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // Removes the link itself and not the folder it points to, which makes room for a real
    // directory of the same name.
    fs::remove(options.download_dir);
    fs::create_directory(options.download_dir);
    // This time it is a real directory, but one that everybody may write to. An existing folder is
    // therefore judged by its permissions as well as its kind.
    fs::permissions(options.download_dir, fs::perms::all);
    EXPECT_EQ(error_of(at("import.test", "/a.md")), "Could not create import temp directory");
}

}  // namespace
