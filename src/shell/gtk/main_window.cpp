// The main window: a GtkWindow holding the web view of the private page origin, with the
// bridge to the core, the navigation policy, drops and the saved window state.

#include <libsoup/soup.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "shell/appearance.hpp"
#include "shell/grants.hpp"
#include "shell/gtk/body_reader.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/shell_gtk.hpp"
#include "shell/origin.hpp"
#include "shell/page_message.hpp"
#include "shell/url.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

// The script sets the key under this same name on calls made with fetch, so the two must change
// together. Case does not matter, as header names are matched without it.
constexpr const char* kKeyHeader = "Tavvel-Bridge-Key";
// The script builds this prefix on its own, so a change here needs the same change there.
constexpr std::string_view kInvokePath = "/__invoke/";

// Gives compact JSON on one line. Bytes that are not valid UTF-8 become the replacement character;
// with the default handler they would throw, and a reply or event with such text would not reach
// the page.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Cuts an address down to scheme and host for the log, leaving out path and query. An address
// without a host ends after the slashes, and one that cannot be parsed comes back unchanged.
std::string scheme_host(const std::string& uri) {
    auto u = Url::parse(uri);
    return u ? u->scheme + "://" + u->host.value_or("") : uri;
}

// True when the web view's main frame shows a page of the private origin. WebKit does not
// say which frame posted a message; the bridge (and with it the key) is only ever injected
// into the main frame of this origin.
bool shows_own_page(WebKitWebView* view) {
    // Null until something has been loaded, which counts as not being the application's page.
    const char* uri = webkit_web_view_get_uri(view);
    return uri && on_page_origin(uri);
}

// Answers the page's promise for call `id`, unless the page has been replaced since.
void settle_call(uint64_t generation, int64_t id, const Response& r) {
    // The generation is compared inside the queued job, since the document can change between the
    // answer and the job's turn. Ids start at 1 again in each document: a late answer to call 5 of
    // the old page would otherwise settle call 5 of the new one.
    on_main([generation, id, r] {
        Shell& s = shell();
        if (!s.main || s.main->page_generation != generation) return;
        if (r.ok && r.raw) {
            // Base64 uses no character that needs escaping between the quotes of the script, at
            // the price of 4 characters for each 3 bytes. Only a successful raw reply goes this
            // way; a failure takes the path below with its words.
            const std::string bytes(r.raw->begin(), r.raw->end());
            evaluate_in_page(s,
                             "window.__TAVVEL_BRIDGE__ && window.__TAVVEL_BRIDGE__.settleBytes(" +
                                 std::to_string(id) + ", \"" + util::base64_encode(bytes) + "\");");
            return;
        }
        // The JSON text is pasted in as a JavaScript expression, so the page gets a ready value
        // and parses nothing. The test in front makes the script do nothing in a document without
        // the bridge.
        evaluate_in_page(s, "window.__TAVVEL_BRIDGE__ && window.__TAVVEL_BRIDGE__.settle(" +
                                std::to_string(id) + ", " + (r.ok ? "true" : "false") + ", " +
                                dump(r.value) + ", \"" + kind_name(r.kind) + "\");");
    });
}

// An invocation that is dropped unanswered still settles the page's promise.
struct ReplyOnce {
    std::string name;
    std::function<void(Response)> send;
    // `exchange` sets the flag and returns its old value in one step, so when two threads answer
    // at once only one of them finds false and sends.
    std::atomic<bool> done{false};
    // Runs when the last copy of the reply function is gone, on whichever thread dropped it.
    // `send` must therefore bear being called from any thread; both senders in this file hop
    // through on_main.
    ~ReplyOnce() {
        if (!done.exchange(true))
            send(Response{false, Json("Command " + name + " gave no answer.")});
    }
};

// The guard sits behind a shared pointer because the returned function can be copied: the copies
// share one flag, the first answer wins, and later ones are dropped without a word.
Invocation::Reply make_reply(std::string name, std::function<void(Response)> send) {
    auto once = std::make_shared<ReplyOnce>();
    once->name = std::move(name);
    once->send = std::move(send);
    return [once](Response r) {
        if (!once->done.exchange(true)) once->send(std::move(r));
    };
}

// Both ways in, the message channel and the posted body, meet here after their key checks. The
// origin is read from the window at this moment; from it and the name, `admit` decides whether the
// call is refused, run as an operation or handed to the command hook.
void route_call(Shell& s, const std::string& name, Payload payload, Headers headers,
                std::function<void(Response)> send) {
    CallOrigin origin{s.main ? s.main->entry.label : "", s.main && shows_own_page(s.main->view)};
    switch (admit(name, origin)) {
        case Admission::Refused:
            send(Response{false, Json(refusal_message(name))});
            return;
        case Admission::Operation: {
            // A posted body arrives as bytes and not as JSON; an operation called that way runs
            // with an empty object as its arguments.
            const Json* args = std::get_if<Json>(&payload);
            run_operation(s, name, args ? *args : Json::object(), std::move(send));
            return;
        }
        case Admission::Command: {
            // The invocation holds the guarded reply, so a hook that lets go of it without
            // answering still causes a failure to be sent.
            auto inv =
                std::make_shared<Invocation>(*s.app, name, std::move(payload), std::move(headers),
                                             make_reply(name, std::move(send)));
            if (s.hooks.invoke) {
                s.hooks.invoke(std::move(inv));
            } else {
                inv->reject("Command " + name + " not found");
            }
            return;
        }
    }
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    Shell& s = shell();
    if (!s.main) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    const char* uri = webkit_web_view_get_uri(s.main->view);
    std::string where = uri ? scheme_host(uri) : std::string("an unknown page");
    // The script posts one string, so a value of another type is turned away before its content is
    // read.
    if (!jsc_value_is_string(value) || !shows_own_page(s.main->view)) {
        log::warn("Refused a call from {}: not a page of the application", where);
        return;
    }
    gchar* text = jsc_value_to_string(value);
    // Only the bridge of the main frame holds the key; frames and other scripts do not.
    std::optional<PageCall> call = read_page_call(text ? text : "", s.context.bridge_key);
    g_free(text);
    if (!call) {
        log::warn("Refused a call from {}: it did not come from the window's bridge", where);
        return;
    }
    // The generation and the id are copied into the reply because `call` is gone by the time a
    // command answers from elsewhere.
    uint64_t generation = s.main->page_generation;
    auto send = [generation, id = call->id](Response r) { settle_call(generation, id, r); };
    // The envelope was readable although the arguments were not, so the id is known and the page's
    // promise can be rejected instead of waiting forever.
    if (!call->args) {
        log::warn("Refused the arguments of {}: {}", call->cmd, call->args.error().message());
        send(Response{false, Json(call->args.error().message())});
        return;
    }
    route_call(s, call->cmd, std::move(*call->args), std::move(call->headers), std::move(send));
}

// --- the private scheme ------------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
    // g_bytes_new copies the body, so the stream does not depend on the local string. The three
    // releases at the end drop only this function's own references; WebKit keeps what it still has
    // to read.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The headers given here replace the response's own, the content type among them.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The posted body, read no further than a little past the largest payload any command takes.
Result<std::string> read_body(WebKitURISchemeRequest* request, std::string_view command) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    // A post without a body is passed on as zero bytes, not as a failure.
    if (!in) return std::string();
    auto body = read_bounded_body(in, kMaxBodyBytes, command);
    g_object_unref(in);
    return body;
}

// Handles a call whose arguments are bytes. The key is checked before the body is read, so a
// refused post costs no reading. Statuses are 403 for a refused call, 413 for a body that is too
// large or unreadable, 400 for a failed command and 200 for success; each failure carries a JSON
// text, because the script parses such replies as JSON.
void serve_invoke(Shell& s, WebKitURISchemeRequest* request, const Url& url) {
    SoupMessageHeaders* sent = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = sent ? soup_message_headers_get_one(sent, kKeyHeader) : nullptr;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The scheme is registered on the whole web context, so the view is compared as well as the
    // key. The null test has to come before the comparison, since comparing a std::string with a
    // null pointer is undefined.
    if (!s.main || view != s.main->view || !key || s.context.bridge_key != key) {
        log::warn(
            "Refused a call through the page scheme: it did not come from the window's bridge");
        finish(request, 403, "application/json", dump(Json("The call was refused.")), {});
        return;
    }
    // For "/__invoke/save%20it" the ten characters of the prefix are cut and "save%20it" is
    // decoded. on_scheme_request has already matched the prefix; on a shorter path substr would
    // throw.
    std::string name = percent_decode(std::string_view(url.path).substr(kInvokePath.size()));
    Headers headers;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, sent);
    const char *k, *v;
    // Names are lowered so that a command finds them under one spelling, and the key is left out
    // so that no command receives it. When a name occurs twice, the last value stays.
    while (soup_message_headers_iter_next(&it, &k, &v))
        if (g_ascii_strcasecmp(k, kKeyHeader) != 0) {
            gchar* lower = g_ascii_strdown(k, -1);
            headers[lower] = v;
            g_free(lower);
        }
    auto body = read_body(request, name);
    if (!body) {
        log::warn("Refused the body of {}: {}", name, body.error().message());
        finish(request, 413, "application/json", dump(Json(body.error().message())), {});
        return;
    }
    // The answer can come long after this handler has returned, so the request is held here and
    // released in the job that answers it. This needs a reply that is sent exactly once: without
    // one the request stays held, and a second would release it twice.
    g_object_ref(request);
    route_call(
        s, name, Bytes(body->begin(), body->end()), std::move(headers), [request](Response r) {
            // A command may answer on a worker thread while the request belongs to the main one,
            // hence the hop. The response is copied into the job because the caller's own is gone
            // by then.
            on_main([request, r] {
                if (r.ok && r.raw) {
                    // The script recognises bytes by exactly this content type; under any other it
                    // would try to parse the reply as JSON.
                    finish(request, 200, "application/octet-stream",
                           std::string(r.raw->begin(), r.raw->end()), {});
                } else {
                    // The kind of a failure travels beside its words.
                    std::vector<std::pair<std::string, std::string>> kind;
                    // The script hands this on as the `kind` of the rejection to callers that set
                    // `withKind`.
                    if (!r.ok) kind.emplace_back("Tavvel-Error-Kind", kind_name(r.kind));
                    finish(request, r.ok ? 200 : 400, "application/json", dump(r.value), kind);
                }
                g_object_unref(request);
            });
        });
}

// Answers every request on the private scheme: a POST under the invoke path becomes a call, and
// everything else on the page origin is looked up as an asset, whatever its method.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    Shell& s = shell();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = Url::parse(uri ? uri : "");
    if (!url || !uri || !on_page_origin(uri)) {
        finish(request, 404, "text/plain", "The page could not be found.", {});
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Searching backwards from position 0 can match only at the start, so "/a/__invoke/x" is not
    // taken for a call.
    if (method && std::strcmp(method, "POST") == 0 && url->path.rfind(kInvokePath, 0) == 0) {
        serve_invoke(s, request, *url);
        return;
    }
    AssetResponse r = serve_asset(*s.context.assets, s.context.manifest.csp, url->path);
    std::vector<std::pair<std::string, std::string>> headers;
    if (r.content_security_policy)
        headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
    finish(request, r.status, r.content_type, std::move(r.body), headers);
}

// --- the window --------------------------------------------------------------------------

void save_state(Shell& s) {
    if (!s.main || s.window_state_file.empty()) return;
    // Writes what on_configure and on_window_state last recorded, not what the window measures
    // now. A failed write is only logged, and the window closes all the same.
    if (auto st = save_window_state(s.window_state_file, s.main->entry.label, s.main->state); !st)
        log::warn("{}", st.error().message());
}

// Records size and position, but not while the maximized flag is set, so the saved size stays the
// one to return to. With the flag already set, a 1200 by 800 window that grows to 1920 by 1080 is
// still saved as 1200 by 800, beside maximized = true.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
    Shell& s = shell();
    if (!s.main || s.main->state.maximized) return FALSE;
    int w, h, x, y;
    // This size leaves out decorations drawn by GTK itself, as gtk_window_set_default_size expects
    // at the next start. The event's own numbers could include them, and the window would then
    // grow from launch to launch.
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    s.main->state.width = w;
    s.main->state.height = h;
    s.main->state.x = x;
    s.main->state.y = y;
    return FALSE;
}

// The event carries the full set of flags after the change, so the same line records both
// maximizing and restoring.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    Shell& s = shell();
    if (s.main)
        s.main->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    Shell& s = shell();
    // The close button asks as Quit does; the page ends the program when it may.
    if (!s.exit_requested && ask_page_to_quit(s)) return TRUE;
    // Reached when an exit is already under way or the page could not be asked. request_exit and
    // run_desktop test the same flag, which keeps the hook to one run per exit.
    if (!s.exit_requested) {
        s.exit_requested = true;
        if (s.hooks.exit_requested) s.hooks.exit_requested(*s.app);
    }
    // Saved while the window still stands; returning FALSE then lets GTK destroy it. With
    // `closing` set, a later close_main_window returns at once and does not save again.
    save_state(s);
    if (s.main) s.main->closing = true;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
    Shell& s = shell();
    if (s.main) {
        // The widgets go away after this signal, but the MainWindow stays until the program ends.
        // That is why evaluate_in_page and others test the view or window as well as `s.main`.
        s.main->window = nullptr;
        s.main->view = nullptr;
    }
}

// Returning TRUE means the matter was decided here; FALSE leaves it to WebKit, which goes on with
// the load. Decisions about responses are left alone, since only the target address is judged.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    Shell& s = shell();
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // A new window is refused whatever its address; the hook only hears of it and has no say.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (s.hooks.new_window_refused) s.hooks.new_window_refused(target);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    bool allowed;
    // The hook decides alone when it is set. Without one, about:blank and pages of the private
    // origin pass, while an address that cannot be parsed does not.
    if (s.hooks.allow_navigation) {
        allowed = s.hooks.allow_navigation(target);
    } else {
        auto u = Url::parse(target);
        allowed = u && (u->scheme == "about" || on_page_origin(target));
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Null tells WebKit that no view was made for the request. The refusal goes to the same hook that
// on_decide_policy uses.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    Shell& s = shell();
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (s.hooks.new_window_refused) s.hooks.new_window_refused(uri ? uri : "");
    return nullptr;
}

// Runs `body` as an async function in the page and calls `then` once the promise it gives
// has settled, only when it fulfilled. (evaluate_javascript does not wait for a promise.)
void when_page_settles(WebKitWebView* view, const char* body, void (*then)()) {
    // `then` travels as the user data pointer, so it is a plain function without captures and must
    // fetch its state through shell() when it runs. If the promise rejects or the call fails, the
    // finish gives an error and no value, and `then` is not called.
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                g_object_unref(value);
                reinterpret_cast<void (*)()>(data)();
            }
            if (error) g_error_free(error);
        },
        reinterpret_cast<gpointer>(then));
}

// After the first paint: the moment the page says it is ready (every panel in place, every
// event subscription taken), for the start-up benchmark.
void report_ready() {
    Shell& s = shell();
    if (!s.main || !s.main->view) return;
    // The script looks before it watches, because an observer reports only later changes and the
    // mark may already be set. It watches the root element with its subtree, as the body may not
    // exist yet, and stops at the first hit.
    when_page_settles(s.main->view,
                      "return new Promise(r => { const ready = () => document.body && "
                      "document.body.dataset.ready === 'true'; if (ready()) return r(true); new "
                      "MutationObserver((_, o) => { if (ready()) { o.disconnect(); r(true); } "
                      "}).observe(document.documentElement, { attributes: true, subtree: true, "
                      "attributeFilter: ['data-ready'] }); });",
                      [] {
                          std::printf("tavvel: ready\n");
                          // Into a pipe, standard output is buffered in blocks; without the flush
                          // the reader would get the line late, perhaps only at exit, and measure
                          // the wrong moment.
                          std::fflush(stdout);
                      });
}

void report_painted(Shell& s) {
    if (!s.main || !s.main->window) return;
    // A widget has a frame clock only once it is realized; without one nothing is reported.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(s.main->window));
    if (!clock) return;
    // On the heap because the callback runs after this function has returned and needs the id to
    // disconnect itself. The id is known only after connecting, so the callback gets the place
    // where it will be stored.
    auto* handler = new gulong(0);
    *handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
            auto* id = static_cast<gulong*>(data);
            if (*id == 0) return;
            g_signal_handler_disconnect(c, *id);
            *id = 0;
            std::printf("tavvel: first paint\n");
            std::fflush(stdout);
            report_ready();
        }),
        handler, [](gpointer data, GClosure*) { delete static_cast<gulong*>(data); },
        GConnectFlags(0));
    // Asks for a paint, since a window that has nothing new to draw might not give another
    // after-paint signal.
    gtk_widget_queue_draw(GTK_WIDGET(s.main->window));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    Shell& s = shell();
    if (!s.main) return;
    // A higher generation makes settle_call drop answers still owed to the old document, and with
    // `listened` empty deliver_event sends nothing until the new page subscribes.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: its bridge starts empty.
        ++s.main->page_generation;
        s.listened.clear();
    }
    // Set by on_web_process_terminated and cleared here, so that a later ordinary load is not
    // logged as a recovery.
    if (event == WEBKIT_LOAD_FINISHED && s.main->recovering_from) {
        log::info("The page was loaded again after its web process {}.", s.main->recovering_from);
        s.main->recovering_from = nullptr;
    }
    // The flag is cleared before the wait, so a page loaded again does not report a second first
    // paint.
    if (event == WEBKIT_LOAD_FINISHED && s.report_first_paint) {
        s.report_first_paint = false;
        // Two animation frames: the page has then produced its first frame.
        when_page_settles(view,
                          "return new Promise(r => requestAnimationFrame(() => "
                          "requestAnimationFrame(() => r(true))));",
                          [] { report_painted(shell()); });
    }
}

// The page marks a load after a crash by this fragment, so it can say what happened; the
// drafts already hold the text.
constexpr std::string_view kRecoveredFragment = "#recovered";
// A web process that keeps dying is not restarted in a loop: past this many deaths in the
// window below, the window says so and stays as it is.
constexpr std::size_t kMaxCrashesInWindow = 3;
// With three deaths allowed, deaths at 0, 20 and 40 seconds each lead to a new load, and a fourth
// at 55 seconds ends that. Had the fourth come at 61 seconds, the first would have dropped out of
// the window, leaving three, and the page would be loaded again.
constexpr int64_t kCrashWindowMs = 60'000;

// The words complete the sentences in the log. `recovering_from` keeps the bare pointer until the
// next load has finished, so each must be a literal and not a text built on the way.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        default:
            return "was ended";
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    Shell& s = shell();
    // A web process that ends while its window is closing needs no new page.
    if (!s.main || s.main->closing) return;
    // The steady clock does not jump when the time of day is set, so the ages compared below stay
    // true.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    auto& crashes = s.main->crashes_ms;
    std::erase_if(crashes, [&](int64_t t) { return now - t > kCrashWindowMs; });
    crashes.push_back(now);
    log::warn("The page's web process {}.", termination_reason(reason));
    // The subscriptions died with the page. They are cleared here as well as on commit, because
    // after too many deaths no further load follows.
    s.listened.clear();
    if (crashes.size() > kMaxCrashesInWindow) {
        log::error("The page's web process keeps stopping; it is not started again.");
        GtkWidget* dialog = gtk_message_dialog_new(
            s.main->window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
            "The window's page stopped %zu times within a minute and is not started again. "
            "Your unsaved text is kept as drafts; restart Tavvel to go on.",
            crashes.size());
        // Runs a main loop of its own until the dialog is closed, so queued jobs and even an exit
        // can happen meanwhile. Code after it must not count on the window still being there.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return;
    }
    s.main->recovering_from = termination_reason(reason);
    const std::string page =
        std::string(kPageOrigin) + "/" + s.main->entry.page + std::string(kRecoveredFragment);
    webkit_web_view_load_uri(view, page.c_str());
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer) {
    Shell& s = shell();
    // GTK signals the drop before the dropped data is delivered; this mark is how on_drag_data
    // tells that delivery from one during hovering.
    if (s.main) s.main->dropping = true;
    return FALSE;  // the web view goes on with its own handling
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                  gpointer) {
    Shell& s = shell();
    // Data also arrives while a drag only hovers; only a drop counts.
    if (!s.main || !s.main->dropping) return;
    // Cleared at the first delivery after the drop, so further deliveries are ignored until the
    // next one.
    s.main->dropping = false;
    // Null when the data holds no list of URIs; the loop then adds nothing, and g_strfreev accepts
    // null.
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> given;
    for (int i = 0; uris && uris[i]; ++i) given.emplace_back(uris[i]);
    g_strfreev(uris);
    auto files = split_local_files(given);
    tell_not_local(files.not_local, "Drop");
    if (!files.paths.empty() && s.hooks.dropped) s.hooks.dropped(*s.app, files.paths);
}

// Tells whether a saved corner still lies on a connected monitor, so that the window does not open
// out of sight after a screen was removed. Right and bottom edges are exclusive: on a monitor 1920
// wide at 0, x = 1919 counts and x = 1920 does not.
bool position_on_a_monitor(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
    }
    return false;
}

// Switches the dark or light variant while the program runs; the change is made on the
// main thread, whichever thread asked for it.
void apply_appearance_now(Appearance look) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Following the system means taking the program's own value back. Setting FALSE instead would
    // keep overriding the desktop's choice.
    if (look.mode == Appearance::Mode::System) {
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    } else {
        g_object_set(settings, "gtk-application-prefer-dark-theme",
                     look.mode == Appearance::Mode::Dark ? TRUE : FALSE, nullptr);
    }
}

class GtkAppearanceSwitch final : public AppearanceSwitch {
  public:
    void apply(Appearance look) override {
        // g_idle_add may be called from any thread, and the callback then runs in the main loop.
        // The choice is boxed on the heap because the argument is gone by then; the unique_ptr
        // frees the box after its single run.
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Appearance> boxed(static_cast<Appearance*>(data));
                apply_appearance_now(*boxed);
                return G_SOURCE_REMOVE;
            },
            new Appearance(look));
    }
};

}  // namespace

// Looks for an entry whose name starts with "renderD", such as renderD128. A missing or unreadable
// folder sets `ec` instead of throwing and counts as having none, upon which run_desktop turns
// accelerated compositing off.
bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

void register_page_scheme(Shell& s) {
    // The scheme belongs to the web context and not to a view, so run_desktop registers it once,
    // before any window loads a page from it.
    std::string scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), on_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    // Marked as secure, the scheme is treated like https where the engine asks for a secure
    // origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Builds the window in a local object and hands it to `s.main` only when the signals are
// connected; handlers that fire earlier find `s.main` empty and return. A manifest without a
// usable main window ends the function before any widget exists.
Status build_main_window(Shell& s) {
    verify_main_thread();
    auto entry = TRY(find_main_window(s.context.manifest));
    auto m = std::make_unique<MainWindow>();
    m->entry = entry;

    // The appearance the setup chose: a dark or light variant of the theme, else the system's.
    if (auto look = s.app->try_state<Appearance>(); look && look->mode != Appearance::Mode::System)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     look->mode == Appearance::Mode::Dark ? TRUE : FALSE, nullptr);
    s.app->manage<AppearanceSwitch>(std::make_shared<GtkAppearanceSwitch>());

    auto saved_all = read_window_states(s.window_state_file);
    std::optional<WindowState> saved;
    // States are stored by window label. Without an entry `saved` stays empty, and the size has to
    // come from the manifest's values.
    if (auto it = saved_all.find(entry.label); it != saved_all.end()) saved = it->second;
    Size size =
        initial_size(saved, {entry.width, entry.height}, {entry.min_width, entry.min_height});
    // Recorded at once, so that a window closed before its first configure event still has a real
    // size to save.
    m->state.width = size.width;
    m->state.height = size.height;

    GtkWidget* window = gtk_application_window_new(s.gapp);
    m->window = GTK_WINDOW(window);
    gtk_window_set_title(m->window, entry.title.c_str());
    gtk_window_set_default_size(m->window, size.width, size.height);
    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    gtk_window_set_geometry_hints(m->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(m->window, entry.resizable);
    gtk_window_set_decorated(m->window, entry.decorations);
    if (GdkPixbuf* icon = make_window_icon()) {
        gtk_window_set_icon(m->window, icon);
        g_object_unref(icon);
    }
    // The old place is used only when both coordinates are known and still on a monitor. Otherwise
    // the window manager chooses, and the state holds no position until on_configure records one.
    if (saved && saved->x && saved->y && position_on_a_monitor(*saved->x, *saved->y)) {
        gtk_window_move(m->window, *saved->x, *saved->y);
        m->state.x = saved->x;
        m->state.y = saved->y;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // the colons must equal the registered name, which is also the one the script looks up in
    // messageHandlers.
    g_signal_connect(content, "script-message-received::tavvel", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "tavvel");
    std::string source = kBridgeScript;
    // 5 is the length of the placeholder. Only the first occurrence is replaced, so the script may
    // hold it once; if it were missing, find would return npos and replace would throw.
    source.replace(source.find("@KEY@"), 5, s.context.bridge_key);
    std::string allow_pattern = std::string(kPageOrigin) + "/*";
    // The array is read up to its null entry. Passing null in place of the list would inject the
    // script, and the key with it, into pages of every origin.
    const gchar* allow[] = {allow_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Requests for new windows reach the handler below, which refuses and logs each one.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    if (!s.accelerated_compositing)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (std::getenv("TAVVEL_PAGE_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // The context, the content manager and the automation flag can be given only while the view is
    // being constructed, hence g_object_new with properties. The view takes its own references, so
    // the two released below live on with it.
    m->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    g_signal_connect(m->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(m->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(m->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    // Here the page itself asks to close, so the exit goes ahead without the question that
    // on_delete puts to it.
    g_signal_connect(m->view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer) { request_exit(shell(), 0); }),
                     nullptr);
    if (entry.drops_enabled) {
        g_signal_connect(m->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
        g_signal_connect(m->view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    }
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

    // The window takes ownership of the view, so destroying the window destroys both.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m->view));
    // Must come before the load: on_load_changed ignores events while `s.main` is empty, and the
    // first page's generation and paint report would be missed.
    s.main = std::move(m);
    // Asked for after the normal size was set, so that leaving the maximized state returns to that
    // size.
    if (saved && saved->maximized) gtk_window_maximize(s.main->window);
    std::string page = std::string(kPageOrigin) + "/" + entry.page;
    webkit_web_view_load_uri(s.main->view, page.c_str());
    gtk_widget_show_all(window);
    return ok();
}

void present_main_window(Shell& s) {
    verify_main_thread();
    if (s.main && s.main->window) gtk_window_present(s.main->window);
}

void close_main_window(Shell& s) {
    verify_main_thread();
    if (!s.main || !s.main->window || s.main->closing) return;
    // The state is written while the window still exists. `closing` is set before the destroy, so
    // that a web process ending with its view is not taken for a crash and loaded again.
    // gtk_widget_destroy sends no delete-event, so on_delete does not run on this path.
    save_state(s);
    s.main->closing = true;
    gtk_widget_destroy(GTK_WIDGET(s.main->window));
}

void evaluate_in_page(Shell& s, const std::string& script) {
    verify_main_thread();
    if (!s.main || !s.main->view) return;
    // No callback is given, so the script's result and any error it throws are dropped. The length
    // is passed along, so the text is not measured by a terminating zero.
    webkit_web_view_evaluate_javascript(s.main->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void deliver_event(Shell& s, const std::string& event, const Json& payload) {
    verify_main_thread();
    // An event nobody in the page listens to stops here, before it is written as JSON and sent to
    // the web process. A count of zero or less is treated like a missing entry.
    auto it = s.listened.find(event);
    if (it == s.listened.end() || it->second <= 0) return;
    evaluate_in_page(s, event_script(event, payload));
}

// The name goes through dump as well, which quotes and escapes it. An event "saved" with the
// payload {"n":1} becomes a call of emit("saved", {"n":1}).
std::string event_script(const std::string& event, const Json& payload) {
    return "window.__TAVVEL_BRIDGE__ && window.__TAVVEL_BRIDGE__.emit(" + dump(Json(event)) + ", " +
           dump(payload) + ");";
}

// Draws a rounded square with two bars in the shape of a T. The caller owns the returned pixbuf
// and must release it; it can be null.
GdkPixbuf* make_window_icon() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    const double r = 7;
    // Each arc's centre lies 7 pixels in from two edges: the first, around (25, 7), runs from (25,
    // 0) to (32, 7). Cairo joins the end of one arc to the start of the next with a straight line,
    // which gives the sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, 32 - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, 32 - r, 32 - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, 32 - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x2f / 255.0, 0x5d / 255.0, 0x50 / 255.0);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0xf4 / 255.0, 0xef / 255.0, 0xe6 / 255.0);
    // The crossbar ends at 9 + 3.5 = 12.5, where the upright begins. Both are centred on 16, the
    // middle of the icon: 8 + 16 / 2 and 14.2 + 3.6 / 2.
    cairo_rectangle(cr, 8, 9, 16, 3.5);
    cairo_rectangle(cr, 14.2, 12.5, 3.6, 11.5);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The pixels are copied into the pixbuf, so the surface can be destroyed right after.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    return pixbuf;
}

}  // namespace tavvel_lib::shell::gtk
