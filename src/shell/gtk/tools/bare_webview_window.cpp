// A bare GTK window with a WebKitGTK view showing one small page: the reference the start-up
// benchmark measures the application against. Prints "first paint" like the application
// does when TAVVEL_REPORT_FIRST_PAINT is set.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void after_paint(GdkFrameClock* clock, gpointer data) {
    auto* id = static_cast<gulong*>(data);
    if (*id == 0) return;
    g_signal_handler_disconnect(clock, *id);
    *id = 0;
    std::printf("bare: first paint\n");
    std::fflush(stdout);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Two animation frames, as the application waits for; the call settles with the promise
    // (evaluate_javascript would not wait for it).
    webkit_web_view_call_async_javascript_function(
        view,
        "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
        "r(true))));",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer w) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (error) g_error_free(error);
            if (!value) return;
            g_object_unref(value);
            static gulong id = 0;
            GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w));
            id = g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), &id);
            gtk_widget_queue_draw(GTK_WIDGET(w));
        },
        window);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(
        WEBKIT_WEB_VIEW(view),
        "<!doctype html><html><body><h1>tavvel</h1><p>A bare window.</p></body></html>",
        "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
