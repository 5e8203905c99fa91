/*
 * Builds the menu description from the model, the dynamic items and the accelerator overrides,
 * sets it on the menu bar, and forwards accepted clicks as `menu:command` events. Installation has
 * to come first, since it registers the run-time state and, once a first menu is set, the model
 * that a rebuild looks up. The setters store their value under the run-time lock and then rebuild
 * the whole menu. The click filter is made once from the model and is unaffected by rebuilds.
 */
#include "menu/native.hpp"

#include <algorithm>

#include "shell/headless/headless_menu_bar.hpp"
#include "util/log.hpp"

namespace tavvel_lib::menu {

Result<DynamicMenuItem> DynamicMenuItem::from_json(const Json& value) {
    if (value.is_array()) {
        // The array form is positional and must have exactly two elements: ["tavvel:7", "Notes"]
        // gives the id "tavvel:7" and the label "Notes".
        if (value.size() != 2)
            return fail(Error("invalid length " + std::to_string(value.size()) +
                              ", expected struct DynamicMenuItem with 2 elements"));
        return DynamicMenuItem{TRY(util::json::read<std::string>(value[0])),
                               TRY(util::json::read<std::string>(value[1]))};
    }
    auto r = TRY(util::json::ObjectReader::open(value, "struct DynamicMenuItem"));
    DynamicMenuItem item;
    item.id = TRY(r.required<std::string>("id"));
    item.label = TRY(r.required<std::string>("label"));
    return item;
}

namespace native {

shell::MenuDescription build_menu(const AppMenuModel& model,
                                  const std::vector<DynamicMenuItem>& dynamic_items,
                                  const AcceleratorOverrides& overrides) {
    shell::MenuDescription out;
    for (const auto& submenu : model.submenus) {
        shell::MenuSubmenu made{submenu.title, {}};
        if (submenu.source) {
            // With no items the submenu's title is left out too, instead of opening onto nothing.
            // It appears at its place in the model's order on the first rebuild that has items.
            if (dynamic_items.empty()) continue;
            for (const auto& item : dynamic_items) {
                shell::MenuEntry e;
                e.id = item.id;
                e.label = item.label;
                made.entries.push_back(std::move(e));
            }
            out.push_back(std::move(made));
            continue;
        }
        for (const auto& item : submenu.items) {
            shell::MenuEntry e;
            if (const auto* p = std::get_if<AppMenuItem::Predefined>(&item.value)) {
                e.kind = shell::MenuEntry::Kind::Standard;
                e.role = p->role;
            } else if (std::holds_alternative<AppMenuItem::Separator>(item.value)) {
                e.kind = shell::MenuEntry::Kind::Separator;
            } else {
                // The two other alternatives are excluded above, so this get cannot throw.
                const auto& c = std::get<AppMenuItem::Command>(item.value);
                e.id = c.id;
                e.label = c.label;
                e.enabled = c.enabled;
                // A disabled command gets no shortcut, even when an override names it.
                if (c.enabled)
                    e.accelerator = effective_accelerator(c.accelerator, c.id, overrides);
                // The check sees the converted text, and the entry keeps its accelerator whatever
                // the outcome. It runs on every build, so a suspect shortcut is logged again at
                // each rebuild.
                if (e.accelerator) warn_on_suspect_accelerator(c.id, *e.accelerator);
            }
            made.entries.push_back(std::move(e));
        }
        out.push_back(std::move(made));
    }
    return out;
}

// Dynamic items are covered by their prefix alone, so the filter stays valid when the tavvels
// change. The strings are copied, and the filter does not depend on the model's lifetime.
ClickFilter::ClickFilter(const AppMenuModel& model) {
    for (const auto& submenu : model.submenus) {
        if (submenu.source) prefixes_.emplace_back(command_prefix(*submenu.source));
        for (const auto& item : submenu.items)
            if (const auto* c = std::get_if<AppMenuItem::Command>(&item.value))
                command_ids_.push_back(c->id);
    }
    // Sorting serves both the binary search in forwards and unique, which drops only neighbouring
    // duplicates.
    std::sort(command_ids_.begin(), command_ids_.end());
    command_ids_.erase(std::unique(command_ids_.begin(), command_ids_.end()), command_ids_.end());
}

bool ClickFilter::forwards(const std::string& id) const {
    if (std::binary_search(command_ids_.begin(), command_ids_.end(), id)) return true;
    // Searching backwards from position 0 can match only at the start: "tavvel:42" passes,
    // "my-tavvel:42" does not.
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& p) { return id.rfind(p, 0) == 0; });
}

namespace {

// The front's menu bar; a front without one gets the menu that is kept and not shown.
std::shared_ptr<shell::MenuBar> menu_bar(shell::App& app) {
    if (auto bar = app.try_state<shell::MenuBar>()) return bar;
    app.manage<shell::MenuBar>(std::make_shared<shell::HeadlessMenuBar>());
    return app.try_state<shell::MenuBar>();
}

// Steps after the run-time state exists: a model that failed to parse, or a menu that could
// not be set, leaves the model and the handler unregistered.
Status install_parsed(shell::App& app, Result<AppMenuModel> parsed) {
    auto model = TRY(std::move(parsed));
    // Made before the model is moved into the app's state below, after which the local one must
    // not be read.
    auto filter = std::make_shared<ClickFilter>(model);
    auto bar = menu_bar(app);
    // No items or overrides are known yet, so the first menu has no tavvels submenu and carries
    // the model's own shortcuts.
    TRY(bar->set_menu(build_menu(model, {}, {})));
    app.manage<MenuModel>(std::make_shared<MenuModel>(MenuModel{std::move(model)}));
    // The handler outlives nothing it points to: the app handle it keeps is borrowed.
    bar->on_click([app = app.borrowed(), filter](const std::string& id) {
        if (!filter->forwards(id)) return;
        app.emit("menu:command", MenuCommandPayload{id}.to_json());
    });
    return ok();
}

}  // namespace

// The run-time state is registered before parsing, so it exists even when the model turns out to
// be bad.
Status install(shell::App& app) {
    app.manage_new<MenuRuntime>();
    return install_parsed(app, parse_model());
}

Status install(shell::App& app, std::string_view model_text) {
    app.manage_new<MenuRuntime>();
    return install_parsed(app, parse_model(model_text));
}

Status rebuild(shell::App& app) {
    auto model = TRY(app.state<MenuModel>());
    auto runtime = TRY(app.state<MenuRuntime>());
    // The description is built under the lock and returned by value, so set_menu runs after the
    // lock is released.
    auto menu = TRY(runtime->with_state([&](MenuRuntimeInner& inner) {
        return build_menu(model->model, inner.dynamic_items, inner.accelerator_overrides);
    }));
    return menu_bar(app)->set_menu(menu);
}

// The rebuild stays outside the callback because it takes the same lock itself.
Status set_tavvels(shell::App& app, std::vector<DynamicMenuItem> items) {
    auto runtime = TRY(app.state<MenuRuntime>());
    TRY(runtime->with_state([&](MenuRuntimeInner& inner) {
        inner.dynamic_items = std::move(items);
        return true;
    }));
    return rebuild(app);
}

// The map is replaced, not merged: an id absent from the new one returns to its model shortcut,
// and an empty map restores them all.
Status set_accelerators(shell::App& app, AcceleratorOverrides overrides) {
    auto runtime = TRY(app.state<MenuRuntime>());
    TRY(runtime->with_state([&](MenuRuntimeInner& inner) {
        inner.accelerator_overrides = std::move(overrides);
        return true;
    }));
    return rebuild(app);
}

}  // namespace native
}  // namespace tavvel_lib::menu
