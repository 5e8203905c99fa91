// Start-up with the window open part-way through the setup: a step after the window that
// fails still stops the launch with its message and takes the window with it, and a normal
// launch serves the page's first calls with every service in place.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "window/desktop_session.hpp"

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A D-Bus session bus of its own, so that a launch is not handed to the running instance;
// stopped when destroyed.
class OwnBus {
  public:
    explicit OwnBus(const std::filesystem::path& log) {
        int p[2];
        if (pipe(p) != 0) return;
        child_ =
            spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, log, p[1]);
        close(p[1]);
        std::string text;
        for (int i = 0; i < 100 && text.find('\n') == std::string::npos; ++i) {
            pollfd pfd{p[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            char chunk[256];
            ssize_t n = read(p[0], chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        close(p[0]);
        if (auto nl = text.find('\n'); nl != std::string::npos) address_ = text.substr(0, nl);
    }
    ~OwnBus() {
        if (child_.pid > 0) stop(child_);
    }
    const std::string& address() const { return address_; }

  private:
    Child child_;
    std::string address_;
};

class StartFlow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { desktop = std::make_unique<DesktopSession>(kBinary); }
    static void TearDownTestSuite() { desktop.reset(); }
    void SetUp() override { ASSERT_TRUE(desktop->ok()) << desktop->error(); }
    static std::unique_ptr<DesktopSession> desktop;
};

std::unique_ptr<DesktopSession> StartFlow::desktop;

TEST_F(StartFlow, ThePagesFirstCallsFindTheWholeSetupDone) {
    ASSERT_TRUE(eventually([] {
        return desktop->execute(
                   "return document.body && document.body.dataset.ready === 'true';") == true;
    })) << desktop->app_log();
    // Commands of the database, the secret manager and the indexing worker, all built by
    // steps after the window opened.
    for (const char* name : {"list_workspace_roots", "get_indexing_stats", "list_secrets"}) {
        Json answer = desktop->invoke(name);
        EXPECT_EQ(answer["ok"], true) << name << ": " << answer.dump();
    }
}

// The database step comes after the window: a folder where the database file belongs stops
// the launch there.
TEST_F(StartFlow, AStepAfterTheWindowThatFailsEndsTheLaunchWithItsMessage) {
    auto root = desktop->root() / "no-database";
    for (const char* d : {"data", "config", "home"}) std::filesystem::create_directories(root / d);
    std::filesystem::create_directories(root / "data/com.tavvel.app/tavvel.db/in-the-way");
    auto env = desktop->env();
    env["HOME"] = (root / "home").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    OwnBus bus(root / "bus.log");
    ASSERT_FALSE(bus.address().empty()) << read_text(root / "bus.log");
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto log = root / "out.log";
    Child app = spawn({kBinary.string()}, env, log);
    const int status = wait_exit(app, std::chrono::seconds(30));
    if (app.pid > 0 && status < 0) stop(app);
    EXPECT_EQ(status, 101) << read_text(log);
    const std::string text = read_text(log);
    EXPECT_NE(text.find("Failed to setup app: error encountered during setup hook: "),
              std::string::npos)
        << text;
    // Nothing after the failed step ran.
    EXPECT_EQ(text.find("Loaded 17 tavvels"), std::string::npos) << text;
    EXPECT_EQ(text.find("Indexing worker initialized"), std::string::npos) << text;
}

}  // namespace
