// The application's menu bar on GTK: a GMenuModel set on the GtkApplication, whose command
// items activate one application action with the item's id as target. Their shortcuts are
// the application's accelerators for that action and target, so they work wherever the
// window has the focus, the web view included.

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/shell_gtk.hpp"
#include "shell/menu_bar.hpp"
#include "util/log.hpp"

namespace tavvel_lib::shell::gtk {
namespace {

constexpr const char* kCommandAction = "menu-command";
constexpr const char* kRoleAction = "menu-role";
// Never enabled: the items whose feature is not in this build point at it, so the desktop
// shows them greyed out.
constexpr const char* kUnavailableAction = "menu-unavailable";
// Where the legal documents the user accepted can be read again.
constexpr const char* kAboutLegal =
    "The Terms of Service, the Privacy Policy and the list of subprocessors are under "
    "Help, Open Documentation, About Tavvel and legal documents.";

struct RoleItem {
    MenuRole role;
    const char* name;
    const char* accelerator;  // the desktop's own chord, or null
};

// The desktop's own items. Services, Hide Others and Show All have no counterpart here and
// are left out of the menu.
constexpr RoleItem kRoles[] = {
    {MenuRole::About, "about", nullptr},
    {MenuRole::Hide, "hide", nullptr},
    {MenuRole::Quit, "quit", "<Control>q"},
    // The web view handles the editing chords itself; the items only name them.
    {MenuRole::Undo, "undo", nullptr},
    {MenuRole::Redo, "redo", nullptr},
    {MenuRole::Cut, "cut", nullptr},
    {MenuRole::Copy, "copy", nullptr},
    {MenuRole::Paste, "paste", nullptr},
    {MenuRole::SelectAll, "select_all", nullptr},
    {MenuRole::Minimize, "minimize", nullptr},
};

const RoleItem* role_item(MenuRole role) {
    for (const auto& r : kRoles)
        if (r.role == role) return &r;
    return nullptr;
}

void perform_role(const std::string& name) {
    Shell& s = shell();
    WebKitWebView* view = s.main ? s.main->view : nullptr;
    GtkWindow* window = s.main ? s.main->window : nullptr;
    auto edit = [view](const char* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    if (name == "about") {
        const auto& m = s.context.manifest;
        gtk_show_about_dialog(window, "program-name", m.display_name.c_str(), "version",
                              m.version.c_str(), "comments", kAboutLegal, nullptr);
    } else if (name == "hide" || name == "minimize") {
        if (window) gtk_window_iconify(window);
    } else if (name == "quit") {
        if (!ask_page_to_quit(s)) request_exit(s, 0);
    } else if (name == "undo") {
        edit(WEBKIT_EDITING_COMMAND_UNDO);
    } else if (name == "redo") {
        edit(WEBKIT_EDITING_COMMAND_REDO);
    } else if (name == "cut") {
        edit(WEBKIT_EDITING_COMMAND_CUT);
    } else if (name == "copy") {
        edit(WEBKIT_EDITING_COMMAND_COPY);
    } else if (name == "paste") {
        edit(WEBKIT_EDITING_COMMAND_PASTE);
    } else if (name == "select_all") {
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    }
}

class GtkMenuBar : public MenuBar {
  public:
    Status set_menu(const MenuDescription& menu) override {
        verify_main_thread();
        Shell& s = shell();
        if (!s.gapp) return fail("The menu bar could not be set: the application is not running.");
        ensure_actions(s);
        std::vector<std::pair<std::string, std::string>> accels;
        GMenu* bar = g_menu_new();
        for (const auto& submenu : menu) {
            GMenu* items = g_menu_new();
            GMenu* section = g_menu_new();
            auto close_section = [&] {
                if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                    g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
            };
            for (const auto& entry : submenu.entries) {
                switch (entry.kind) {
                    case MenuEntry::Kind::Separator:
                        close_section();
                        break;
                    case MenuEntry::Kind::Command:
                        append_command(section, entry, accels);
                        break;
                    case MenuEntry::Kind::Standard:
                        append_role(section, entry.role, s.context.manifest.display_name, accels);
                        break;
                }
            }
            close_section();
            g_object_unref(section);
            g_menu_append_submenu(bar, literal_menu_label(submenu.title).c_str(),
                                  G_MENU_MODEL(items));
            g_object_unref(items);
        }
        // The shortcuts of the menu before go with it.
        const gchar* none[] = {nullptr};
        for (const auto& name : accelerated_)
            gtk_application_set_accels_for_action(s.gapp, name.c_str(), none);
        accelerated_.clear();
        for (const auto& [name, accel] : accels) {
            const gchar* list[] = {accel.c_str(), nullptr};
            gtk_application_set_accels_for_action(s.gapp, name.c_str(), list);
            accelerated_.push_back(name);
        }
        // The window's menu bar follows one model: its items are replaced, so the shown bar
        // changes with them (a new model set on the application would not reach the window).
        if (!model_) {
            model_ = g_menu_new();
            gtk_application_set_menubar(s.gapp, G_MENU_MODEL(model_));
        }
        g_menu_remove_all(model_);
        for (int i = 0, n = g_menu_model_get_n_items(G_MENU_MODEL(bar)); i < n; ++i) {
            GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(bar), i);
            g_menu_append_item(model_, item);
            g_object_unref(item);
        }
        g_object_unref(bar);
        return ok();
    }

    void on_click(std::function<void(const std::string& id)> handler) override {
        handler_ = std::move(handler);
    }

    Status run_on_main(std::function<void()> task) override {
        on_main(std::move(task));
        return ok();
    }

  private:
    void ensure_actions(Shell& s) {
        if (actions_made_) return;
        actions_made_ = true;
        GSimpleAction* command = g_simple_action_new(kCommandAction, G_VARIANT_TYPE_STRING);
        g_signal_connect(command, "activate",
                         G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer self) {
                             auto* bar = static_cast<GtkMenuBar*>(self);
                             if (target && bar->handler_)
                                 bar->handler_(g_variant_get_string(target, nullptr));
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(s.gapp), G_ACTION(command));
        g_object_unref(command);
        GSimpleAction* role = g_simple_action_new(kRoleAction, G_VARIANT_TYPE_STRING);
        g_signal_connect(role, "activate",
                         G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer) {
                             if (target) perform_role(g_variant_get_string(target, nullptr));
                         }),
                         nullptr);
        g_action_map_add_action(G_ACTION_MAP(s.gapp), G_ACTION(role));
        g_object_unref(role);
        GSimpleAction* unavailable = g_simple_action_new(kUnavailableAction, G_VARIANT_TYPE_STRING);
        g_simple_action_set_enabled(unavailable, FALSE);
        g_action_map_add_action(G_ACTION_MAP(s.gapp), G_ACTION(unavailable));
        g_object_unref(unavailable);
    }

    static void append_command(GMenu* section, const MenuEntry& entry,
                               std::vector<std::pair<std::string, std::string>>& accels) {
        GMenuItem* item = g_menu_item_new(literal_menu_label(entry.label).c_str(), nullptr);
        GVariant* target = g_variant_new_string(entry.id.c_str());
        const char* action = entry.enabled ? kCommandAction : kUnavailableAction;
        g_menu_item_set_action_and_target_value(item, (std::string("app.") + action).c_str(),
                                                target);
        if (entry.enabled && entry.accelerator) {
            // A chord the desktop cannot read leaves the item without a shortcut.
            auto text = desktop_accelerator(*entry.accelerator);
            guint key = 0;
            GdkModifierType mods{};
            if (text) gtk_accelerator_parse(text->c_str(), &key, &mods);
            if (text && key != 0) {
                gchar* name =
                    g_action_print_detailed_name((std::string("app.") + kCommandAction).c_str(),
                                                 g_variant_new_string(entry.id.c_str()));
                accels.emplace_back(name, *text);
                g_free(name);
            }
        }
        g_menu_append_item(section, item);
        g_object_unref(item);
    }

    static void append_role(GMenu* section, MenuRole role, const std::string& product,
                            std::vector<std::pair<std::string, std::string>>& accels) {
        const RoleItem* r = role_item(role);
        if (!r) return;
        GMenuItem* item = g_menu_item_new(
            literal_menu_label(standard_item_label(role, product)).c_str(), nullptr);
        g_menu_item_set_action_and_target_value(item, (std::string("app.") + kRoleAction).c_str(),
                                                g_variant_new_string(r->name));
        if (r->accelerator) {
            gchar* name = g_action_print_detailed_name((std::string("app.") + kRoleAction).c_str(),
                                                       g_variant_new_string(r->name));
            accels.emplace_back(name, r->accelerator);
            g_free(name);
        }
        g_menu_append_item(section, item);
        g_object_unref(item);
    }

    std::function<void(const std::string&)> handler_;
    std::vector<std::string> accelerated_;
    GMenu* model_ = nullptr;  // the application's menu bar, kept for the process
    bool actions_made_ = false;
};

}  // namespace

std::shared_ptr<MenuBar> make_menu_bar() { return std::make_shared<GtkMenuBar>(); }

}  // namespace tavvel_lib::shell::gtk
