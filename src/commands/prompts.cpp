/*
 * Answers the prompt settings commands by translating invocation arguments into calls on the
 * prompt registry and its results into JSON. Each handler takes the registry from the services and
 * keeps that handle for the whole call. Arguments are read through TRY, so a bad one ends the call
 * before the registry is changed. No handler keeps a copy of prompt data between calls, so a
 * listing made after an override, a restore or a reload asks the registry afresh.
 */
#include "commands/prompts.hpp"

#include "commands/args.hpp"
#include "prompts/registry.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands {
namespace {

using prompts::PromptRegistry;

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// [{id, description, language, is_customized}], one per loaded prompt.
Result<Json> list_prompts(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    Json out = Json::array();
    for (const auto& key : registry->list_ids()) {
        auto prompt = registry->get_by_key(key);
        // An id whose lookup fails is skipped, so one such prompt shortens the list instead of
        // failing the whole call.
        if (!prompt) continue;
        Json info = Json::object();
        info["id"] = key;
        info["description"] = prompt->description;
        info["language"] = prompt->language;
        info["is_customized"] = registry->is_customized(key);
        out.push_back(std::move(info));
    }
    return out;
}

Result<Json> get_prompt(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    // Answers with the system text alone; the user template is reached through get_prompt_details.
    // An id the registry can't resolve ends the call with the registry's error.
    return Json(TRY(registry->get_by_key(id)).system);
}

// Compares the bundled prompt with the one the registry now yields and reports a text as an
// override only where the two differ. With a bundled system text "A" and a current one "B",
// default_system is "A" and override_system is "B"; with "A" in both, override_system is null.
Result<Json> get_prompt_details(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    const auto def = TRY(PromptRegistry::bundled_default(id));
    // The flag is the registry's own answer and isn't derived from the text comparison below.
    const bool customized = registry->is_customized(id);
    std::optional<std::string> override_system;
    std::optional<std::string> override_user;
    // A failed lookup here is not an error: both overrides stay null and the defaults are still
    // returned.
    if (auto effective = registry->get_by_key(id)) {
        if (effective->system != def.system) override_system = effective->system;
        // The default may have no user template, so its presence is tested before it is
        // dereferenced. A current prompt without a user template leaves override_user null, the
        // same answer as an unchanged one.
        if (effective->user && (!def.user || *effective->user != *def.user)) {
            override_user = effective->user;
        }
    }
    Json required = Json::array();
    Json required_user = Json::array();
    // An id that maps to no PromptId keeps the two empty arrays, so both keys are present in each
    // successful answer.
    if (const auto pid = prompts::prompt_id_from_str(id)) {
        required = string_array(prompts::required_system_placeholders(*pid));
        required_user = string_array(prompts::required_user_placeholders(*pid));
    }
    Json out = Json::object();
    out["id"] = id;
    out["description"] = def.description;
    out["default_system"] = def.system;
    out["override_system"] = text_or_null(override_system);
    out["default_user"] = text_or_null(def.user);
    out["override_user"] = text_or_null(override_user);
    out["is_customized"] = customized;
    out["required_placeholders"] = std::move(required);
    out["required_user_placeholders"] = std::move(required_user);
    return out;
}

Result<Json> set_prompt_override(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    const auto system = TRY(arg<std::string>(inv, "system"));
    // The user text is optional and goes to the registry as read, so an absent one arrives there
    // as an empty optional.
    const auto user = TRY(opt_arg<std::string>(inv, "user"));
    TRY(registry->set_override(id, system, user));
    return Json(nullptr);
}

Result<Json> reset_prompt_override(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    TRY(registry->remove_override(id));
    return Json(nullptr);
}

Result<Json> restore_default_prompts(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    TRY(registry->restore_defaults());
    // The count is read after the restore, so it describes the registry as the restore left it.
    return Json(registry->count());
}

Result<Json> reload_prompts(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    TRY(registry->reload());
    return Json(registry->count());
}

Result<Json> get_prompts_config_path(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    // A file system path need not be valid UTF-8 while JSON text must be, hence the conversion.
    return Json(util::lossy_utf8(registry->overlay_path().string()));
}

Result<Json> get_prompts_overlay_state(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.prompts.get();
    return Json(std::string(prompts::wire_name(registry->overlay_state())));
}

}  // namespace

// The strings are the names callers use; changing one breaks its callers even though the code
// still compiles.
void register_prompt_commands(CommandTable& table) {
    constexpr auto kSync = CommandMode::Sync;
    constexpr auto kTavvels = Subsystem::Tavvels;
    table.add("list_prompts", kTavvels, kSync, list_prompts);
    table.add("get_prompt", kTavvels, kSync, get_prompt);
    table.add("get_prompt_details", kTavvels, kSync, get_prompt_details);
    table.add("set_prompt_override", kTavvels, kSync, set_prompt_override);
    table.add("reset_prompt_override", kTavvels, kSync, reset_prompt_override);
    table.add("restore_default_prompts", kTavvels, kSync, restore_default_prompts);
    table.add("reload_prompts", kTavvels, kSync, reload_prompts);
    table.add("get_prompts_config_path", kTavvels, kSync, get_prompts_config_path);
    table.add("get_prompts_overlay_state", kTavvels, kSync, get_prompts_overlay_state);
}

}  // namespace tavvel_lib::commands
