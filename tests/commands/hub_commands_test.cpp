// The hub commands through the headless bridge against a mock HTTPS hub on loopback with a
// CA made for the test: search pages and their cursor, the hub's statuses, redirects on and
// off the hub, hostile answers, the stored token, a repository's files with their badges and
// installed marks, and a file's preview from its header.

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/compat.hpp"
#include "engine/hub_client.hpp"
#include "lib/command_table.hpp"
#include "secrets/fake_keychain.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/sqlite_store.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/installed_models.hpp"
#include "support/mock_hub.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace compat = engine::compat;
namespace hf = engine::hf_search;

// Drives the hub commands from the outside: a test sets routes on the mock hub, invokes a command
// on the headless app, and compares the answer or error text with what the hub was asked. The app
// finds the hub's address, its CA file, a fixed memory size and, after store_token, a secret
// manager among its managed state. The hub's log of seen requests grows over a whole test, which
// is why several tests note its size before a call. Setting a route again replaces its answer, and
// the tests that loop over cases rely on that.
constexpr const char* kSearchPath = "/api/models";
// The request expected for the query "a b/c": the space becomes %20 and the slash %2F, so the
// query cannot be read as more of the URL.
constexpr const char* kFirstPage =
    "/api/models?filter=gguf&search=a%20b%2Fc&sort=downloads&direction=-1&limit=30";

// Members are destroyed in reverse order, so the app goes first, while the folder it works in and
// the hub it talks to still exist. Keep app_ last.
class HubCommands : public ::testing::Test {
  protected:
    // Also called in the middle of a test to get an app without a secret manager. Only app_ is
    // replaced; the hub's routes and log and the files under dir_ stay.
    void SetUp() override {
        app_ = std::make_unique<shell::HeadlessApp>(shell::Folders::under(dir_ / "app"),
                                                    program_dispatch());
        app_->app().manage<hf::HubSettings>(
            std::make_shared<hf::HubSettings>(hf::HubSettings{hub_.base_url(), hub_.ca_file()}));
        // Fixed figures keep the badges independent of the machine running the test; the first
        // one, 16, comes back as available_gb.
        app_->app().manage<compat::MemoryReader>(
            std::make_shared<compat::FixedMemory>(compat::FixedMemory::gib(16.0, 8.0)));
    }
    // The token in the keychain (or, with `in_file`, in the fallback file).
    void store_token(const std::string& value, bool in_file = false, bool keychain_fails = false) {
        auto fallback = secrets::SqliteSecretStore::open(dir_ / "secrets.db");
        ASSERT_TRUE(fallback);
        // The database file outlives a second SetUp, so a token left by an earlier case is removed
        // before the new one is placed.
        ASSERT_TRUE((*fallback)->remove("hf_token"));
        auto chain = std::make_shared<FakeKeychain::Shared>();
        // Makes reads of the keychain fail, which differs from a keychain that merely has no such
        // item.
        chain->fail_reads = keychain_fails;
        if (in_file) {
            ASSERT_TRUE((*fallback)->set("hf_token", value));
        } else {
            chain->items["hf_token"] = value;
        }
        // The store is moved into the manager, so the writes to it above have to come first.
        app_->app().manage<secrets::SecretManager>(std::make_shared<secrets::SecretManager>(
            std::make_unique<FakeKeychain>(chain), std::move(*fallback)));
    }
    shell::Response call(const std::string& name, const Json& args) {
        return app_->invoke(name, args);
    }
    Json ok(const std::string& name, const Json& args) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    // An error that is not a string is dumped as JSON, so that a comparison with the expected text
    // fails readably instead of throwing.
    std::string error(const std::string& name, const Json& args) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.value;
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    void redirect(const std::string& path, const std::string& to) {
        // The target is captured by value because the handler runs later, after this function has
        // returned.
        hub_.route(path, [to](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", to);
        });
    }
    std::filesystem::path models() const { return app_->app().folders().app_data / "models"; }

    MockHub hub_;
    TempDir dir_;
    std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(HubCommands, AreAsyncCommandsOfTheEngine) {
    for (const char* name : {"hf_search_models", "hf_repo_files", "hf_preview_file"}) {
        const auto* entry = program_table().find(name);
        // ASSERT ends the test here, since the next lines dereference the entry.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->subsystem, Subsystem::Engine);
        EXPECT_EQ(entry->mode, CommandMode::Async);
    }
}

TEST_F(HubCommands, SearchPagesFollowTheHubsNextLink) {
    const std::string next = hub_.base_url() + "/api/models?cursor=p2&limit=30";
    hub_.route(kSearchPath, [next](const httplib::Request& req, httplib::Response& res) {
        // Both pages share one path, and the cursor parameter tells them apart. The second answer
        // has no Link header, which ends the paging.
        if (req.has_param("cursor")) {
            res.set_content(R"([{"id": "c/three", "downloads": 1}])", "application/json");
            return;
        }
        res.set_header("Link", "<" + next + ">; rel=\"next\"");
        res.set_content(R"([{"id": "a/one", "downloads": 9, "likes": 3, "gated": true,
                              "pipeline_tag": "text-generation", "lastModified": "2025-02-03"},
                             {"id": "b/two", "gated": "auto"}])",
                        "application/json");
    });
    store_token("hf_SECRET");
    const Json first = ok("hf_search_models", {{"query", "a b/c"}});
    // Comparing the dumped text pins the order of the fields and the defaults as well: gated true
    // becomes "manual", missing counts become 0, and a missing tag or date becomes null.
    EXPECT_EQ(
        first.dump(),
        R"({"models":[{"id":"a/one","downloads":9,"likes":3,"pipeline_tag":"text-generation",)"
        R"("gated":"manual","last_modified":"2025-02-03"},{"id":"b/two","downloads":0,)"
        R"("likes":0,"pipeline_tag":null,"gated":"auto","last_modified":null}],)"
        R"("next_cursor":")" +
            next + R"("})");
    // With a cursor the query plays no part: the request seen below is the cursor's own URL,
    // without a search parameter.
    const Json second = ok("hf_search_models", {{"query", "ignored"}, {"cursor", next}});
    ASSERT_EQ(second["models"].size(), 1u);
    EXPECT_EQ(second["models"][0]["id"], "c/three");
    EXPECT_TRUE(second["next_cursor"].is_null());

    const auto seen = hub_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, kFirstPage);
    EXPECT_EQ(seen[1].target, "/api/models?cursor=p2&limit=30");
    for (const auto& s : seen) {
        EXPECT_EQ(s.authorization, "Bearer hf_SECRET");
        EXPECT_EQ(s.user_agent, "TavvelEditor/1.6.1");
    }
}

TEST_F(HubCommands, StatusesBecomeTheHubsMessages) {
    struct Case {
        int status;
        std::string message;
    };
    // The 404 message quotes the full URL that was asked for, encoded query included.
    const std::string url = hub_.base_url() + kFirstPage;
    for (const auto& c : std::vector<Case>{
             {401,
              "this model is gated — accept its terms on 127.0.0.1 and add an access token "
              "in Settings to download it"},
             {403,
              "this model is gated — accept its terms on 127.0.0.1 and add an access token "
              "in Settings to download it"},
             {404, "not found on Hugging Face: " + url},
             {429,
              "Hugging Face rate limit reached — add an access token in Settings, or try "
              "again shortly"},
             {500, "Hugging Face request failed: HTTP 500 Internal Server Error"},
             {418, "Hugging Face request failed: HTTP 418 I'm a teapot"}}) {
        hub_.json(kSearchPath, R"({"error": "x"})", c.status);
        EXPECT_EQ(error("hf_search_models", {{"query", "a b/c"}}), c.message) << c.status;
    }
}

TEST_F(HubCommands, RedirectsAreFollowedOnlyOnTheHubAndOnlyFourTimes) {
    // Builds a chain in which /hop/5 leads to /hop/4 and so on down to /hop/0, which answers with
    // an empty list. Starting at /hop/n therefore costs n redirects.
    for (int i = 1; i <= 5; ++i) {
        redirect("/hop/" + std::to_string(i), "/hop/" + std::to_string(i - 1));
    }
    hub_.json("/hop/0", "[]");
    store_token("hf_SECRET");

    // Four redirects: five URLs, all on the hub, all with the token.
    const Json page =
        ok("hf_search_models", {{"query", ""}, {"cursor", hub_.base_url() + "/hop/4"}});
    EXPECT_EQ(page["models"], Json::array());
    auto seen = hub_.seen();
    // The hops 4, 3, 2, 1 and 0 make five requests, and the token must be present on the
    // redirected ones too.
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer hf_SECRET") << s.target;

    // A fifth is one too many.
    const std::string five = hub_.base_url() + "/hop/5";
    // The error names the URL the command began with, not the hop at which it gave up.
    EXPECT_EQ(error("hf_search_models", {{"query", ""}, {"cursor", five}}), "requesting " + five);

    // Off the hub (another host, or plain http): not followed, the 302 is the answer.
    redirect("/away", hub_.other_host("/hop/0"));
    redirect("/plain", "http://127.0.0.1:1/hop/0");
    for (const char* path : {"/away", "/plain"}) {
        EXPECT_EQ(error("hf_search_models", {{"query", ""}, {"cursor", hub_.base_url() + path}}),
                  "Hugging Face request failed: HTTP 302 Found");
    }
    // rfind with position 0 matches only at the start of the string, so npos means that no request
    // was addressed to a localhost host name.
    for (const auto& s : hub_.seen()) EXPECT_EQ(s.host.rfind("localhost", 0), std::string::npos);
}

TEST_F(HubCommands, CursorsOffTheHubAreRefusedUnsent) {
    hub_.json("/api/models", "[]");
    struct Case {
        std::string cursor;
        std::string message;
    };
    const std::string other = hub_.other_host("/api/models");
    // Cuts the five letters of "https" and puts "http" in front, which leaves host and port as
    // they were, so that the scheme alone is the reason for the refusal.
    const std::string plain = "http" + hub_.base_url().substr(5) + "/api/models";
    // The third case has the right scheme and host but another port, and is refused as well. The
    // last two get a different message, as URLs that are invalid rather than off the hub.
    for (const auto& c : std::vector<Case>{
             {other, "refusing to fetch a non-https-127.0.0.1 URL: " + other},
             {plain, "refusing to fetch a non-https-127.0.0.1 URL: " + plain},
             {"https://127.0.0.1:1/api/models",
              "refusing to fetch a non-https-127.0.0.1 URL: https://127.0.0.1:1/api/models"},
             {"not a url", "invalid HF URL: not a url"},
             {"file:///etc/passwd", "invalid HF URL: file:///etc/passwd"}}) {
        EXPECT_EQ(error("hf_search_models", {{"query", ""}, {"cursor", c.cursor}}), c.message);
    }
    EXPECT_TRUE(hub_.seen().empty());
}

TEST_F(HubCommands, HostileAnswersAreBounded) {
    // A number is neither of the forms the other answers use for gated, a boolean or a string, and
    // it fails the whole page instead of being replaced by a default.
    hub_.json("/number-gated", R"([{"id": "a/b", "gated": 1}])");
    // The brackets are balanced, so the answer is well-formed JSON and its depth of 100000 is the
    // only thing wrong with it.
    hub_.json("/deep", std::string(100000, '[') + std::string(100000, ']'));
    hub_.json("/not-json", "<html>");
    hub_.route("/link-with-control", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Link", "<https://evil/\x01>; rel=\"next\"");
        res.set_content("[]", "application/json");
    });
    // Shared and atomic because the handler adds to it on the server's side while the test reads
    // it, and the handler may outlive a single call.
    auto produced = std::make_shared<std::atomic<uint64_t>>(0);
    hub_.route("/endless", [produced](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [produced](size_t, httplib::DataSink& sink) {
                                             // Spaces are legal before a JSON value, so the
                                             // content gives no reason to stop early; the command
                                             // has to stop because of the amount.
                                             const std::string chunk(1 << 20, ' ');
                                             produced->fetch_add(chunk.size());
                                             // The result of the write is passed on, so the stream
                                             // ends once the client has closed the connection.
                                             return sink.write(chunk.data(), chunk.size());
                                         });
    });
    for (const char* path : {"/number-gated", "/deep", "/not-json"}) {
        EXPECT_EQ(error("hf_search_models", {{"query", ""}, {"cursor", hub_.base_url() + path}}),
                  "parsing HF search JSON")
            << path;
    }
    const Json page =
        ok("hf_search_models", {{"query", ""}, {"cursor", hub_.base_url() + "/link-with-control"}});
    // An unusable next link costs only the cursor: the page itself still succeeds.
    EXPECT_TRUE(page["next_cursor"].is_null());

    const std::string endless = hub_.base_url() + "/endless";
    EXPECT_EQ(error("hf_search_models", {{"query", ""}, {"cursor", endless}}),
              "requesting " + endless);
    // The bound is 64 MiB, counted as chunks are produced. That is no less than what was sent, so
    // it leaves room for data still held in buffers.
    EXPECT_LT(produced->load(), 64u << 20);
}

TEST_F(HubCommands, TheStoredTokenIsUsedAsStoredOrNotAtAll) {
    hub_.json(kSearchPath, "[]");
    struct Case {
        std::string stored;
        bool in_file;
        std::string sent;
        bool keychain_fails = false;
    };
    // The first token keeps its two leading spaces, which with the one after Bearer makes three.
    // The third case has a failing keychain and must still reach the file, and tokens that are
    // blank or empty send no header at all.
    for (const auto& c : std::vector<Case>{{"  hf_pad", false, "Bearer   hf_pad"},
                                           {"hf_file", true, "Bearer hf_file"},
                                           {"hf_file", true, "Bearer hf_file", true},
                                           {" \t ", false, ""},
                                           {"", true, ""}}) {
        // Starts each case with a new app, so the secret manager of the case before is gone.
        SetUp();
        store_token(c.stored, c.in_file, c.keychain_fails);
        const auto before = hub_.seen().size();
        ok("hf_search_models", {{"query", "x"}});
        ASSERT_EQ(hub_.seen().size(), before + 1);
        EXPECT_EQ(hub_.seen().back().authorization, c.sent) << c.stored;
    }
    // No secret manager at all: no token.
    SetUp();
    ok("hf_search_models", {{"query", "x"}});
    EXPECT_EQ(hub_.seen().back().authorization, "");

    // A token that would add a header line is refused before any request.
    SetUp();
    store_token("hf_SECRET\r\nX-Injected: 1");
    const auto before = hub_.seen().size();
    const std::string message = error("hf_search_models", {{"query", "x"}});
    // The message may say what is wrong with the token but must not show any of it.
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
    EXPECT_NE(message.find("control characters"), std::string::npos);
    EXPECT_EQ(hub_.seen().size(), before);
}

class HubRepoFiles : public HubCommands {
  protected:
    // Sets the two answers hf_repo_files needs, the model info and the file tree. The revision
    // goes into the route as given, slashes included.
    void repo(const std::string& info, const std::string& tree,
              const std::string& revision = "main") {
        hub_.json("/api/models/o/r", info);
        hub_.json("/api/models/o/r/tree/" + revision, tree);
    }
};

// The memory estimate for 8192 tokens from the size alone.
float required_for(uint64_t size, float bits) {
    // The parameter count, in billions, is derived from the file size and the bits per weight, and
    // is never below 0.1. The 1-byte F16 row thus counts as 0.1 and comes to 0.2 + 0.057 + 1.5,
    // rounded to 1.8.
    const double p = std::max(double(size) * 8 / bits / 1e9, 0.1);
    // For 4000000000 bytes at 4.5 bits, p is about 7.11: 4.0 for the weights, 4.06 for the middle
    // term and 1.5 on top give 9.56, which the next line rounds to 9.6.
    const double gb = p * bits / 8 + (p / 7) * 8 * 0.5 + 1.5;
    return std::round(gb * 10) / 10;
}

TEST_F(HubRepoFiles, ListsGgufFilesWithBadgesSplitsAndInstalledMarks) {
    // An lfs size takes the place of the plain one, 4000000000 instead of 134, unless it is 0, as
    // for the F16 file, which keeps its 1. The upper-case extension counts as GGUF, and the README
    // is dropped.
    repo(R"({"gated": "manual", "cardData": {"license": "apache-2.0"}, "likes": 4})",
         R"([{"path": "README.md", "size": 100},
             {"path": "r-Q4_K_M.gguf", "size": 134, "lfs": {"oid": "aa", "size": 4000000000}},
             {"path": "split/r-Q8_0-00001-of-00002.gguf", "size": 2000000000},
             {"path": "r-F16.GGUF", "size": 1, "lfs": {"oid": "bb", "size": 0}},
             {"path": "renamed.gguf", "size": 5}])");
    // One installed under its quant, one only known by the file name in its source URL.
    install_model(models(), sample_record("o__r", "Q4_K_M"), gguf_header(), 4096);
    // The quant "custom" matches no file of the repository, so the mark can come only from the
    // name in the URL, which has to be found despite the query behind it.
    auto other = sample_record("o__r", "custom");
    other.source_url = "https://huggingface.co/o/r/resolve/main/renamed.gguf?download=true";
    install_model(models(), other, gguf_header(), 4096);
    store_token("hf_SECRET");

    const Json got = ok("hf_repo_files", {{"repo", "o/r"}});
    EXPECT_EQ(got["repo"], "o/r");
    EXPECT_EQ(got["model_id"], "o__r");
    EXPECT_EQ(got["gated"], "manual");
    EXPECT_EQ(got["license"], "apache-2.0");
    struct Row {
        const char* path;
        uint64_t size;
        const char* quant;
        float bits;
        Json split;
        bool downloaded;
    };
    // The rows are in byte order of the path, not in the order of the tree: "r-" sorts before "re"
    // because the hyphen comes before letters. A name without a known quant shows its stem, and
    // its badge is reckoned with 5 bits.
    const std::vector<Row> rows{{"r-F16.GGUF", 1, "F16", 16, nullptr, false},
                                {"r-Q4_K_M.gguf", 4000000000, "Q4_K_M", 4.5, nullptr, true},
                                {"renamed.gguf", 5, "renamed", 5.0, nullptr, true},
                                {"split/r-Q8_0-00001-of-00002.gguf", 2000000000, "Q8_0", 8.5,
                                 Json{{"index", 1}, {"total", 2}}, false}};
    ASSERT_EQ(got["files"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Json& f = got["files"][i];
        const Row& r = rows[i];
        EXPECT_EQ(f["path"], r.path);
        EXPECT_EQ(f["size_bytes"], r.size) << r.path;
        EXPECT_EQ(f["quant"], r.quant) << r.path;
        EXPECT_FLOAT_EQ(f["compat"]["required_gb"].get<float>(), required_for(r.size, r.bits))
            << r.path;
        EXPECT_FLOAT_EQ(f["compat"]["available_gb"].get<float>(), 16.0f);
        EXPECT_EQ(f["split"], r.split) << r.path;
        EXPECT_EQ(f["downloaded"], r.downloaded) << r.path;
    }
    // Looking fields up by name says nothing about their order, so the keys are collected as they
    // come and compared as a list.
    std::vector<std::string> keys;
    for (auto it = got["files"][0].begin(); it != got["files"][0].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "size_bytes", "quant", "compat", "split",
                                              "downloaded"}));
    for (const auto& s : hub_.seen()) EXPECT_EQ(s.authorization, "Bearer hf_SECRET");
    EXPECT_EQ(hub_.seen().back().target, "/api/models/o/r/tree/main?recursive=true");
}

TEST_F(HubRepoFiles, RevisionsGoIntoThePathUnchanged) {
    repo(R"({})", R"([{"path": "m-Q4_0.gguf", "size": 10}])", "refs/pr/1");
    // The info is an empty object here, which also shows the defaults: not gated, and no license.
    const Json got = ok("hf_repo_files", {{"repo", "o/r"}, {"revision", "refs/pr/1"}});
    EXPECT_EQ(got["gated"], "no");
    EXPECT_TRUE(got["license"].is_null());
    EXPECT_EQ(hub_.seen().back().target, "/api/models/o/r/tree/refs/pr/1?recursive=true");
}

TEST_F(HubRepoFiles, FailuresNameWhatWentWrong) {
    struct Case {
        std::string info;
        int info_status;
        std::string tree;
        std::string message;
    };
    const std::string gated =
        "this model is gated — accept its terms on 127.0.0.1 and add an access token in Settings "
        "to download it";
    // In the first four cases the tree is a valid empty list, so the error has to come from the
    // info request. The next two break the info's types, and the last two leave the info fine and
    // fail on the tree: an object where a list belongs, then a list without GGUF files.
    for (const auto& c : std::vector<Case>{
             {"", 403, "[]", gated},
             {"", 401, "[]", gated},
             {"", 404, "[]", "not found on Hugging Face: " + hub_.base_url() + "/api/models/o/r"},
             {"", 429, "[]",
              "Hugging Face rate limit reached — add an access token in Settings, or try again "
              "shortly"},
             {R"({"cardData": {"license": 3}})", 200, "[]", "parsing HF model info"},
             {R"({"gated": 2})", 200, "[]", "parsing HF model info"},
             {"{}", 200, R"({"path": "a.gguf"})", "parsing HF tree"},
             {"{}", 200, R"([{"path": "README.md"}, {"path": "w.safetensors"}])",
              "no GGUF files found in o/r"}}) {
        hub_.json("/api/models/o/r", c.info, c.info_status);
        hub_.json("/api/models/o/r/tree/main", c.tree);
        EXPECT_EQ(error("hf_repo_files", {{"repo", "o/r"}}), c.message) << c.info_status;
    }
    // A repo id with three parts and a revision with a parent step are refused before a request is
    // made, so the count must not move.
    const auto before = hub_.seen().size();
    EXPECT_EQ(error("hf_repo_files", {{"repo", "o/r/x"}}), "invalid repo id: o/r/x");
    EXPECT_EQ(error("hf_repo_files", {{"repo", "o/r"}, {"revision", "../x"}}),
              "invalid revision: ../x");
    EXPECT_EQ(hub_.seen().size(), before);
}

TEST_F(HubCommands, PreviewTellsWhatAFileIsFromItsHeader) {
    hub_.route("/o/r-GGUF/resolve/main/sub/r-Q4_K_M.gguf", [](const httplib::Request&,
                                                              httplib::Response& res) {
        // The zero bytes stand where tensor data would follow, so the command has to read the
        // header out of a longer body.
        res.set_content(gguf_header() + std::string(1 << 20, '\0'), "application/octet-stream");
    });
    const Json bare = ok("hf_preview_file", {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}});
    EXPECT_EQ(bare.dump(),
              R"({"kind":"chat","display_name":"test model","architecture":"llama",)"
              R"("quant":"Q4_K_M","context_length":4096,"dimensions":null,"pooling":null,)"
              R"("prefixes_known":null,"reason":null,"compat":null})");
    // The range is inclusive, so it asks for 2097152 bytes, the first 2 MiB, however large the
    // file is.
    EXPECT_EQ(hub_.seen().back().range, "bytes=0-2097151");

    // With a size, a badge: the header's KV bytes (2048 a token) stand in for the guess.
    const uint64_t size = 4000000000;
    const Json sized =
        ok("hf_preview_file",
           {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}, {"sizeBytes", size}});
    // The weights come to 4.0 and the KV part to 2048 * 8192 / 2^30, about 0.016. With the 1.5 on
    // top this rounds to 5.5, against 9.6 when the same size is estimated without a header.
    const double p = double(size) * 8 / 4.5 / 1e9;
    const double gb = p * 4.5 / 8 + 2048.0 * 8192 / (1 << 30) + 1.5;
    EXPECT_FLOAT_EQ(sized["compat"]["required_gb"].get<float>(), float(std::round(gb * 10) / 10));
    // A size of 0 still counts as given: the badge is an object, whereas leaving the size out
    // gives null.
    const Json zero = ok("hf_preview_file",
                         {{"repo", "o/r-GGUF"}, {"file", "sub/r-Q4_K_M.gguf"}, {"sizeBytes", 0}});
    EXPECT_TRUE(zero["compat"].is_object());

    EXPECT_EQ(error("hf_preview_file", {{"repo", "o/r-GGUF"}, {"file", "missing.gguf"}}),
              "GGUF header request failed: HTTP 404 Not Found");
    // The extension is checked by name, and the answer differs from the 404 that a missing .gguf
    // file gets.
    EXPECT_EQ(error("hf_preview_file", {{"repo", "o/r-GGUF"}, {"file", "x.bin"}}),
              "invalid GGUF filename: x.bin");
}

}  // namespace
}  // namespace tavvel_test
