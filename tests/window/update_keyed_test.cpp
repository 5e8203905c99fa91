// The update notice of the program built with an update key made when the build was configured
// (`tavvel-keyed`), on a loopback https feed named by TAVVEL_UPDATE_URL with its CA in
// TAVVEL_UPDATE_CA_FILE: the offer with its version and notes as formatted Markdown (their raw
// HTML kept as text), the download under a bar that follows the bytes, and a package altered
// after it was signed refused in words, with nothing offered to install; a download cancelled
// midway, back at the offer, then downloaded again, and the install asking about unsaved text
// in words about the restart. Without minisign at configure time there is no such test.

#ifdef TAVVEL_TEST_UPDATE_KEY_DIR

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/mock_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/feed.hpp"
#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

namespace fs = std::filesystem;
const fs::path kBinary = fs::path(TAVVEL_BIN_DIR) / "tavvel-keyed";

const std::string kNotes =
    "## What is new\n\n- Faster checks.\n- <b>Not bold</b>\n- <img src=x onerror=\"window.__ran = "
    "1\">\n";

// Bytes that do not pack, so the package is as large as its file.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// The release 1.7.0 as a signed package in `dir`: its file name, bytes and signature.
struct SignedPackage {
    std::string name;
    std::string bytes;
    std::string signature;
};

SignedPackage signed_package(const fs::path& dir) {
    const tavvel_test::MinisignKey key{fs::path(TAVVEL_TEST_UPDATE_KEY_DIR)};
    const std::string platform =
        tavvel_lib::updater::platform_key(tavvel_lib::updater::this_machine("1.6.1"));
    const std::string name = "tavvel-1.7.0-" + platform + ".tar.gz";
    const fs::path package = dir / name;
    tavvel_test::write_tar_gz(
        package, {{"tavvel", tavvel_test::TarEntry::Folder, "", 0755},
                  {"tavvel/tavvel", tavvel_test::TarEntry::File, noise(3 * 512 * 1024), 0755}});
    return {name, tavvel_test::read_file(package), key.sign(package, "version:1.7.0 file:" + name)};
}

// The keyed program started with `feed` as its update feed.
std::unique_ptr<DesktopSession> start_on(const tavvel_test::MockHub& feed,
                                         const std::function<void(const fs::path&)>& prepare = {}) {
    setenv("TAVVEL_UPDATE_URL", (feed.base_url() + "/latest.json").c_str(), 1);
    setenv("TAVVEL_UPDATE_CA_FILE", feed.ca_file().c_str(), 1);
    auto desktop = std::make_unique<DesktopSession>(kBinary, prepare);
    unsetenv("TAVVEL_UPDATE_URL");
    unsetenv("TAVVEL_UPDATE_CA_FILE");
    return desktop;
}

TEST(UpdateNoticeKeyed, AnOfferDownloadsUnderABarAndATamperedPackageIsRefused) {
    tavvel_test::TempDir dir{"tavvel-update-keyed"};
    tavvel_test::MockHub feed;
    const auto release = signed_package(dir.path());
    const std::string& name = release.name;
    const std::string& signature = release.signature;
    // Altered after signing: one byte near the end.
    std::string served = release.bytes;
    served[served.size() - 100] = static_cast<char>(served[served.size() - 100] ^ 0x01);
    feed.route("/" + name, [served](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/gzip");
    });
    feed.json("/latest.json", Json{{"version", "1.7.0"},
                                   {"notes", kNotes},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"url", feed.base_url() + "/" + name},
                                   {"signature", signature}}
                                  .dump());

    const auto session = start_on(feed);
    DesktopSession& desktop = *session;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    Page page(desktop);
    ASSERT_TRUE(page.ready()) << "the page never became ready";

    // The check after start found the offer.
    EXPECT_TRUE(eventually(
        [&] {
            return page.text_of("#update-version") == "Tavvel 1.7.0 is available; you have 1.6.1.";
        },
        std::chrono::seconds(60)))
        << page.text_of("#update-version");
    // A heading and a list as elements; the HTML in the notes stays text and runs nothing.
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#update-notes h3, #update-notes "
                           "h4')].map((h) => h.textContent);"),
              Json::array({"What is new"}));
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#update-notes li')]"
                           ".map((li) => li.textContent);"),
              Json::array({"Faster checks.", "<b>Not bold</b>",
                           "<img src=x onerror=\"window.__ran = 1\">"}));
    EXPECT_EQ(page.execute("return document.querySelectorAll('#update-notice b, #update-notice "
                           "img').length;"),
              0);
    EXPECT_EQ(page.execute("return window.__ran ?? null;"), nullptr);
    EXPECT_TRUE(page.keep_screen("update-notice"));

    // Every state of the bar while it moves.
    page.execute(
        "window.__bar = []; const bar = document.getElementById('update-bar');"
        "const label = document.getElementById('update-bar-label');"
        "new MutationObserver(() => window.__bar.push([label.textContent, bar.max, bar.value]))"
        ".observe(label, { childList: true, characterData: true, subtree: true });"
        "return true;");
    ASSERT_TRUE(page.click("#update-download"));
    EXPECT_TRUE(eventually(
        [&] {
            return page.text_of("#update-error") ==
                   "The update was not kept: The update's signature does not match its release.";
        },
        std::chrono::seconds(60)))
        << page.text_of("#update-error");
    const Json states = page.execute("return window.__bar;");
    const auto size = static_cast<double>(served.size());
    bool moved = false, whole = false;
    for (const auto& s : states) {
        if (s[1] == size && s[2].get<double>() > 0 && s[2].get<double>() < size) moved = true;
        if (s[1] == size && s[2] == size) whole = true;
    }
    EXPECT_TRUE(moved) << states.dump();
    EXPECT_TRUE(whole) << states.dump();
    EXPECT_EQ(page.execute("return document.querySelectorAll('#update-install').length;"), 0);
    EXPECT_TRUE(page.keep_screen("update-refused"));
    // Nothing refused was kept for an install.
    EXPECT_EQ(desktop.invoke("plugin:updater|install"),
              (Json{{"ok", false},
                    {"value", "There is no downloaded update to install; download it first."}}));
    if (::testing::Test::HasFailure()) report_failure(desktop);
}

TEST(UpdateNoticeKeyed, ADownloadCancelledMidwayIsOfferedAgainAndTheInstallAsksAboutTheRestart) {
    tavvel_test::TempDir dir{"tavvel-update-cancel"};
    tavvel_test::MockHub feed;
    const auto release = signed_package(dir.path());
    const std::string& name = release.name;
    const std::string& signature = release.signature;
    const auto bytes = std::make_shared<const std::string>(release.bytes);
    // The first download gets a first piece and then nothing until the test lets go; the
    // cancel lands mid-download by construction.
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto let_go = std::make_shared<std::promise<void>>();
    auto released = let_go->get_future().share();
    feed.route("/" + name,
               [bytes, held, released](const httplib::Request&, httplib::Response& res) {
                   const bool hold = held->exchange(false);
                   res.set_content_provider(
                       bytes->size(), "application/gzip",
                       [bytes, hold, released](size_t offset, size_t, httplib::DataSink& sink) {
                           if (offset == 0) return sink.write(bytes->data(), 64 * 1024);
                           if (hold) released.wait_for(std::chrono::seconds(60));
                           return sink.write(bytes->data() + offset, bytes->size() - offset);
                       });
               });
    feed.json("/latest.json", Json{{"version", "1.7.0"},
                                   {"notes", "Small fixes."},
                                   {"url", feed.base_url() + "/" + name},
                                   {"signature", signature}}
                                  .dump());

    const auto session = start_on(feed, [](const fs::path& root) {
        fs::create_directories(root / "notes");
        tavvel_test::write_file(root / "notes" / "draft.md", "Draft\n");
        write_root_settings(root, root / "notes");
    });
    DesktopSession& desktop = *session;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    Page page(desktop);
    ASSERT_TRUE(page.ready()) << "the page never became ready";
    ASSERT_TRUE(eventually([&] { return !page.find("#update-download").empty(); },
                           std::chrono::seconds(60)));

    ASSERT_TRUE(page.click("#update-download"));
    // The server has answered and sent its first piece, then holds: the bar knows the size.
    ASSERT_TRUE(eventually(
        [&] {
            const Json max = page.execute("return document.getElementById('update-bar').max;");
            return max.is_number() && max.get<double>() == static_cast<double>(bytes->size());
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(page.click("#update-cancel"));
    EXPECT_TRUE(eventually(
        [&] {
            return page.text_of("#update-words") ==
                   "The download was cancelled; nothing of it was kept.";
        },
        std::chrono::seconds(60)))
        << page.text_of("#update-words") << page.text_of("#update-error");
    let_go->set_value();
    // Back at the offer: Download again, nothing to install, no error.
    EXPECT_FALSE(page.find("#update-download").empty());
    EXPECT_TRUE(page.find("#update-install").empty());
    EXPECT_EQ(page.execute("return document.getElementById('update-error').hidden;"), true);
    EXPECT_EQ(desktop.invoke("plugin:updater|install"),
              (Json{{"ok", false},
                    {"value", "There is no downloaded update to install; download it first."}}));

    // The next download starts clean and completes.
    ASSERT_TRUE(page.click("#update-download"));
    ASSERT_TRUE(eventually([&] { return !page.find("#update-install").empty(); },
                           std::chrono::seconds(120)))
        << page.text_of("#update-error");

    // Unsaved text: the question is about the restart, and Cancel installs nothing.
    ASSERT_NO_FATAL_FAILURE(page.open_at_end(desktop.root() / "notes" / "draft.md"));
    ASSERT_TRUE(page.keys(" more"));
    ASSERT_TRUE(eventually(
        [&] { return page.tab_dirty(desktop.root() / "notes" / "draft.md") == "true"; }));
    ASSERT_TRUE(page.click("#update-install"));
    ASSERT_TRUE(eventually([&] { return !page.find("#editor-quit-words").empty(); }));
    EXPECT_EQ(page.text_of("#editor-quit-words"),
              "Restart to install the update? draft.md has unsaved changes: save it, or keep it "
              "as drafts to be offered again after the restart.");
    EXPECT_EQ(page.execute("return [...document.querySelectorAll('#editor-quitting button')]"
                           ".map((b) => b.textContent);"),
              Json::array({"Save all and restart", "Keep as drafts and restart", "Cancel"}));
    EXPECT_TRUE(page.keep_screen("update-restart-question"));
    ASSERT_TRUE(page.click("#editor-quit-cancel"));
    EXPECT_TRUE(eventually([&] {
        return page.execute("return document.getElementById('editor-quitting').hidden;") == true;
    }));
    EXPECT_FALSE(page.find("#update-install").empty());
    EXPECT_EQ(tavvel_test::read_file(desktop.root() / "notes" / "draft.md"), "Draft\n");
    if (::testing::Test::HasFailure()) report_failure(desktop);
}

}  // namespace

#endif
