// The update notice of a build made without an update key: the check after start and the
// one Settings asks for both answer in the words that say updates are not set up, and no
// notice offers anything. (A build with a test key has its own test of the notice.)

#ifndef TAVVEL_TEST_UPDATE_KEY_DIR

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "window/desktop_session.hpp"
#include "window/page.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";
const std::string kNotSetUp = "Updates are not set up in this build.";

TEST(UpdateNotice, ABuildWithoutAKeySaysUpdatesAreNotSetUp) {
    DesktopSession desktop(kBinary);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    Page page(desktop);
    ASSERT_TRUE(page.ready()) << "the page never became ready";
    // The updater itself answers so in this build.
    const Json asked = desktop.invoke("plugin:updater|check");
    EXPECT_EQ(asked, (Json{{"ok", false}, {"value", kNotSetUp}})) << asked.dump();

    ASSERT_TRUE(page.click("#page-button-settings"));
    // The check after start has answered by the time Settings shows it.
    EXPECT_TRUE(eventually([&] { return page.text_of("#settings-updates-state") == kNotSetUp; }))
        << page.text_of("#settings-updates-state");
    // Asked again, the same words; the notice under the editor offers nothing.
    page.execute(
        "document.getElementById('settings-updates-state').textContent = '';"
        "return true;");
    ASSERT_TRUE(page.click("#settings-check-updates"));
    EXPECT_TRUE(eventually([&] { return page.text_of("#settings-updates-state") == kNotSetUp; }))
        << page.text_of("#settings-updates-state");
    EXPECT_EQ(page.execute("return document.getElementById('update-notice')?.hidden ?? null;"),
              true);
    EXPECT_TRUE(page.keep_screen("settings-updates"));
    if (::testing::Test::HasFailure()) report_failure(desktop);
}

}  // namespace

#endif
