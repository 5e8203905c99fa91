#pragma once
// The page of a window test as a user meets it: elements found by CSS, clicked, typed into
// and dragged through W3C WebDriver commands, the picture of a failure and of a finished
// screen kept under the build folder.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "window/desktop_session.hpp"

namespace tavvel_window_test {

// WebDriver keys, as the UTF-8 of their private-use code points.
inline const std::string kBackspace = "\xEE\x80\x83";  // U+E003
inline const std::string kTab = "\xEE\x80\x84";        // U+E004
inline const std::string kEnter = "\xEE\x80\x87";      // U+E007
inline const std::string kShift = "\xEE\x80\x88";      // U+E008
inline const std::string kControl = "\xEE\x80\x89";    // U+E009
inline const std::string kAlt = "\xEE\x80\x8A";        // U+E00A
inline const std::string kEscape = "\xEE\x80\x8C";     // U+E00C
inline const std::string kPageUp = "\xEE\x80\x8E";     // U+E00E
inline const std::string kPageDown = "\xEE\x80\x8F";   // U+E00F
inline const std::string kEnd = "\xEE\x80\x90";        // U+E010
inline const std::string kHome = "\xEE\x80\x91";       // U+E011
inline const std::string kArrowUp = "\xEE\x80\x93";    // U+E013
inline const std::string kArrowDown = "\xEE\x80\x95";  // U+E015
inline const std::string kDelete = "\xEE\x80\x97";     // U+E017
inline const std::string kF2 = "\xEE\x80\xB2";         // U+E032
inline const std::string kF10 = "\xEE\x80\xBA";        // U+E03A

// The key under which a WebDriver reply names an element.
inline const std::string kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// How many times a helper finds its element again when the driver says a re-render replaced
// it ("stale element reference") before it gives up.
inline constexpr int kStaleTries = 5;
// How long a page may take to say it is ready.
inline constexpr std::chrono::seconds kStartLimit{90};
// The most keys one WebDriver command types.
inline constexpr std::size_t kKeysPerCommand = 40;

// Where the picture of a failed test goes: build/window-test-failures/<name>.png.
std::filesystem::path failure_png(const std::string& name);
// For a fixture's TearDown: when the current test failed, keeps a picture of the page under
// its name and prints what the program logged.
void report_failure(DesktopSession& desktop);

class Page {
  public:
    using Command =
        std::function<HttpReply(const std::string&, const std::string&, const tavvel_lib::Json*)>;

    // Commands go to `desktop`'s WebDriver session, which must outlive the page.
    explicit Page(DesktopSession& desktop);
    // Commands go to whichever session `desktop` holds when each is sent (a suite's session,
    // made after the page).
    explicit Page(const std::unique_ptr<DesktopSession>& desktop);
    // Commands go wherever `command` sends them (a path below the session).
    explicit Page(Command command) : command_(std::move(command)) {}

    HttpReply command(const std::string& method, const std::string& path,
                      const tavvel_lib::Json* body = nullptr) const;
    tavvel_lib::Json execute(const std::string& script,
                             tavvel_lib::Json args = tavvel_lib::Json::array()) const;
    tavvel_lib::Json execute_async(const std::string& script,
                                   tavvel_lib::Json args = tavvel_lib::Json::array()) const;

    // From now on the page counts its content-policy violations (the addresses blocked);
    // `policy_violations` gives them, an empty array when none came.
    void watch_policy_violations() const;
    tavvel_lib::Json policy_violations() const;

    // Waits until the page says it is ready. The first start of a profile asks for the
    // acceptance of the legal documents; `accept_legal` accepts them as a user would (a test
    // of that question passes false).
    bool ready(bool accept_legal = true) const;
    // The WebDriver id of the first element matching `css`, once there is one; empty when
    // none came.
    std::string find(const std::string& css) const;
    // Runs `act` on the ids of the first elements matching `css`, one each; when the driver
    // answers that one of them went stale, they are found again and `act` runs again, up to
    // kStaleTries times in all. The reply is `act`'s last; status 0 when an element never came.
    using ElementAction = std::function<HttpReply(const std::vector<std::string>& ids)>;
    HttpReply on_elements(const std::vector<std::string>& css, const ElementAction& act) const;
    // Clicks the element; brought into sight first when something else would take the click,
    // and found again when a re-render replaced it in between.
    bool click(const std::string& css) const;
    // Key presses into whatever has the focus; `chord` (or each of `held`, in order) is held
    // down meanwhile, a long text typed kKeysPerCommand keys a command. Keys name no element,
    // so no re-render can make them stale.
    bool keys(const std::string& text, const std::string& chord) const;
    bool keys(const std::string& text, const std::vector<std::string>& held = {}) const;
    // Performs WebDriver input sources and releases whatever they left pressed.
    bool perform(const tavvel_lib::Json& sources) const;
    // Performs WebDriver input sources and keeps pressed what they left pressed, for a gesture
    // that a later call goes on with; release() lets go.
    HttpReply hold(const tavvel_lib::Json& sources) const;
    void release() const;
    // Presses the mouse on one element, moves it onto another and lets go there.
    bool drag(const std::string& from_css, const std::string& to_css) const;
    // The two halves of a drag: the press on `from_css` and a move far enough to start the
    // drag, with the button kept down; then the move onto `to_css` and the release there.
    // Each half finds its element again when it went stale before the half began.
    bool drag_start(const std::string& from_css) const;
    bool drag_end(const std::string& to_css) const;

    // The value of the first element matching `css`; null when there is none.
    tavvel_lib::Json value_of(const std::string& css) const;
    // The text of the first element matching `css`; null when there is none or it is hidden.
    tavvel_lib::Json text_of(const std::string& css) const;

    // The editor tab's unsaved mark ("true"/"false"), or null when the file has no tab.
    tavvel_lib::Json tab_dirty(const std::filesystem::path& file) const;
    // The value the details panel shows beside `label`, null when it shows none.
    tavvel_lib::Json details_value(const std::string& label) const;
    // The editor's lines joined by "\n"; empty when no editor is shown.
    std::string editor_text() const;
    // Opens `file` from the tree and puts the cursor at the end of its text (gtest asserts).
    void open_at_end(const std::filesystem::path& file) const;

    // Saves a screenshot of the page as PNG; false when the driver gave none.
    bool screenshot(const std::filesystem::path& png) const;
    // Runs `before` (when given), waits two frames so that all of it is painted, and keeps the
    // screen as build/window-screens/<name>.png.
    bool keep_screen(const std::string& name, const std::string& before = "") const;

  private:
    Command command_;
};

}  // namespace tavvel_window_test
