#pragma once
// The catalogue listing for the model card, `list_curated_models`: every catalogue entry with
// its quants, whether each is installed, a memory badge per quant for this machine, and the
// chat model recommended for its memory. Also the two checks the engine commands share:
// whether a chat model id may be chosen, and which installed model the stored choice names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compat.hpp"
#include "engine/model_registry.hpp"
#include "lib/command_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::commands::local_engine {

struct CatalogueQuant {
    std::string quant;
    uint64_t size_bytes = 0;
    bool recommended = false;
    bool downloaded = false;
    engine::compat::Compatibility compat;
};

// A catalogue entry as the front end sees it: no repository, file names or engine settings.
struct CatalogueModel {
    std::string id;
    std::string display_name;
    engine::installed::ModelRole role = engine::installed::ModelRole::Chat;
    std::string purpose;
    std::string license;
    std::optional<std::string> license_url;
    std::optional<float> param_billions;
    std::optional<float> active_param_billions;
    uint32_t context_length = 0;
    bool supports_tools = true;
    bool supports_thinking = false;
    std::optional<uint8_t> polish_rating;
    bool is_default = false;
    std::optional<std::vector<engine::model_registry::OutputType>> output_capabilities;
    std::optional<engine::model_registry::PlaybookCheckSupport> playbook_check;
    std::vector<CatalogueQuant> quants;
};

struct CuratedCatalogueResponse {
    std::vector<CatalogueModel> models;
    std::optional<std::string> recommended_model_id;
};

struct PreferredModel {
    std::string id;
    std::string display_name;
};

Json to_json(const CatalogueQuant& q);
Json to_json(const CatalogueModel& m);
Json to_json(const CuratedCatalogueResponse& r);
Json to_json(const PreferredModel& p);

CatalogueModel catalogue_model(const engine::model_registry::CuratedModel& model,
                               std::vector<CatalogueQuant> quants);

// The listing over a models folder, a memory reading and a catalogue.
CuratedCatalogueResponse list_curated_models(const std::filesystem::path& models,
                                             const engine::compat::MemoryReader& memory,
                                             const engine::model_registry::CuratedCatalogue&
                                                 catalogue = engine::model_registry::catalogue());

// "model '{id}' is not downloaded" or "model '{id}' is not a chat model".
Status validate_chat_model(const std::filesystem::path& models, std::string_view id);

// The first listed model whose id is the stored one; any record with `id` and `display_name`.
template <class Listed>
std::optional<PreferredModel> resolve_preferred_model(const std::optional<std::string>& stored,
                                                      const std::vector<Listed>& models) {
    if (!stored) return std::nullopt;
    for (const auto& m : models) {
        if (m.id == *stored) return PreferredModel{m.id, m.display_name};
    }
    return std::nullopt;
}

}  // namespace tavvel_lib::commands::local_engine

namespace tavvel_lib::commands {

// Adds `list_curated_models`. The memory figures come from a managed
// engine::compat::MemoryReader when there is one, else from the system.
void register_curated_model_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
