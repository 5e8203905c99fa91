// The update notice of the program built with an update key made when the build was configured
// (`tavvel-keyed`), on a loopback https feed named by TAVVEL_UPDATE_URL with its CA in
// TAVVEL_UPDATE_CA_FILE: the offer with its version and notes as text, the download under a
// bar that follows the bytes, and a package altered after it was signed refused in words,
// with nothing offered to install. Without minisign at configure time there is no such test.

#ifdef TAVVEL_TEST_UPDATE_KEY_DIR

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

TEST(UpdateNoticeKeyed, AnOfferDownloadsUnderABarAndATamperedPackageIsRefused) {
    tavvel_test::TempDir dir{"tavvel-update-keyed"};
    tavvel_test::MockHub feed;
    const tavvel_test::MinisignKey key{fs::path(TAVVEL_TEST_UPDATE_KEY_DIR)};
    const std::string platform =
        tavvel_lib::updater::platform_key(tavvel_lib::updater::this_machine("1.6.1"));
    const std::string name = "tavvel-1.7.0-" + platform + ".tar.gz";
    const fs::path package = dir.path() / name;
    tavvel_test::write_tar_gz(
        package, {{"tavvel", tavvel_test::TarEntry::Folder, "", 0755},
                  {"tavvel/tavvel", tavvel_test::TarEntry::File, noise(3 * 512 * 1024), 0755}});
    const std::string signature = key.sign(package, "version:1.7.0 file:" + name);
    // Altered after signing: one byte near the end.
    std::string served = tavvel_test::read_file(package);
    served[served.size() - 100] = static_cast<char>(served[served.size() - 100] ^ 0x01);
    feed.route("/" + name, [served](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/gzip");
    });
    feed.json("/latest.json", Json{{"version", "1.7.0"},
                                   {"notes", "Faster checks.\n<b>Not bold</b>"},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"url", feed.base_url() + "/" + name},
                                   {"signature", signature}}
                                  .dump());

    setenv("TAVVEL_UPDATE_URL", (feed.base_url() + "/latest.json").c_str(), 1);
    setenv("TAVVEL_UPDATE_CA_FILE", feed.ca_file().c_str(), 1);
    DesktopSession desktop(kBinary);
    unsetenv("TAVVEL_UPDATE_URL");
    unsetenv("TAVVEL_UPDATE_CA_FILE");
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
    EXPECT_EQ(page.text_of("#update-notes"), "Faster checks.\n<b>Not bold</b>");
    EXPECT_EQ(page.execute("return document.querySelectorAll('#update-notice b').length;"), 0);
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

}  // namespace

#endif
