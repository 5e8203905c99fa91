// The open dialog of the real executable: the page asks for a file, the GTK chooser opens on
// the private display with the command's title, a file is picked in it by typing its path as
// a user would, and the page receives the path, which can then be saved to although it lies
// outside every workspace root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "window/desktop_session.hpp"

// Xlib after the program's headers: it defines Status as a macro.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on
#undef Status

using tavvel_lib::Json;
using namespace tavvel_window_test;

namespace {

const std::filesystem::path kBinary = std::filesystem::path(TAVVEL_BIN_DIR) / "tavvel";

// The private display, seen as a user at the keyboard sees it.
class Keyboard {
  public:
    explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Keyboard() {
        if (d_) XCloseDisplay(d_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    bool ok() const { return d_ != nullptr; }

    // A shown top-level window with this title.
    std::optional<Window> find_window(const std::string& title) {
        Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
        unsigned int n = 0;
        std::optional<Window> found;
        if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return found;
        for (unsigned int i = 0; i < n && !found; ++i) {
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(d_, children[i], &attrs) || attrs.map_state != IsViewable)
                continue;
            if (title_of(children[i]) == title) found = children[i];
        }
        if (children) XFree(children);
        return found;
    }

    void focus(Window w) {
        XRaiseWindow(d_, w);
        XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
        XSync(d_, False);
    }

    // Ctrl+A, then the text, then Return.
    void replace_and_enter(const std::string& text) {
        press(XK_a, ControlMask);
        for (char c : text) press(keysym_of(c), 0);
        press(XK_Return, 0);
        XSync(d_, False);
    }

  private:
    std::string title_of(Window w) {
        Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        Atom name = XInternAtom(d_, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d_, w, name, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
        }
        return out;
    }

    static KeySym keysym_of(char c) {
        switch (c) {
            case '/':
                return XK_slash;
            case '-':
                return XK_minus;
            case '.':
                return XK_period;
            case '_':
                return XK_underscore;
            default:
                return XStringToKeysym(std::string(1, c).c_str());
        }
    }

    void press(KeySym sym, unsigned int modifiers) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        const bool shift = XkbKeycodeToKeysym(d_, code, 0, 0) != sym;
        const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
        const KeyCode control_code = XKeysymToKeycode(d_, XK_Control_L);
        if (modifiers & ControlMask) XTestFakeKeyEvent(d_, control_code, True, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, False, 0);
        if (modifiers & ControlMask) XTestFakeKeyEvent(d_, control_code, False, 0);
    }

    Display* d_;
};

TEST(FileChooser, OpenDialogPicksAFileThatCanThenBeSaved) {
    std::filesystem::path chosen;
    DesktopSession desktop(kBinary, [&](const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "picks");
        chosen = root / "picks" / "chosen.md";
        std::ofstream(chosen) << "picked\n";
    });
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(eventually([&] {
        return desktop.execute("return document.body && document.body.dataset.ready === 'true';") ==
               true;
    }));
    // Outside every root and not chosen yet: refused.
    Json before = desktop.invoke("save_document_file",
                                 {{"filePath", chosen.string()}, {"content", "early\n"}});
    ASSERT_EQ(before["ok"], false) << before.dump();

    Keyboard keyboard(desktop.env().at("DISPLAY"));
    ASSERT_TRUE(keyboard.ok());
    auto answer = std::async(std::launch::async, [&] {
        return desktop.invoke("pick_open_path", {{"kind", "document"},
                                                 {"defaultDir", chosen.parent_path().string()}});
    });
    ASSERT_TRUE(eventually([&] { return keyboard.find_window("Open Document").has_value(); }))
        << desktop.app_log();
    // Typed again until the chooser takes it: the first keys may come before it listens.
    ASSERT_TRUE(eventually(
        [&] {
            if (auto shown = keyboard.find_window("Open Document")) {
                keyboard.focus(*shown);
                keyboard.replace_and_enter(chosen.string());
            }
            return answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        },
        std::chrono::seconds(40)))
        << desktop.app_log();
    const Json picked = answer.get();
    EXPECT_EQ(picked, (Json{{"ok", true}, {"value", chosen.string()}}));

    Json saved = desktop.invoke("save_document_file",
                                {{"filePath", chosen.string()}, {"content", "saved\n"}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(tavvel_test::read_file(chosen), "saved\n");
}

}  // namespace
