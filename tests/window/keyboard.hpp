#pragma once
// The private display as a user at the keyboard meets it: find a shown window by its title,
// give it the focus, and type into it (for the native dialogs the page cannot reach).

#include <cstdio>
#include <optional>
#include <string>

// Xlib after the program's headers: it defines Status as a macro.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on
#undef Status

namespace tavvel_window_test {

// The private display, seen as a user at the keyboard sees it.
class Keyboard {
  public:
    explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        // A window listed by the tree may close before its attributes are read (a dialog
        // that was just answered); Xlib's own handler would end the test program for it.
        XSetErrorHandler(ignore_vanished);
    }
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

    // Ctrl with a letter, such as Ctrl+L for the location field of a file chooser.
    void control(char letter) {
        press(keysym_of(letter), ControlMask);
        XSync(d_, False);
    }

    // Alt+Home: a file chooser shows the home folder.
    void alt_home() {
        press(XK_Home, Mod1Mask);
        XSync(d_, False);
    }

    // The title bar's close button as the window manager passes it on: WM_DELETE_WINDOW.
    void request_close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &event);
        XSync(d_, False);
    }

    // Escape alone: a dialog closes without an answer.
    void escape() {
        press(XK_Escape, 0);
        XSync(d_, False);
    }

    // Return alone: takes what a dialog shows.
    void enter() {
        press(XK_Return, 0);
        XSync(d_, False);
    }

  private:
    static int ignore_vanished(Display*, XErrorEvent* e) {
        if (e->error_code == BadWindow) return 0;
        char text[256] = {};
        XGetErrorText(e->display, e->error_code, text, sizeof text);
        std::fprintf(stderr, "X error: %s\n", text);
        return 0;
    }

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
        const KeyCode alt_code = XKeysymToKeycode(d_, XK_Alt_L);
        if (modifiers & Mod1Mask) XTestFakeKeyEvent(d_, alt_code, True, 0);
        if (modifiers & ControlMask) XTestFakeKeyEvent(d_, control_code, True, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, False, 0);
        if (modifiers & ControlMask) XTestFakeKeyEvent(d_, control_code, False, 0);
        if (modifiers & Mod1Mask) XTestFakeKeyEvent(d_, alt_code, False, 0);
    }

    Display* d_;
};

}  // namespace tavvel_window_test
