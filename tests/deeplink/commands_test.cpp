// The deep-link commands over the real start-up: links opened while the program runs are
// queued and announced, the drain routes them into import requests, and the confirmation
// downloads an approved one into the private folder and grants it for the import.

#include <gtest/gtest.h>

#include "deeplink/import_fetch.hpp"
#include "deeplink/pending.hpp"
#include "deeplink/security.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "shell/folders.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/mock_hub.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

using namespace tavvel_lib;
using tavvel_test::TempDir;

namespace {

std::string encoded(const std::string& url) {
    std::string out;
    // The unsigned type keeps bytes above 127 within the range isalnum accepts, and makes them
    // format as two hex digits.
    for (unsigned char c : url) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(char(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string import_link(const std::string& url) { return "tavvel://import?url=" + encoded(url); }

class DeeplinkCommands : public ::testing::Test {
  protected:
    // The link queue belongs to the process, not to the app, so links left by an earlier test are
    // thrown away first. Events of the start-up are cleared so that tests count only their own.
    void SetUp() override {
        (void)deeplink::drain_urls();
        ASSERT_TRUE(setup(headless.app()));
        headless.events().clear();
    }
    Json drain() {
        auto r = headless.invoke("drain_pending_deeplink_imports");
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value;
    }
    // A null value is the answer both to a declined request and to an id that is no longer
    // waiting, so null alone does not tell the two apart.
    shell::Response confirm(const Json& id, bool approved) {
        return headless.invoke("confirm_deeplink_import",
                               Json{{"requestId", id}, {"approved", approved}});
    }

    // Declared before the app, whose folders lie under it: members are built in this order and
    // destroyed in reverse, so the folder is removed last.
    TempDir dir{"tavvel-deeplink-commands"};
    shell::HeadlessApp headless{shell::Folders::under(dir.path()), tavvel_test::program_dispatch()};
};

TEST_F(DeeplinkCommands, OpenedLinksAreQueuedAnnouncedAndRouted) {
    on_opened(headless.app(), {import_link("https://files.example.com:8443/files/a.docx?k=1"),
                               "tavvel://open/doc", "https://example.com/"});
    auto events = headless.events().named("deeplink-requested");
    // Three links opened together give one event with no payload. It only says that something is
    // waiting; the links themselves come from the drain.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload.is_null());

    // The capture has to exist before the drain, because links are routed, and refusals logged,
    // during that call.
    log::Capture capture;
    Json list = drain();
    ASSERT_EQ(list.size(), 1u);
    const std::string id = list[0]["request_id"].get<std::string>();
    EXPECT_EQ(id.rfind("imp_", 0), 0u);
    // The text shown to the user drops the scheme but keeps the port and the query.
    EXPECT_EQ(list[0]["display_url"], "files.example.com:8443/files/a.docx?k=1");
    // Sorted keys would put display_url first, so this holds only while the object keeps the order
    // in which its keys were written.
    EXPECT_EQ(list[0].begin().key(), "request_id");
    EXPECT_TRUE(capture.contains(
        "Deep link tavvel://open/doc refused: Unsupported deep link action 'Open': only "
        "tavvel://import is handled"));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(confirm(id, false).value, Json());
    // Declining used the request up. Approving the same id afterwards gets null and starts no
    // download.
    EXPECT_EQ(confirm(id, true).value, Json());
}

TEST_F(DeeplinkCommands, RefusedLinksAreLoggedWithoutTheirQuery) {
    deeplink::push_url(import_link("http://e.com/secret-token.md"));
    log::Capture capture;
    EXPECT_TRUE(drain().empty());
    // The log names the link only up to its action. The query holds the whole import URL, which
    // may carry private parts such as tokens.
    EXPECT_TRUE(capture.contains("Deep link tavvel://import refused: Import URLs must use https"));
    EXPECT_FALSE(capture.contains("secret-token"));
}

TEST_F(DeeplinkCommands, TheSameLinkDrainedTwiceGivesTwoRequests) {
    const std::string link = import_link("https://e.com/a.md");
    deeplink::push_url(link);
    deeplink::push_url(link);
    Json first = drain();
    // Two equal links waiting in the same drain are merged into one request. Once drained, the
    // link may come again and gets a new id, so two requests are pending at the end, not three.
    ASSERT_EQ(first.size(), 1u);
    deeplink::push_url(link);
    Json second = drain();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0]["request_id"], second[0]["request_id"]);
    auto security = headless.app().try_state<deeplink::SecurityManager>();
    ASSERT_TRUE(security);
    EXPECT_EQ(security->pending_count(), 2u);
}

TEST_F(DeeplinkCommands, AFloodKeepsTheWaitingRequestsAnswerable) {
    std::vector<Json> ids;
    // Three rounds of 11 links, numbered 0 to 32, go one past the limit. Draining after each round
    // lets requests pile up while the queue itself stays short.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 11; ++i)
            deeplink::push_url(
                import_link("https://e.com/" + std::to_string(round * 11 + i) + ".md"));
        for (const auto& item : drain()) ids.push_back(item["request_id"]);
    }
    // 33 links: the 33rd is refused, the first 32 wait.
    ASSERT_EQ(ids.size(), deeplink::kMaxPendingImports);
    EXPECT_EQ(confirm(ids.front(), false).value, Json());
    auto security = headless.app().try_state<deeplink::SecurityManager>();
    // The null answer above would also come for a forgotten id, so the count is the real proof: it
    // drops by one only if the oldest request was still waiting.
    EXPECT_EQ(security->pending_count(), deeplink::kMaxPendingImports - 1);
}

TEST_F(DeeplinkCommands, ArgumentsAndDownloadErrors) {
    log::Capture capture;
    auto missing = headless.invoke("confirm_deeplink_import", Json{{"approved", true}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.get<std::string>(),
              "invalid args `requestId` for command `confirm_deeplink_import`: command "
              "confirm_deeplink_import missing required key requestId");
    deeplink::push_url(import_link("https://10.0.0.5/a.md"));
    Json list = drain();
    // Routing accepts the private address and creates a request. The address is checked only when
    // the approved download starts, so the refusal arrives as the answer to the confirmation.
    ASSERT_EQ(list.size(), 1u);
    auto r = confirm(list[0]["request_id"], true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Import blocked: the URL points to a private or local address");
    EXPECT_TRUE(capture.contains("Deep-link import download failed: Import blocked"));
    // Consumed: a retry needs a new link.
    EXPECT_EQ(confirm(list[0]["request_id"], true).value, Json());
}

TEST_F(DeeplinkCommands, AnApprovedImportIsDownloadedAndGranted) {
    tavvel_test::MockHub hub;
    hub.route("/docs/Q1 notes.md", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("# Q1", "text/markdown");
    });
    std::filesystem::create_directories(headless.app().folders().runtime);
    // The confirm command finds these settings in the app's state, so they must be in place before
    // it is called. They make the download trust the test CA and let it reach the loopback server.
    deeplink::ImportFetchSettings settings;
    settings.options.ca_file = hub.ca_file().string();
    settings.options.allow_loopback = true;
    headless.app().manage<deeplink::ImportFetchSettings>(
        std::make_shared<deeplink::ImportFetchSettings>(settings));

    // The %20 is encoded once more into %2520 by the link. Reading the link gives back %20, and
    // only the making of the file name turns it into a space.
    deeplink::push_url(import_link(hub.base_url() + "/docs/Q1%20notes.md"));
    Json list = drain();
    ASSERT_EQ(list.size(), 1u);
    auto r = confirm(list[0]["request_id"], true);
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::filesystem::path path = r.value.get<std::string>();
    EXPECT_EQ(path.filename(), "Q1 notes.md");
    // The file lies in a folder of its own inside the import folder, hence two steps up.
    EXPECT_EQ(path.parent_path().parent_path(),
              shell::deeplink_import_dir(headless.app().folders()));
    EXPECT_EQ(tavvel_test::read_file(path), "# Q1");
    auto guard = headless.app().try_state<filesystem::write_guard::WriteGuard>();
    auto config = headless.app().try_state<filesystem::TavvelConfig>();
    ASSERT_TRUE(guard && config);
    EXPECT_TRUE(guard->is_write_allowed(path, *config));
    // The grant is for this process only: nothing is remembered as a gesture.
    const auto registry = config->app_data() / "gesture-opens.json";
    // The registry may not exist at all, which satisfies the rule just as well.
    if (std::filesystem::exists(registry))
        EXPECT_EQ(tavvel_test::read_file(registry).find("Q1 notes"), std::string::npos);
    // The next start clears the folder of this run.
    clear_deeplink_imports(shell::deeplink_import_dir(headless.app().folders()));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DeeplinkStartup, ABrokenTrustFileIsLoggedAndStartUpGoesOn) {
    TempDir dir{"tavvel-deeplink-startup"};
    const auto folders = shell::Folders::under(dir.path());
    // The list is left unclosed, so the YAML cannot be parsed. The file must be there before
    // setup, which reads it.
    tavvel_test::write_file(folders.user_config / "tavvel/deeplink-security.yaml",
                            "default_trust: [unclosed\n");
    shell::HeadlessApp headless{folders, tavvel_test::program_dispatch()};
    log::Capture capture;
    ASSERT_TRUE(setup(headless.app()));
    EXPECT_TRUE(capture.contains("Failed to parse security config"));
    auto security = headless.app().try_state<deeplink::SecurityManager>();
    ASSERT_TRUE(security);
    // With the file unreadable, the strict default applies: the user is asked about each import.
    EXPECT_EQ(security->config().default_trust, deeplink::TrustLevel::AlwaysAsk);
}

}  // namespace
