// Native dialogs: GTK's file choosers (the portal's where one runs) and message boxes. The
// core asks from worker threads; the dialog runs on the main thread while the caller waits.

#include <future>

#include "shell/gtk/shell_gtk.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

std::vector<std::filesystem::path> run_dialog(const DialogRequest& request) {
    Shell& s = shell();
    GtkWindow* parent = s.main ? s.main->window : nullptr;
    if (request.kind == DialogRequest::Kind::Message) {
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_OK, "%s", request.message.c_str());
        if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return {};
    }
    GtkFileChooserAction action =
        request.kind == DialogRequest::Kind::PickFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
        : request.kind == DialogRequest::Kind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, request.kind == DialogRequest::Kind::PickFiles);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // Without a start the desktop shows "Recent", where a folder cannot even be chosen: the
    // home folder is where a person looks first.
    if (request.start_dir) {
        gtk_file_chooser_set_current_folder(fc, request.start_dir->c_str());
    } else {
        gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    }
    if (request.suggested_name && action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(fc, request.suggested_name->c_str());
    for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
    std::vector<std::string> uris;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // By URI: a choice that is not a local file would otherwise vanish without a word.
        GSList* chosen = gtk_file_chooser_get_uris(fc);
        for (GSList* l = chosen; l; l = l->next) {
            uris.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(chosen);
    }
    g_object_unref(chooser);
    auto files = split_local_files(uris);
    tell_not_local(files.not_local, "File dialog");
    return std::vector<std::filesystem::path>(files.paths.begin(), files.paths.end());
}

class GtkDialogs : public Dialogs {
  public:
    std::vector<std::filesystem::path> show(const DialogRequest& request) override {
        if (g_main_context_is_owner(g_main_context_default())) return run_dialog(request);
        auto promise = std::make_shared<std::promise<std::vector<std::filesystem::path>>>();
        auto future = promise->get_future();
        on_main([promise, request] { promise->set_value(run_dialog(request)); });
        try {
            return future.get();
        } catch (const std::future_error&) {
            return {};  // the event loop ended before the dialog could run
        }
    }
};

}  // namespace

std::shared_ptr<Dialogs> make_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace tavvel_lib::shell::gtk
