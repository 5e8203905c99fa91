// Admission of calls from the page: the application's commands, granted shell operations
// and everything refused.

#include <gtest/gtest.h>

#include <set>

#include "shell/grants.hpp"

using namespace tavvel_lib::shell;

namespace {

// The first field is the window label. The second is true when the call comes from local content.
const CallOrigin kMainLocal{"main", true};
const CallOrigin kOtherLocal{"settings", true};
const CallOrigin kMainRemote{"main", false};

TEST(Grants, OneHundredAndThreeOperationsInThirteenAreas) {
    const auto& granted = granted_operations();
    // The total, the uniqueness check and the counts per area below have to be changed together
    // when an operation is granted or withdrawn.
    EXPECT_EQ(granted.size(), 103u);
    std::set<std::string_view> unique(granted.begin(), granted.end());
    // A set drops repeats, so equal sizes prove that no operation is listed twice and that the
    // total counts distinct names.
    EXPECT_EQ(unique.size(), granted.size());
    std::map<std::string, int> per_area;
    for (auto op : granted) {
        // Fatal, because the next line cuts off the prefix by its length and would cut into the
        // name if the prefix were not there.
        ASSERT_TRUE(is_platform_operation(op)) << op;
        auto rest = op.substr(kPlatformPrefix.size());
        // The area is the text between the prefix and the bar: plugin:window|destroy counts
        // towards window.
        per_area[std::string(rest.substr(0, rest.find('|')))]++;
    }
    const std::map<std::string, int> expected = {
        {"app", 8},       {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12},   {"webview", 5}, {"window", 29}, {"clipboard", 1},
        {"shell", 1},     {"process", 2}, {"updater", 5}};
    // The maps must match exactly, so a new area fails the test just as a changed count does. The
    // expected counts add up to 103.
    EXPECT_EQ(per_area, expected);
}

// A call by name and origin, with the verdict that admit must give.
struct AdmitCase {
    std::string name;
    CallOrigin origin;
    Admission expected;
};

TEST(Grants, AdmissionRule) {
    // The three verdicts depend on the form of the name, the window and the origin. A name without
    // the platform prefix is a Command from any local window, even no_such_command, because admit
    // does not check that a command exists. A platform operation needs local content, the main
    // window and a place on the granted list: plugin:event|listen passes from main and is refused
    // from settings. Being in a granted area is not enough, as plugin:window|close shows beside
    // plugin:window|destroy.
    const AdmitCase cases[] = {
        // The application's own commands pass from local content, whatever the window.
        {"drain_pending_open_files", kMainLocal, Admission::Command},
        {"drain_pending_open_files", kOtherLocal, Admission::Command},
        {"no_such_command", kMainLocal, Admission::Command},
        // Remote content gets nothing.
        {"drain_pending_open_files", kMainRemote, Admission::Refused},
        {"plugin:app|version", kMainRemote, Admission::Refused},
        // Granted operations, for the main window only.
        {"plugin:clipboard|read_text", kMainLocal, Admission::Operation},
        {"plugin:shell|open", kMainLocal, Admission::Operation},
        {"plugin:window|destroy", kMainLocal, Admission::Operation},
        {"plugin:webview|print", kMainLocal, Admission::Operation},
        {"plugin:event|listen", kMainLocal, Admission::Operation},
        {"plugin:event|listen", kOtherLocal, Admission::Refused},
        // Not granted.
        {"plugin:clipboard|write_text", kMainLocal, Admission::Refused},
        {"plugin:dialog|open", kMainLocal, Admission::Refused},
        {"plugin:dialog|message", kMainLocal, Admission::Refused},
        {"plugin:deep-link|get_current", kMainLocal, Admission::Refused},
        {"plugin:window-state|restore_state", kMainLocal, Admission::Refused},
        {"plugin:shell|execute", kMainLocal, Admission::Refused},
        {"plugin:shell|spawn", kMainLocal, Admission::Refused},
        {"plugin:window|close", kMainLocal, Admission::Refused},
        {"plugin:window|hide", kMainLocal, Admission::Refused},
        {"plugin:window|set_title", kMainLocal, Admission::Refused},
        {"plugin:window|toggle_maximize", kMainLocal, Admission::Refused},
        {"plugin:webview|create_webview", kMainLocal, Admission::Refused},
        {"plugin:app|set_app_theme", kMainLocal, Admission::Refused},
        {"plugin:window|is_maximized ", kMainLocal, Admission::Refused},  // whole-name match
    };
    for (const auto& c : cases)
        EXPECT_EQ(admit(c.name, c.origin), c.expected)
            << c.name << " from " << c.origin.window_label;
}

TEST(Grants, RefusalMessage) {
    // The message repeats the full name with its prefix, so whoever reads it can see which
    // operation was refused.
    EXPECT_EQ(refusal_message("plugin:dialog|open"),
              "Command plugin:dialog|open not allowed by ACL");
}

}  // namespace
