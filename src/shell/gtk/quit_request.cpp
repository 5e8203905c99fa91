// Quit asked for by the user: the page hears it first, since only the page knows of unsaved
// text, and it ends the program itself once it may. The page must take the request within a
// bound; one that does not (its script never returns) cannot keep the window open.

#include "shell/gtk/shell_gtk.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

// The page's answer to Quit: it asks about unsaved text, then ends the program itself.
constexpr const char* kQuitEvent = "quit-requested";
// How long the page may take to take the request before it counts as hung. Taking it is
// running one small script, so a busy machine is far within this.
constexpr guint kQuitAnswerMs = 10000;

gboolean on_quit_unanswered(gpointer) {
    Shell& s = shell();
    s.quit_answer_timer = 0;
    log::warn("The page did not take the request to quit within {} ms; the program ends.",
              kQuitAnswerMs);
    request_exit(s, 0);
    return G_SOURCE_REMOVE;
}

// The page ran the delivery (or its process ended, which the crash handling sees): from here
// the page decides.
void on_quit_taken(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    Shell& s = shell();
    if (s.quit_answer_timer) {
        g_source_remove(s.quit_answer_timer);
        s.quit_answer_timer = 0;
    }
}

}  // namespace

bool ask_page_to_quit(Shell& s) {
    verify_main_thread();
    if (!s.started || !s.main || !s.main->view || s.listened.count(kQuitEvent) == 0) return false;
    // A second request while the page has not taken the first waits on the same bound.
    if (s.quit_answer_timer) return true;
    s.quit_answer_timer = g_timeout_add(kQuitAnswerMs, on_quit_unanswered, nullptr);
    const std::string script = event_script(kQuitEvent, Json(nullptr));
    webkit_web_view_evaluate_javascript(s.main->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_quit_taken, nullptr);
    return true;
}

}  // namespace tavvel_lib::shell::gtk
