// Files the desktop hands over by URI (a drop, a file chooser): only those on this computer
// can be opened, and the others are said to be left out instead of vanishing.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"
#include "shell/gtk/shell_gtk.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell::gtk {

namespace {

// The path of a file URI naming no host, "localhost" or this computer's name.
std::optional<std::string> local_path(const std::string& uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    std::optional<std::string> out;
    if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                 g_ascii_strcasecmp(host, g_get_host_name()) == 0)) {
        out = path;
    }
    g_free(host);
    g_free(path);
    return out;
}

}  // namespace

LocalFiles split_local_files(const std::vector<std::string>& uris) {
    LocalFiles out;
    for (const auto& uri : uris) {
        if (auto path = local_path(uri)) {
            out.paths.push_back(std::move(*path));
            continue;
        }
        // The name alone: an address may carry a user name or a password.
        GFile* file = g_file_new_for_uri(uri.c_str());
        gchar* name = g_file_get_basename(file);
        gchar* scheme = g_file_get_uri_scheme(file);
        out.not_local.push_back({name && *name ? name : "(unnamed)", scheme ? scheme : ""});
        g_free(scheme);
        g_free(name);
        g_object_unref(file);
    }
    return out;
}

std::string not_local_message(const std::vector<NotLocalFile>& files) {
    std::string names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) names += i + 1 == files.size() ? " and " : ", ";
        names += "\u201c" + files[i].name + "\u201d";
    }
    const bool one = files.size() == 1;
    return names + (one ? " is" : " are") + " not on this computer, so Tavvel can't open " +
           (one ? "it" : "them") + ". Copy " + (one ? "it" : "them") +
           " to a folder on this computer first.";
}

void tell_not_local(const std::vector<NotLocalFile>& files, const char* where) {
    if (files.empty()) return;
    std::string schemes;
    for (const auto& f : files) schemes += (schemes.empty() ? "" : ", ") + f.scheme;
    log::warn("{}: left out {} item(s) that are not local files (schemes: {})", where, files.size(),
              schemes);
    // Shown once the current gesture is over, never inside a drop's own handler.
    on_main([message = not_local_message(files)] {
        DialogRequest request;
        request.kind = DialogRequest::Kind::Message;
        request.title = "Not a local file";
        request.message = message;
        (void)make_dialogs()->show(request);
    });
}

}  // namespace tavvel_lib::shell::gtk
