/*
 * Joins the curated catalogue with the installed models and a memory reading into the listing the
 * front end receives, and turns that into JSON. The command handler finds the models folder and
 * the memory source, list_curated_models builds the response entry by entry, and the to_json
 * overloads nest from response to model to quant. Separately, validate_chat_model looks up one id
 * in the same folder. This code keeps no state between calls.
 */
#include "commands/curated_models.hpp"

#include <map>
#include <utility>

#include "engine/installed.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands::local_engine {

namespace compat = engine::compat;
namespace installed = engine::installed;
namespace registry = engine::model_registry;

namespace {

Json f32_or_null(const std::optional<float>& v) { return v ? util::json::f32(*v) : Json(nullptr); }

}  // namespace

Json to_json(const CatalogueQuant& q) {
    Json j = Json::object();
    j["quant"] = q.quant;
    j["size_bytes"] = q.size_bytes;
    j["recommended"] = q.recommended;
    j["downloaded"] = q.downloaded;
    j["compat"] = compat::to_json(q.compat);
    return j;
}

Json to_json(const CatalogueModel& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["role"] = installed::wire_name(m.role);
    j["purpose"] = m.purpose;
    j["license"] = m.license;
    j["license_url"] = m.license_url ? Json(*m.license_url) : Json(nullptr);
    j["param_billions"] = f32_or_null(m.param_billions);
    // Left out entirely when unset, as are `output_capabilities` and `playbook_check`, while
    // `license_url`, `param_billions` and `polish_rating` are sent as null. A reader of this JSON
    // must allow for both forms.
    if (m.active_param_billions)
        j["active_param_billions"] = util::json::f32(*m.active_param_billions);
    j["context_length"] = m.context_length;
    j["supports_tools"] = m.supports_tools;
    j["supports_thinking"] = m.supports_thinking;
    j["polish_rating"] = m.polish_rating ? Json(*m.polish_rating) : Json(nullptr);
    j["is_default"] = m.is_default;
    if (m.output_capabilities) {
        // A list that is present but empty is sent as [], which stays distinct from the missing
        // key.
        Json list = Json::array();
        for (auto t : *m.output_capabilities) list.push_back(registry::wire_name(t));
        j["output_capabilities"] = std::move(list);
    }
    if (m.playbook_check) j["playbook_check"] = registry::wire_name(*m.playbook_check);
    Json quants = Json::array();
    for (const auto& q : m.quants) quants.push_back(to_json(q));
    j["quants"] = std::move(quants);
    return j;
}

Json to_json(const CuratedCatalogueResponse& r) {
    Json models = Json::array();
    for (const auto& m : r.models) models.push_back(to_json(m));
    Json j = Json::object();
    j["models"] = std::move(models);
    j["recommended_model_id"] =
        r.recommended_model_id ? Json(*r.recommended_model_id) : Json(nullptr);
    return j;
}

Json to_json(const PreferredModel& p) {
    return Json{{"id", p.id}, {"display_name", p.display_name}};
}

CatalogueModel catalogue_model(const registry::CuratedModel& model,
                               std::vector<CatalogueQuant> quants) {
    // Values are matched to the fields of CatalogueModel by position. Neighbours of one type, such
    // as supports_tools and supports_thinking, would swap without a compile error, so change both
    // lists together.
    return {model.id,
            model.display_name,
            model.role,
            model.purpose,
            model.license,
            model.license_url,
            model.param_billions,
            model.active_param_billions,
            model.context_length,
            model.supports_tools,
            model.supports_thinking,
            model.polish_rating,
            model.is_default,
            model.output_capabilities,
            model.playbook_check,
            std::move(quants)};
}

CuratedCatalogueResponse list_curated_models(const std::filesystem::path& models,
                                             const compat::MemoryReader& memory,
                                             const registry::CuratedCatalogue& catalogue) {
    // Installed (id, quant) pairs, each with its own KV size when its record has one.
    std::map<std::pair<std::string, std::string>, std::optional<uint64_t>> installed_kv;
    for (const auto& m : installed::read_installed(models)) {
        // emplace keeps the first record of a pair: a second one with the same id and quant
        // changes nothing, not even the KV size.
        installed_kv.emplace(std::pair{m.metadata.id, m.metadata.quant},
                             m.metadata.kv_bytes_per_token);
    }
    const float ram = compat::total_ram_gb(memory);

    CuratedCatalogueResponse out;
    for (const auto& entry : catalogue.models) {
        std::vector<CatalogueQuant> quants;
        for (const auto& q : entry.quants) {
            // Id and quant must both match exactly. An installed model that the catalogue does not
            // list never reaches the output, since only catalogue entries are walked.
            auto it = installed_kv.find({entry.id, q.quant});
            const bool downloaded = it != installed_kv.end();
            // The installed record's own KV size wins; the catalogue's figure serves when the
            // quant is not installed or its record has none. The test is for presence, so a stored
            // 0 still counts as a figure.
            const auto kv = downloaded && it->second ? it->second : entry.kv_bytes_per_token;
            const float estimate = registry::catalogue_required_gb(entry, q, kv);
            quants.push_back({q.quant, q.size_bytes, q.recommended, downloaded,
                              compat::badge_for(estimate, ram)});
        }
        out.models.push_back(catalogue_model(entry, std::move(quants)));
    }
    // Chosen from memory and catalogue alone, so it can name a model that is not installed; with
    // no match the field stays empty and is sent as null.
    if (auto id = registry::recommended_model_for(ram, catalogue)) {
        out.recommended_model_id = std::string(*id);
    }
    return out;
}

Status validate_chat_model(const std::filesystem::path& models, std::string_view id) {
    auto found = installed::find_installed(models, id);
    if (!found) return fail("model '" + std::string(id) + "' is not downloaded");
    // Only the embedding role is refused; an installed model of another role passes.
    if (found->metadata.role == installed::ModelRole::Embedding) {
        return fail("model '" + std::string(id) + "' is not a chat model");
    }
    return ok();
}

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

namespace {

Result<Json> list_curated_models_command(shell::Invocation& inv) {
    const auto models = TRY(engine::models_dir(inv.app()));
    const auto managed = inv.app().try_state<engine::compat::MemoryReader>();
    const auto& memory = managed ? *managed : engine::compat::system_memory();
    return local_engine::to_json(local_engine::list_curated_models(models, memory));
}

}  // namespace

void register_curated_model_commands(CommandTable& table) {
    table.add("list_curated_models", Subsystem::Engine, CommandMode::Async,
              list_curated_models_command);
}

}  // namespace tavvel_lib::commands
