// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (single instance, opened
// files and URIs through GApplication), the setup, the main window, run events.

#include <glib-unix.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/exit_request.hpp"
#include "shell/gtk/frontend_assets.hpp"
#include "shell/gtk/run_desktop.hpp"
#include "shell/gtk/shell_gtk.hpp"
#include "util/log.hpp"
#include "util/verify.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

Shell* g_shell = nullptr;
std::thread::id g_main_thread;

class PageEventSink : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload) override {
        on_main([event, payload] { deliver_event(*g_shell, event, payload); });
    }
};

// The exit status of a launch whose start-up failed, as for a failed setup.
constexpr int kStartupFailed = 101;

Result<std::string> random_key() {
    unsigned char bytes[32];
    // Without a key no page could call the core; this is not a state to run in.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return fail("the bridge key could not be made: no random bytes are available.");
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
    return out;
}

// The context is built on a thread of its own with an 8 MiB stack, as the shell's
// configuration has always been; the main thread waits for it. A failure there comes back
// as the error, never as an abort on that thread.
Result<ShellContext> build_context() {
    struct Job {
        Result<ShellContext> context = fail("the context thread did not run.");
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "tavvel-context");
        auto* j = static_cast<Job*>(p);
        j->context = []() -> Result<ShellContext> {
            try {
                ShellContext c;
                c.manifest = build_manifest();
                c.assets = &frontend_assets();
                c.bridge_key = TRY(random_key());
                return c;
            } catch (const std::exception& e) {
                return fail(std::string(e.what()) + ".");
            } catch (...) {
                return fail("an unknown failure stopped it.");
            }
        }();
        return nullptr;
    };
    int created = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (created != 0) return fail("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

std::vector<std::string> args_of(gchar** argv) {
    std::vector<std::string> out;
    for (int i = 0; argv && argv[i]; ++i) out.emplace_back(argv[i]);
    return out;
}

// Builds the main window for the setup, which opens it once the window's own needs are met.
class GtkEarlyWindow : public EarlyWindow {
  public:
    explicit GtkEarlyWindow(Shell& s) : s_(s) {}
    Status open() override {
        if (s_.main) return ok();
        return build_main_window(s_);
    }

  private:
    Shell& s_;
};

// A start-up that failed after the window opened takes the window with it.
void fail_start(Shell& s, const std::string& message) {
    log::error("Failed to setup app: error encountered during setup hook: {}", message);
    s.setup_failed = true;
    s.exit_status = kStartupFailed;
    if (s.main && s.main->window) {
        s.main->closing = true;
        gtk_widget_destroy(GTK_WIDGET(s.main->window));
    }
    g_application_quit(G_APPLICATION(s.gapp));
}

// Runs the setup and builds the main window, once. The setup opens the window part-way
// through (see EarlyWindow); the window is built here when it did not.
bool ensure_started(Shell& s) {
    if (s.started) return true;
    if (s.setup_failed) return false;
    s.window_state_file = s.app->folders().app_data / kWindowStateFile;
    s.app->manage<EarlyWindow>(std::make_shared<GtkEarlyWindow>(s));
    if (s.hooks.setup) {
        if (auto st = s.hooks.setup(*s.app); !st) {
            fail_start(s, st.error().message());
            return false;
        }
    }
    if (!s.main) {
        if (auto st = build_main_window(s); !st) {
            fail_start(s, st.error().message());
            return false;
        }
    }
    s.started = true;
    return true;
}

// URI texts for command-line arguments that are not options: paths resolved against the
// launch's folder, URIs kept as they are.
std::vector<std::string> opened_uris(GApplicationCommandLine* cmdline, gchar** argv) {
    std::vector<std::string> out;
    for (int i = 1; argv && argv[i]; ++i) {
        if (argv[i][0] == '-' || argv[i][0] == '\0') continue;
        GFile* f = g_application_command_line_create_file_for_arg(cmdline, argv[i]);
        gchar* uri = g_file_get_uri(f);
        out.emplace_back(uri);
        g_free(uri);
        g_object_unref(f);
    }
    return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
    Shell& s = *g_shell;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    if (!g_application_command_line_get_is_remote(cmdline)) {
        if (ensure_started(s)) {
            auto uris = opened_uris(cmdline, argv);
            if (!uris.empty() && s.hooks.opened) s.hooks.opened(*s.app, uris);
        }
    } else if (s.started) {
        const gchar* cwd = g_application_command_line_get_cwd(cmdline);
        if (s.hooks.second_launch) s.hooks.second_launch(*s.app, args_of(argv), cwd ? cwd : "");
        present_main_window(s);
    }
    g_strfreev(argv);
    return s.setup_failed ? s.exit_status : 0;
}

void on_activate(GApplication*, gpointer) {
    Shell& s = *g_shell;
    if (ensure_started(s)) present_main_window(s);
}

void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer) {
    Shell& s = *g_shell;
    if (!ensure_started(s)) return;
    std::vector<std::string> uris;
    for (gint i = 0; i < n; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        uris.emplace_back(uri);
        g_free(uri);
    }
    if (s.hooks.opened) s.hooks.opened(*s.app, uris);
    present_main_window(s);
}

gboolean on_signal(gpointer) {
    if (g_shell) request_exit(*g_shell, 0);
    return G_SOURCE_CONTINUE;
}

GtkWidget* on_automation_web_view(WebKitAutomationSession*, gpointer) {
    Shell& s = *g_shell;
    if (!ensure_started(s)) return nullptr;
    return GTK_WIDGET(s.main->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    Shell& s = *g_shell;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s.context.manifest.product_name.c_str());
    const auto& v = s.context.manifest.version_parts;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), nullptr);
    log::info("Automation session started");
}

// The core's exit requests (a termination signal, for one) hop to the main loop.
class GtkExitRequest : public ExitRequest {
  public:
    void request_exit(int code) override {
        on_main([code] { gtk::request_exit(shell(), code); });
    }
    void request_restart() override {
        on_main([] {
            shell().restart = true;
            gtk::request_exit(shell(), 0);
        });
    }
};

// The program as it was started, links resolved. A restart runs what is at that path then:
// after an update has swapped the installed folder, /proc/self/exe would name the old program
// in its new place instead.
std::string started_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : path.string();
}

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

Shell& shell() { return *g_shell; }

void on_main(std::function<void()> fn) {
    // Always queued on the main loop, never run on the caller's thread: after the loop has
    // ended a worker could otherwise acquire the context and touch GTK itself.
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            if (g_shell) (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void verify_main_thread() {
    TAVVEL_VERIFY(std::this_thread::get_id() == g_main_thread,
                  "GTK objects are touched on the main thread only");
}

void request_exit(Shell& s, int status) {
    verify_main_thread();
    s.exit_status = status;
    if (s.quit_answer_timer) {
        g_source_remove(s.quit_answer_timer);
        s.quit_answer_timer = 0;
    }
    if (!s.exit_requested) {
        s.exit_requested = true;
        if (s.started && s.hooks.exit_requested) s.hooks.exit_requested(*s.app);
    }
    if (s.main) close_main_window(s);
    g_application_quit(G_APPLICATION(s.gapp));
}

int run_desktop(int argc, char** argv, const DesktopHooks& hooks) {
    g_main_thread = std::this_thread::get_id();
    const std::string program = started_program();
    if (!has_display())
        return run_without_window(
            hooks, "no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set).");
    if (!gtk_init_check(&argc, &argv))
        return run_without_window(hooks, "the display could not be opened.");

    auto folders = Folders::from_environment();
    if (!folders) {
        log::error("{}", folders.error().message());
        return 1;
    }

    auto context = build_context();
    if (!context) {
        log::error("The application context failed during creation: {}", context.error().message());
        return kStartupFailed;
    }
    Shell s;
    g_shell = &s;
    s.context = std::move(*context);
    s.hooks = hooks;
    // WebKitWebDriver starts the program with its inspector address in the environment.
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    s.automation = inspector && *inspector;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) s.automation = true;
    }
    const char* paint = std::getenv("TAVVEL_REPORT_FIRST_PAINT");
    s.report_first_paint = paint && *paint;
    s.app = std::make_unique<App>(*folders, std::make_shared<PageEventSink>(), make_dialogs());
    s.app->manage<Clipboard>(make_clipboard());
    s.app->manage<MenuBar>(make_menu_bar());
    s.app->manage<ExitRequest>(std::make_shared<GtkExitRequest>());

    s.web_context = webkit_web_context_get_default();
    // One local page that is never navigated away from: nothing is worth keeping in WebKit's
    // memory and page caches once it has been used (the page keeps its own modules).
    webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    s.accelerated_compositing = has_render_node("/dev/dri");
    if (!s.accelerated_compositing)
        log::info("No GPU render node: the page is painted without accelerated compositing.");
    register_page_scheme(s);
    if (s.automation) {
        webkit_web_context_set_automation_allowed(s.web_context, TRUE);
        g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started),
                         nullptr);
    }

    s.gapp = gtk_application_new(
        s.context.manifest.identifier.c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(s.gapp, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_signal_connect(s.gapp, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(s.gapp, "open", G_CALLBACK(on_open), nullptr);
    guint sigint = g_unix_signal_add(SIGINT, on_signal, nullptr);
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, nullptr);

    int status = g_application_run(G_APPLICATION(s.gapp), argc, argv);
    if (s.exit_status != 0) status = s.exit_status;

    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (s.started) {
        if (!s.exit_requested && s.hooks.exit_requested) s.hooks.exit_requested(*s.app);
        if (s.hooks.exit) s.hooks.exit(*s.app);
    }
    s.main.reset();
    g_object_unref(s.gapp);
    s.app->shutdown();
    const bool restart = s.restart;
    g_shell = nullptr;
    if (restart) {
        log::info("Restarting");
        execv(program.c_str(), argv);
        log::error("The restart failed: {}", std::strerror(errno));
    }
    return status;
}

}  // namespace tavvel_lib::shell::gtk
