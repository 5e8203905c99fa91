// The compiled front end: building the table from an output folder and answering requests
// of the private page origin from it.

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib::shell;
using tavvel_test::TempDir;
using tavvel_test::write_file;

namespace {

// The entry page. Its text is compared byte for byte with what the table serves, so a change here
// carries through to the tests by itself.
const std::string kIndex = "<!doctype html><script type=module src=/assets/app.js></script>";
const std::string kApp = "console.log('app');";
const std::string kWorker = "self.onmessage = () => {};";

// Writes a small output folder, builds the assets from it and takes the table that the tests
// query. GoogleTest makes a new fixture object for each test, so files added or rows changed by
// one test never reach another.
class AssetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nine files with eight different contents: the row, body and hash counts in the tests
        // below follow from this list and change with it.
        write_file(dir / "index.html", kIndex);
        write_file(dir / "assets/app.js", kApp);
        write_file(dir / "assets/app-copy.js", kApp);  // identical script: a second, equal hash
        write_file(dir / "assets/pdf.worker.mjs", kWorker);
        write_file(dir / "assets/style.css", "body{margin:0}");
        // The explicit length of 8 keeps the zero bytes. Without it the string would end at the
        // first \0 and the file would be empty.
        write_file(dir / "fonts/Lexend-Bold.ttf", std::string("\0\1\0\0font", 8));
        write_file(dir / "docs/index.json", "{\"articles\":[]}");
        // The blank in the name makes this file reachable only by a decoded key, which the %20
        // request below relies on.
        write_file(dir / "docs/assets/shot one.png", "\x89PNG....");
        write_file(dir / "tavvel.svg", "<svg/>");
        auto b = BuiltAssets::from_folder(dir.path(), 5);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a table
        // that was never built.
        ASSERT_TRUE(b) << b.error().message();
        built = std::move(*b);
        // Taken from the member after the move, not from the temporary result, so anything the
        // table refers to in the assets stays alive for the whole test. The member order matters
        // too: the table is destroyed before the assets.
        table = built.table();
    }
    TempDir dir{"tavvel-assets"};
    BuiltAssets built;
    AssetTable table;
    // The policy as configured, with no script hashes in it. serve_asset receives it on each
    // request and the hashes come from the table.
    std::vector<CspDirective> policy = build_manifest().csp;
};

TEST_F(AssetsTest, EveryFileIsARowUnderItsSlashKey) {
    std::vector<std::string> keys;
    for (const auto& a : table.assets()) keys.emplace_back(a.key);
    // Comparing whole vectors checks the order as well as the names. Keys are in byte order, so
    // app-copy.js comes before app.js because '-' (0x2D) is less than '.' (0x2E).
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "/assets/app-copy.js", "/assets/app.js", "/assets/pdf.worker.mjs",
                        "/assets/style.css", "/docs/assets/shot one.png", "/docs/index.json",
                        "/fonts/Lexend-Bold.ttf", "/index.html", "/tavvel.svg"}));
    EXPECT_EQ(*table.get("/assets/app.js"), kApp);
    // Comparing with a string of known length shows that the zero bytes come back unchanged from
    // the stored form.
    EXPECT_EQ(*table.get("/fonts/Lexend-Bold.ttf"), std::string("\0\1\0\0font", 8));
    EXPECT_EQ(table.find("/assets/app"), nullptr);  // whole-key comparison only
    // Keys begin with a slash, and find does not add one. That is the work of request_key.
    EXPECT_EQ(table.find("assets/app.js"), nullptr);
}

TEST_F(AssetsTest, IdenticalFilesShareOneStoredBody) {
    // Nine files give nine rows, but app.js and app-copy.js have the same bytes and so need only
    // one body between them.
    EXPECT_EQ(built.files().size(), 9u);
    EXPECT_EQ(built.bodies().size(), 8u);
    // Compares addresses, not contents: two equal copies would pass a comparison of the bytes but
    // fail here.
    EXPECT_EQ(table.find("/assets/app.js")->body.data(),
              table.find("/assets/app-copy.js")->body.data());
}

TEST_F(AssetsTest, ScriptHashesCoverJsAndMjsAndRepeatForIdenticalScripts) {
    std::vector<std::string> hashes(built.script_hashes().begin(), built.script_hashes().end());
    // One hash per script file, not per distinct script: app.js, app-copy.js and pdf.worker.mjs
    // give three, two of them equal.
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), sha256_source(kApp)), 2);
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), sha256_source(kWorker)), 1);
    // 53 characters: the opening quote and sha256- take 8, the base64 of a 32-byte digest takes
    // 44, and the closing quote takes 1.
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_EQ(built.pages(), std::vector<std::string>{"/index.html"});
}

TEST(AssetHashes, SourceFormIsQuotedSha256Base64) {
    // The digest of no bytes, a value every SHA-256 implementation agrees on.
    EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// One request and its expected answer. The key names the row that must answer, and the last field
// says whether a policy must come with it, which holds for HTML pages and not for other types.
struct ServeCase {
    std::string path;
    std::string key;
    std::string content_type;
    bool policy;
};

TEST_F(AssetsTest, RequestsAreAnsweredFromTheTable) {
    // Three groups of requests are mixed here. Paths with a row of their own get it once the query
    // or fragment is dropped and escapes are decoded. The empty path and "/" mean the entry page.
    // Paths without a row, such as /settings and /docs/, get the entry page as well. The last case
    // decodes to /../etc/passwd, which is only a key that matches no row, so it too ends at the
    // entry page.
    const ServeCase cases[] = {
        {"", "/index.html", "text/html", true},
        {"/", "/index.html", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/assets/app.js?v=2", "/assets/app.js", "text/javascript", false},
        {"/assets/app.js#x", "/assets/app.js", "text/javascript", false},
        {"/assets/pdf.worker.mjs", "/assets/pdf.worker.mjs", "text/javascript", false},
        {"/assets/style.css", "/assets/style.css", "text/css", false},
        {"/settings", "/index.html", "text/html", true},
        {"/docs/", "/index.html", "text/html", true},
        {"/fonts/Lexend%2DBold.ttf", "/fonts/Lexend-Bold.ttf", "font/ttf", false},
        {"/docs/assets/shot%20one.png", "/docs/assets/shot one.png", "image/png", false},
        {"/docs/index.json", "/docs/index.json", "application/json", false},
        {"/tavvel.svg", "/tavvel.svg", "image/svg+xml", false},
        {"/%2e%2e/etc/passwd", "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = serve_asset(table, policy, c.path);
        EXPECT_EQ(r.status, 200);
        // The status is 200 for the fallback too, so only the key tells whether the wanted row or
        // the entry page answered.
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(r.content_security_policy.has_value(), c.policy);
        // The table stores compressed bodies; the answer must carry the plain bytes that get
        // returns.
        EXPECT_EQ(r.body, *table.get(c.key));
    }
}

TEST_F(AssetsTest, EveryPageGetsThePolicyAndTypesIgnoreTheCaseOfExtensions) {
    write_file(dir / "help/about.html", "<!doctype html><p>About</p>");
    write_file(dir / "docs/guide.htm", "<!doctype html><p>Guide</p>");
    write_file(dir / "help/NOTICE.HTML", "<!doctype html><p>Notice</p>");
    write_file(dir / "assets/APP.JS", "console.log('upper');");
    write_file(dir / "assets/Theme.Css", "p{color:red}");
    // The fixture's table was built before these files were written, so the folder has to be read
    // again. The new result stays in scope as long as the table taken from it.
    auto more = BuiltAssets::from_folder(dir.path(), 5);
    ASSERT_TRUE(more) << more.error().message();
    const AssetTable wider = more->table();
    // Keys keep the case of the file names, while the type is found without regard to it:
    // NOTICE.HTML is a page and APP.JS a script.
    const ServeCase cases[] = {
        {"/help/about.html", "/help/about.html", "text/html", true},
        {"/docs/guide.htm", "/docs/guide.htm", "text/html", true},
        {"/help/NOTICE.HTML", "/help/NOTICE.HTML", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/assets/APP.JS", "/assets/APP.JS", "text/javascript", false},
        {"/assets/Theme.Css", "/assets/Theme.Css", "text/css", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = serve_asset(wider, policy, c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(r.content_security_policy.has_value(), c.policy);
        if (c.policy) {
            // The policy does not depend on the page asked for: each page must get the same text
            // as the entry page.
            EXPECT_EQ(*r.content_security_policy,
                      *serve_asset(wider, policy, "/").content_security_policy);
        }
        EXPECT_EQ(r.body, *wider.get(c.key));
    }
}

TEST_F(AssetsTest, PagePolicyAddsEveryScriptHashAfterSelf) {
    auto r = serve_asset(table, policy, "/");
    ASSERT_TRUE(r.content_security_policy);
    const std::string& csp = *r.content_security_policy;
    const std::string app = sha256_source(kApp), worker = sha256_source(kWorker);
    // Keys are walked in order: app-copy.js, app.js, pdf.worker.mjs.
    EXPECT_NE(csp.find("; script-src 'self' " + app + " " + app + " " + worker + "; font-src"),
              std::string::npos)
        << csp;
    // The script hashes must not leak into the style sources, which stay as configured.
    EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline'; script-src"), std::string::npos) << csp;
    // Rendering the same directives with the three hashes gives the identical text, so serving
    // adds nothing else to the policy.
    EXPECT_EQ(csp, render_csp(policy, {app, app, worker}));
}

TEST_F(AssetsTest, BodyThatDoesNotDecompressIsServedAsTheEntryPage) {
    // Copies the rows so that one body can be damaged while the keys, script hashes and page list
    // stay those of the intact table.
    std::vector<StoredAsset> rows(table.assets().begin(), table.assets().end());
    for (auto& row : rows)
        if (row.key == "/docs/index.json") row.body = "not a brotli stream at all";
    AssetTable broken(rows, table.script_hashes(), table.pages());
    EXPECT_FALSE(broken.get("/docs/index.json"));
    // The key does match a row here, but its body cannot be decompressed. The request is then
    // treated like one without a row, and the answer has the key, body and policy of the entry
    // page.
    auto r = serve_asset(broken, policy, "/docs/index.json");
    EXPECT_EQ(r.key, "/index.html");
    EXPECT_EQ(r.body, kIndex);
    EXPECT_TRUE(r.content_security_policy);
}

TEST(AssetServing, WithoutAnEntryPageTheAnswerIsNotFound) {
    // With no rows there is neither a match nor an entry page to fall back on, which is the one
    // case in these tests that gives 404.
    AssetTable empty;
    auto r = serve_asset(empty, build_manifest().csp, "/anything");
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.content_security_policy);
}

TEST(AssetBrotli, RoundTripsAndRefusesTruncatedStreams) {
    std::string plain;
    // The 5,000 lines come to 48,890 bytes, so the size check below demands a stored form smaller
    // than 12,222 bytes.
    for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";
    auto stored = brotli_compress(plain, 9);
    ASSERT_TRUE(stored);
    EXPECT_LT(stored->size(), plain.size() / 4);
    EXPECT_EQ(brotli_decompress(*stored), plain);
    // Half a stream has no proper end. It must be refused as a whole and not return the part that
    // could be decoded.
    EXPECT_FALSE(brotli_decompress(stored->substr(0, stored->size() / 2)));
    // Bytes after the end of a complete stream are an error too, not ignored.
    EXPECT_FALSE(brotli_decompress(*stored + "trailing"));
    // Empty text is a valid value that survives the round trip. A failed decompression would not
    // compare equal to it.
    EXPECT_EQ(brotli_decompress(*brotli_compress("")), "");
}

TEST(AssetKeys, RequestKeyDropsQueryAndFragmentAndDecodes) {
    // The query and fragment go first, then escapes are decoded and a missing leading slash is
    // added, as x.css shows. Nothing left means the entry page. Malformed escapes such as %zz or a
    // cut-off %2 stay as they are and do not make the request fail.
    const std::pair<std::string, std::string> cases[] = {
        {"", "/index.html"},          {"/", "/index.html"},     {"?x=1", "/index.html"},
        {"#top", "/index.html"},      {"/a%20b.js", "/a b.js"}, {"/a.js?x#y", "/a.js"},
        {"/bad%zz.js", "/bad%zz.js"}, {"/trail%2", "/trail%2"}, {"x.css", "/x.css"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(request_key(path), key) << path;
}

TEST(AssetBuild, MissingFolderIsAnError) {
    // A missing folder must come back as an error value and not as an empty set of assets, which
    // would answer every request with 404.
    auto b = BuiltAssets::from_folder("/nonexistent/tavvel-dist");
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message().find("does not exist"), std::string::npos);
}

}  // namespace
