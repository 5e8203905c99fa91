#pragma once
// The GTK shell's own state, shared by its parts (application, window, bridge, operations).
// Everything here lives on the main thread; other threads reach it only through
// g_main_context_invoke.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/clipboard.hpp"
#include "shell/desktop.hpp"
#include "shell/invocation.hpp"
#include "shell/manifest.hpp"
#include "shell/menu_bar.hpp"
#include "shell/window_state.hpp"

namespace tavvel_lib::shell::gtk {

// What start-up builds before the application exists: configuration, front end, and the
// launch's bridge key.
struct ShellContext {
    AppManifest manifest;
    const AssetTable* assets = nullptr;
    std::string bridge_key;
};

struct MainWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowEntry entry;
    WindowState state;             // the last normal (not maximized) geometry, and maximized
    uint64_t page_generation = 0;  // counts committed page loads; stale answers are dropped
    bool dropping = false;         // between a drop and its data
    bool closing = false;
    std::vector<int64_t> crashes_ms;        // when the web process died lately (steady clock)
    const char* recovering_from = nullptr;  // why the page is being loaded again, if it is
};

struct Shell {
    ShellContext context;
    DesktopHooks hooks;
    std::unique_ptr<App> app;
    GtkApplication* gapp = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::unique_ptr<MainWindow> main;
    std::map<std::string, int> listened;  // event name -> number of page listeners
    std::filesystem::path window_state_file;
    bool automation = false;
    bool report_first_paint = false;
    // Whether the page's layers are composited with OpenGL (WebKit's default). Without a GPU
    // that OpenGL is a software rasterizer, which holds a texture and its worker threads for
    // every layer; painting straight into the window's backing store costs far less.
    bool accelerated_compositing = true;
    bool started = false;
    bool setup_failed = false;
    bool exit_requested = false;
    bool restart = false;
    int exit_status = 0;
    guint quit_answer_timer = 0;  // set while the page has not yet taken a quit request
};

// The one shell of the process (set by run_desktop).
Shell& shell();

// Queues `fn` on the main loop; it is dropped when the shell has ended by then.
void on_main(std::function<void()> fn);
// Aborts unless the caller is the main thread: GTK objects live there only, and everything
// else must hop there through on_main.
void verify_main_thread();

// True when `dri` (the kernel's folder of graphics devices, /dev/dri) holds a render node:
// the machine has a GPU that OpenGL can draw with.
bool has_render_node(const std::filesystem::path& dri);

// The window.
Status build_main_window(Shell& s);
void present_main_window(Shell& s);
// Saves the window state and closes the window; the event loop ends with the last window.
void close_main_window(Shell& s);
// Registers the private scheme on the web context.
void register_page_scheme(Shell& s);

// The page.
void deliver_event(Shell& s, const std::string& event, const Json& payload);
// The script that hands `event` with `payload` to the page's listeners.
std::string event_script(const std::string& event, const Json& payload);
void evaluate_in_page(Shell& s, const std::string& script);

// The shell's own operations ("plugin:area|op"), already admitted.
void run_operation(Shell& s, const std::string& name, const Json& args,
                   std::function<void(Response)> reply);

// Exit asked for by the user, the system or the page.
void request_exit(Shell& s, int status);
// Quit asked for by the user (the menu, the window's close button). A page that listens for
// it decides, since it may hold unsaved text; false when none listens, and the caller ends
// the program. A page that has not taken the request within a bound is hung: the program
// ends then.
bool ask_page_to_quit(Shell& s);

// The link opener's test: the whole address must match the pattern.
bool shell_open_allowed(const std::string& pattern, const std::string& address);

std::shared_ptr<Dialogs> make_dialogs();

// URIs handed over by a drop or a chooser: the local files' paths, and the names (and
// schemes) of the rest, which cannot be opened.
struct NotLocalFile {
    std::string name;
    std::string scheme;
};
struct LocalFiles {
    std::vector<std::string> paths;
    std::vector<NotLocalFile> not_local;
};
LocalFiles split_local_files(const std::vector<std::string>& uris);
// The sentence the user is shown about files left out.
std::string not_local_message(const std::vector<NotLocalFile>& files);
// Logs the files left out and shows the user the sentence in a message box (nothing when
// there are none). `where` names the gesture in the log.
void tell_not_local(const std::vector<NotLocalFile>& files, const char* where);
// The display's clipboard (registered as managed state).
std::shared_ptr<Clipboard> make_clipboard();
// The application's menu bar (registered as managed state).
std::shared_ptr<MenuBar> make_menu_bar();
// True on the thread that runs the GTK main loop.
bool on_main_thread();
GdkPixbuf* make_window_icon();

}  // namespace tavvel_lib::shell::gtk
