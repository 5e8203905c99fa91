// A window with one web view that WebKitGTK's WebDriver drives: the window tests load
// standalone pages (exported HTML) in it. What a page reports as an error (a thrown error, a
// failed promise, console.error) is kept in window.__pageErrors for the test to read and
// printed on standard output.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

GtkWidget* g_view = nullptr;

// Injected by the viewer, not by the page, so the page's own content policy leaves it be.
constexpr const char* kErrorWatch = R"js(
(() => {
  const errors = [];
  Object.defineProperty(window, '__pageErrors', { value: errors });
  const report = (text) => {
    errors.push(String(text));
    try { window.webkit.messageHandlers.pageError.postMessage(String(text)); } catch (_) {}
  };
  window.addEventListener('error', (e) => { if (e instanceof ErrorEvent) report(e.message); }, true);
  window.addEventListener('unhandledrejection', (e) => report('unhandled rejection: ' + e.reason));
  const original = console.error.bind(console);
  console.error = (...args) => { report(args.join(' ')); original(...args); };
})();
)js";

void on_page_error(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::printf("page error: %s\n", text);
    std::fflush(stdout);
    g_free(text);
}

GtkWidget* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "page-viewer");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* watch =
        webkit_user_script_new(kErrorWatch, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
    g_signal_connect(content, "script-message-received::pageError", G_CALLBACK(on_page_error),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "pageError");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 900);
    g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                     "user-content-manager", content, "is-controlled-by-automation",
                                     TRUE, nullptr));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), g_view);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
