#include "support/session_bus.hpp"

#include <gio/gio.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace tavvel_test {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

constexpr std::chrono::seconds kStartBound{10};

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    const auto config = dir_ / "session.conf";
    // The socket lies in the temporary folder and the policy lets clients own names and send
    // freely, so tests stay apart from the desktop's own bus.
    write_file(config,
               "<busconfig><type>session</type><listen>unix:tmpdir=" + dir_.path().string() +
                   "</listen><auth>EXTERNAL</auth><policy context='default'>"
                   "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                   "<allow own='*'/></policy></busconfig>\n");
    daemon_.emplace(BackgroundProcess::start(
        "/usr/bin/dbus-daemon",
        {"--config-file=" + config.string(), "--print-address", "--nofork", "--nopidfile"}));
    // The newline shows that a whole line has arrived; without it the address could be cut short.
    if (!daemon_->wait_for_output("\n", kStartBound)) return;
    const std::string& out = daemon_->output();
    // Standard error shares the pipe, so other text may come before the address.
    const auto start = out.find("unix:");
    if (start == std::string::npos) return;
    address_ = out.substr(start, out.find('\n', start) - start);
}

// Shared by the owner and the bus thread. The mutex guards `calls` and `held`; the other fields
// are set before the thread starts and not changed after.
struct FakeFileManager::State {
    bool answers = true;
    mutable std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::vector<GDBusMethodInvocation*> held;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
};

namespace {

// Runs on the bus thread, from inside its main loop.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<FakeFileManager::State*>(data);
    if (g_strcmp0(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
        return;
    }
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // The "&s" forms borrow their strings from `parameters`, so they are not freed here; the
    // iterator is owned and must be.
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    std::vector<std::string> uris;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
    g_variant_iter_free(iter);
    std::lock_guard lock(state->mutex);
    // Recorded before the reply goes out, so a caller that has its answer will find the call in
    // calls().
    state->calls.push_back(std::move(uris));
    if (state->answers) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // Returning a value or an error uses up the invocation, so a held one stays valid until
        // the thread answers it on its way out.
        state->held.push_back(invocation);
    }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

FakeFileManager::FakeFileManager(const std::string& address, bool answers)
    : state_(std::make_shared<State>()) {
    state_->answers = answers;
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    // Shared with the thread, which may still set the promise after the constructor has stopped
    // waiting.
    auto started = std::make_shared<std::promise<bool>>();
    auto ready = started->get_future();
    thread_ = std::thread([state = state_, address, started] {
        // Must come before the object is registered: GLib delivers method calls to the context
        // that is the thread's default at that moment.
        g_main_context_push_thread_default(state->context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        bool owned = false;
        if (bus) {
            // The object is registered before the name is requested, so nobody can reach the name
            // and find no object behind it.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &kVTable, state.get(), nullptr,
                                              nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                // Any other code, or a failed call, leaves `owned` false; the loop is then skipped
                // and the thread goes straight to its cleanup.
                owned = code == 1;
                g_variant_unref(reply);
            }
        }
        g_clear_error(&error);
        // Reported before the loop starts, because g_main_loop_run blocks until the destructor
        // quits it.
        started->set_value(owned);
        if (owned) g_main_loop_run(state->loop);
        {
            std::lock_guard lock(state->mutex);
            // Held callers get an error while the connection is still open, instead of waiting for
            // their own timeout.
            for (auto* held : state->held) {
                g_dbus_method_invocation_return_dbus_error(
                    held, "org.freedesktop.DBus.Error.Failed", "stopped");
            }
            state->held.clear();
        }
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(state->context);
    });
    // get() runs only when the result is there, so a thread that is stuck yields false after the
    // bound rather than blocking here.
    ready_ = ready.wait_for(kStartBound) == std::future_status::ready && ready.get();
}

FakeFileManager::~FakeFileManager() {
    // Quit from inside the loop, so a loop that has not started running yet still stops.
    GSource* stop = g_idle_source_new();
    g_source_set_callback(
        stop,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop, nullptr);
    // Attaching from another thread is allowed and wakes the loop. If the loop never ran, the
    // source is simply never called.
    g_source_attach(stop, state_->context);
    g_source_unref(stop);
    // The thread still uses the loop and the context until it ends, so both are released only
    // after the join.
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

std::vector<std::vector<std::string>> FakeFileManager::calls() const {
    // The copy is made under the lock, as the bus thread may be adding a call.
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace tavvel_test
