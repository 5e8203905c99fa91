// The shell's own operations that the page may call once admitted: application facts,
// events, the window and web view, the clipboard (reading text), opening https links,
// exit and restart, path helpers, and the updater (through the one the setup registered).
// Menus, tray and images have no implementation in this shell yet and say so.

#include <filesystem>

#include "shell/gtk/shell_gtk.hpp"
#include "shell/updater.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

using Reply = std::function<void(Response)>;

// Every operation below answers through one of these two helpers: the flag says whether the call
// succeeded, and the JSON is either the result or, for error_value, the message as a plain string.
Response ok_value(Json v) { return Response{true, std::move(v)}; }
Response error_value(const std::string& message) { return Response{false, Json(message)}; }

// A missing key and a value that is not a string both come back as an empty string, so callers
// test for empty and cannot tell the two apart. A wrong type never throws here.
std::string string_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The link opener admits an address only when the whole of it matches the pattern.
bool open_allowed(const std::string& pattern, const std::string& address) {
    // A pattern that does not compile refuses every address. GLib fills the error whenever it
    // returns no regex, so the message can be read without a check.
    GError* error = nullptr;
    GRegex* regex =
        g_regex_new(pattern.c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0), &error);
    if (!regex) {
        log::error("The open pattern does not compile: {}", error->message);
        g_error_free(error);
        return false;
    }
    GMatchInfo* info = nullptr;
    bool whole = false;
    // Anchoring only fixes where the match starts, so the end is compared separately. The pattern
    // "ab" on the address "abc" matches from 0 to 2, but the address is 3 bytes long, so it is
    // refused. GLib reports byte offsets, which is why they compare directly with size().
    if (g_regex_match_full(regex, address.c_str(), static_cast<gssize>(address.size()), 0,
                           G_REGEX_MATCH_ANCHORED, &info, nullptr)) {
        gint start = 0, end = 0;
        g_match_info_fetch_pos(info, 0, &start, &end);
        whole = start == 0 && static_cast<std::size_t>(end) == address.size();
    }
    // The match info is allocated even when nothing matched, so it is freed on both paths.
    g_match_info_free(info);
    g_regex_unref(regex);
    return whole;
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GDK gives monitor geometry in logical pixels, and the page is told physical ones, so size and
// position are both multiplied by the monitor's own scale: 1920x1080 at scale 2 is reported as
// 3840x2160. No monitor becomes JSON null rather than an error.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may not know the model, and building a JSON string from a null pointer is not allowed,
    // so that case is turned into null.
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"size", size_json(r.width * scale, r.height * scale)},
                {"position", position_json(r.x * scale, r.y * scale)},
                {"scaleFactor", scale}};
}

// Answers one window query or command by comparing the name in turn; an unmatched name reaches the
// error at the end. It dereferences s.main without a check and relies on run_operation having
// turned away calls with no window. GTK measures in logical pixels, so sizes and positions are
// multiplied by the window's scale on the way out.
Response window_operation(Shell& s, const std::string& op, const Json& args) {
    if (op == "get_all_windows") return ok_value(Json::array({s.main->entry.label}));
    GtkWindow* w = s.main->window;
    GtkWidget* widget = GTK_WIDGET(w);
    // The GdkWindow exists only once the widget is realized. Before that the state bits read as 0,
    // so the fullscreen, minimized and always-on-top queries answer false.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (op == "scale_factor") return ok_value(scale);
    if (op == "inner_size" || op == "outer_size") {
        // Without a GdkWindow the outer size stays 0x0. The frame extents include the window
        // manager's decorations, which gtk_window_get_size leaves out.
        int width = 0, height = 0;
        if (op == "inner_size") {
            // The window's client area, which holds the menu bar above the page.
            gtk_window_get_size(s.main->window, &width, &height);
        } else if (gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            width = frame.width, height = frame.height;
        }
        return ok_value(size_json(width * scale, height * scale));
    }
    if (op == "inner_position" || op == "outer_position") {
        // The origin is the top left of the client area on the screen, while the frame extents
        // start at the decorations. Both stay at 0,0 until the window is realized.
        int x = 0, y = 0;
        if (gdk && op == "inner_position") gdk_window_get_origin(gdk, &x, &y);
        if (gdk && op == "outer_position") {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            x = frame.x, y = frame.y;
        }
        return ok_value(position_json(x * scale, y * scale));
    }
    // GTK returns null for a window with no title, which is answered as an empty string.
    if (op == "title") return ok_value(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (op == "theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return ok_value(dark ? "dark" : "light");
    }
    if (op == "cursor_position") {
        int x = 0, y = 0;
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        // A seat may have no pointer device; the position is then 0,0.
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return ok_value(position_json(x * scale, y * scale));
    }
    if (op == "is_fullscreen") return ok_value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "is_minimized") return ok_value((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "is_maximized") return ok_value(gtk_window_is_maximized(w) != FALSE);
    if (op == "is_focused") return ok_value(gtk_window_is_active(w) != FALSE);
    if (op == "is_decorated") return ok_value(gtk_window_get_decorated(w) != FALSE);
    if (op == "is_resizable") return ok_value(gtk_window_get_resizable(w) != FALSE);
    // GTK 3 windows have no property for this or for minimizable, so both answers come from the
    // window's entry instead of the live window.
    if (op == "is_maximizable") return ok_value(s.main->entry.maximizable);
    if (op == "is_minimizable") return ok_value(s.main->entry.minimizable);
    if (op == "is_closable") return ok_value(gtk_window_get_deletable(w) != FALSE);
    if (op == "is_visible") return ok_value(gtk_widget_is_visible(widget) != FALSE);
    if (op == "is_enabled") return ok_value(gtk_widget_is_sensitive(widget) != FALSE);
    if (op == "is_always_on_top") return ok_value((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (op == "current_monitor")
        return ok_value(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk))
                            : Json(nullptr));
    if (op == "primary_monitor")
        return ok_value(monitor_json(gdk_display_get_primary_monitor(display)));
    if (op == "available_monitors") {
        Json all = Json::array();
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return ok_value(all);
    }
    if (op == "monitor_from_point") {
        // The page sends physical pixels and GDK wants logical ones, the reverse of the scaling
        // above: x 3001 at scale 2 becomes 1500, with the fraction cut off. A missing coordinate
        // counts as 0.
        auto x = args.value("x", 0.0), y = args.value("y", 0.0);
        return ok_value(monitor_json(
            gdk_display_get_monitor_at_point(display, int(x / scale), int(y / scale))));
    }
    if (op == "activity_name" || op == "scene_identifier") return ok_value(nullptr);
    if (op == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        return ok_value(nullptr);
    }
    // Destroying the one window means ending the program, so this takes the shared exit path with
    // status 0 and does not ask the page about unsaved text.
    if (op == "destroy") {
        request_exit(s, 0);
        return ok_value(nullptr);
    }
    return error_value("The operation window|" + op + " is not available in this shell.");
}

// There is a single web view, and it shares its label with the window that holds it. As in
// window_operation, s.main must already have been checked.
Response webview_operation(Shell& s, const std::string& op) {
    GtkWidget* view = GTK_WIDGET(s.main->view);
    const int scale = gtk_widget_get_scale_factor(view);
    if (op == "get_all_webviews")
        return ok_value(Json::array(
            {Json{{"label", s.main->entry.label}, {"windowLabel", s.main->entry.label}}}));
    if (op == "webview_position") return ok_value(position_json(0, 0));
    if (op == "webview_size")
        return ok_value(size_json(gtk_widget_get_allocated_width(view) * scale,
                                  gtk_widget_get_allocated_height(view) * scale));
    if (op == "internal_toggle_devtools") {
        WebKitSettings* settings = webkit_web_view_get_settings(s.main->view);
        // WebKit offers the inspector only while developer extras are on, so they are switched on
        // before it is asked for. They stay on after it closes.
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(s.main->view);
        // The inspector may be docked in the window or open in a window of its own. The attached
        // test covers the first and its having a web view covers the second; either one means it
        // is open and this toggle closes it.
        if (webkit_web_inspector_is_attached(inspector) ||
            webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return ok_value(nullptr);
    }
    if (op == "print") {
        WebKitPrintOperation* print = webkit_print_operation_new(s.main->view);
        // The dialog's result is not passed on, so the page gets the same null answer whether the
        // user prints or cancels.
        webkit_print_operation_run_dialog(print, s.main->window);
        g_object_unref(print);
        return ok_value(nullptr);
    }
    return error_value("The operation webview|" + op + " is not available in this shell.");
}

Response app_operation(Shell& s, const std::string& op) {
    const auto& m = s.context.manifest;
    if (op == "name") return ok_value(m.product_name);
    if (op == "version") return ok_value(m.version);
    if (op == "identifier") return ok_value(m.identifier);
    if (op == "bundle_type") return ok_value(nullptr);  // not installed from a package format
    // These functions report the WebKitGTK library loaded at run time, which may differ from the
    // headers the program was built with.
    if (op == "platform_version")
        return ok_value(std::to_string(webkit_get_major_version()) + "." +
                        std::to_string(webkit_get_minor_version()) + "." +
                        std::to_string(webkit_get_micro_version()));
    if (op == "supports_multiple_windows") return ok_value(true);
    // Desktop systems send no application-level events to listen for.
    if (op == "register_listener" || op == "remove_listener") return ok_value(nullptr);
    return error_value("The operation app|" + op + " is not available in this shell.");
}

// Keeps the per-event listener counts that ask_page_to_quit reads, and passes on events the page
// emits. The event name is checked before the operation, so a call without one gets that error
// whatever it asked for.
Response event_operation(Shell& s, const std::string& op, const Json& args) {
    std::string event = string_arg(args, "event");
    if (event.empty()) return error_value("The event name is missing.");
    if (op == "listen") {
        // A first listener creates the entry at 0 and raises it to 1; each later one adds to the
        // same count.
        ++s.listened[event];
        return ok_value(nullptr);
    }
    if (op == "unlisten") {
        // The entry must go when its count reaches zero, because ask_page_to_quit tests for the
        // key and not the number. A leftover zero would make Quit wait on a page where nobody
        // listens. After two listens, the first unlisten leaves 1 and the second erases. An
        // unknown event is ignored.
        if (auto it = s.listened.find(event); it != s.listened.end() && --it->second <= 0)
            s.listened.erase(it);
        return ok_value(nullptr);
    }
    if (op == "emit" || op == "emit_to") {
        // An event aimed at any other label is dropped, yet still answered as a success.
        if (op == "emit_to" && string_arg(args, "target") != s.main->entry.label)
            return ok_value(nullptr);
        // The contains test must come first: indexing a const JSON object with a missing key is
        // undefined behaviour.
        s.app->emit(event, args.contains("payload") ? args["payload"] : Json(nullptr));
        return ok_value(nullptr);
    }
    return error_value("The operation event|" + op + " is not available in this shell.");
}

// Gives back no value for an unknown name, which lets run_operation fall through to its general
// error. Apart from resolve_directory these work on the text of the path alone: the disk is not
// read and symbolic links are not followed.
std::optional<Response> path_operation(Shell& s, const std::string& op, const Json& args) {
    namespace fs = std::filesystem;
    std::string path = string_arg(args, "path");
    // For example, "a/b/../c" becomes "a/c".
    if (op == "normalize") return ok_value(fs::path(path).lexically_normal().string());
    if (op == "dirname") return ok_value(fs::path(path).parent_path().string());
    // A path ending in a slash has an empty file name, so "/a/b/" gives an empty string and
    // dirname gives "/a/b".
    if (op == "basename") return ok_value(fs::path(path).filename().string());
    if (op == "extname") {
        auto ext = fs::path(path).extension().string();
        // The leading dot is dropped, so "x.tar.gz" gives "gz". The empty case is kept apart
        // because substr(1) on an empty string throws. A name such as ".profile" counts as having
        // no extension.
        return ok_value(ext.empty() ? ext : ext.substr(1));
    }
    if (op == "is_absolute") return ok_value(fs::path(path).is_absolute());
    if (op == "join") {
        fs::path out;
        // Entries that are not strings are skipped. Appending an absolute part replaces what was
        // gathered so far: "a" then "/b" gives "/b".
        if (auto it = args.find("paths"); it != args.end() && it->is_array())
            for (const auto& p : *it)
                if (p.is_string()) out /= p.get<std::string>();
        return ok_value(out.lexically_normal().string());
    }
    if (op == "resolve_directory") {
        const auto& f = s.app->folders();
        std::string dir = string_arg(args, "directory");
        // An unlisted name yields an empty path, which the check below turns into an error instead
        // of a path relative to the working directory.
        fs::path base = dir == "AppData" || dir == "AppLocalData" ? f.app_data
                        : dir == "AppConfig"                      ? f.user_config / "tavvel"
                        : dir == "Home"                           ? f.home
                        : dir == "Temp"                           ? f.temp
                        : dir == "Config"                         ? f.user_config
                        : dir == "AppLog"                         ? f.app_data / "logs"
                                                                  : fs::path();
        if (base.empty()) return error_value("The folder " + dir + " is not known.");
        std::string rest = string_arg(args, "path");
        // An absolute rest replaces the base, as in join, but the result is not normalized here.
        return ok_value((rest.empty() ? base : base / rest).string());
    }
    return std::nullopt;
}

}  // namespace

// Splits the name into area and operation and hands it to the function for that area. Each path
// calls the reply once: most before returning, while the clipboard and the updater take it along
// and may answer later. Admission has already happened, and the name must begin with "plugin:",
// since that many characters are cut off unchecked.
void run_operation(Shell& s, const std::string& name, const Json& args,
                   std::function<void(Response)> reply) {
    verify_main_thread();
    // The area functions use s.main and its window without checking, so a call that arrives after
    // the window has closed must stop here.
    if (!s.main || !s.main->window) {
        reply(error_value("The window is closed."));
        return;
    }
    // "plugin:area|op"
    std::string rest = name.substr(std::string("plugin:").size());
    // "plugin:window|title" gives the area "window" and the operation "title". Without a bar the
    // whole rest is the area and the operation is empty.
    auto bar = rest.find('|');
    std::string area = rest.substr(0, bar),
                op = bar == std::string::npos ? "" : rest.substr(bar + 1);

    if (area == "app") return reply(app_operation(s, op));
    if (area == "event") return reply(event_operation(s, op, args));
    if (area == "window") return reply(window_operation(s, op, args));
    if (area == "webview") return reply(webview_operation(s, op));
    if (area == "path")
        if (auto r = path_operation(s, op, args)) return reply(std::move(*r));
    if (area == "clipboard" && op == "read_text") {
        // GTK takes a plain function pointer and one data pointer, so the reply moves to the heap
        // to outlive this call. The callback owns it from here and deletes it after answering.
        auto* pending = new std::function<void(Response)>(std::move(reply));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
                // The text is null when the clipboard holds nothing readable as text; the page
                // then gets null, not an error.
                auto* r = static_cast<std::function<void(Response)>*>(data);
                (*r)(ok_value(text ? Json(text) : Json(nullptr)));
                delete r;
            },
            pending);
        return;
    }
    if (area == "shell" && op == "open") {
        std::string address = string_arg(args, "path");
        // The pattern test must stay ahead of the launch, since the desktop would otherwise pick a
        // handler for whatever scheme the page sent.
        if (!open_allowed(s.context.manifest.open_pattern, address))
            return reply(
                error_value("The address " + address +
                            " may not be opened: only https addresses open in the browser."));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            return reply(error_value("The address could not be opened: " + message));
        }
        return reply(ok_value(nullptr));
    }
    if (area == "updater") {
        // The updater exists only if the setup registered one; otherwise the page gets a fixed
        // message.
        auto updater = s.app->try_state<Updater>();
        if (!updater) return reply(error_value(std::string(kUpdatesNotSetUp)));
        // The reply is moved into the callback, so nothing after this call may use it.
        updater->run(op, args, [reply = std::move(reply)](Result<Json> r) {
            reply(r ? ok_value(std::move(*r)) : error_value(r.error().message()));
        });
        return;
    }
    if (area == "process" && (op == "exit" || op == "restart")) {
        // A missing or non-integer code counts as 0.
        int code =
            args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
        // The flag is set before the exit is requested, so it is already in place when shutdown
        // begins.
        if (op == "restart") s.restart = true;
        // The answer goes out before the exit starts, while the window is still there. A restart
        // passes status 0 and ignores any code the page sent.
        reply(ok_value(nullptr));
        request_exit(s, op == "restart" ? 0 : code);
        return;
    }
    reply(error_value("The operation " + area + "|" + op + " is not available in this shell."));
}

// Exposed for the window tests of the link opener.
bool shell_open_allowed(const std::string& pattern, const std::string& address) {
    // open_allowed has internal linkage, so code outside this file reaches the same test through
    // this forwarder.
    return open_allowed(pattern, address);
}

}  // namespace tavvel_lib::shell::gtk
