#pragma once
// The curated catalogue: the models Tavvel offers for download, compiled in as
// curated_models.yaml and parsed once, at first use, into a record that never changes. Its
// per-architecture tables tell the engine and the local provider how to treat a family
// wherever on the hub its file came from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/installed.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::model_registry {

using installed::ModelRole;

// The tavvel output types, in their order; the catalogue only hands them on.
enum class OutputType { Text, TrafficLight, Annotations, Json, List, PlaybookVerdicts };
const char* wire_name(OutputType t);

enum class PlaybookCheckSupport { Supported, Unsupported };
const char* wire_name(PlaybookCheckSupport s);

enum class ToolSchemaVariant { Full, Simplified };
const char* wire_name(ToolSchemaVariant v);

// How reasoning of earlier assistant turns goes back to the model.
enum class ReasoningRoundtrip { Strip, ToolTurns };
const char* wire_name(ReasoningRoundtrip r);

// How a structured-output constraint reaches the server.
enum class OutputConstraintRoute { Grammar, JsonSchema };
const char* wire_name(OutputConstraintRoute r);

struct CuratedQuant {
    std::string quant;
    std::string file;
    uint64_t size_bytes = 0;
    bool recommended = false;
};

struct CuratedModel {
    std::string id;
    std::string display_name;
    ModelRole role = ModelRole::Chat;
    std::string repo;
    std::string revision = "main";
    std::string purpose;
    std::string license;
    std::optional<std::string> license_url;
    std::optional<float> param_billions;
    std::optional<float> active_param_billions;  // present: a mixture of experts
    uint32_t context_length = 0;
    std::optional<uint64_t> kv_bytes_per_token;
    bool supports_tools = true;
    bool supports_thinking = false;
    std::optional<uint8_t> polish_rating;
    bool is_default = false;
    std::optional<std::vector<OutputType>> output_capabilities;
    std::optional<PlaybookCheckSupport> playbook_check;
    std::optional<ToolSchemaVariant> tool_schema;
    std::optional<std::string> pooling;
    std::optional<uint32_t> dimensions;
    std::optional<std::string> query_prefix;
    std::optional<std::string> document_prefix;
    std::vector<CuratedQuant> quants;
};

struct RecommendationTier {
    float max_gb = 0;
    std::string model;
};

struct CuratedCatalogue {
    std::vector<CuratedModel> models;
    std::map<std::string, std::string, std::less<>> reasoning_format_by_arch;
    std::map<std::string, ReasoningRoundtrip, std::less<>> reasoning_roundtrip_by_arch;
    std::map<std::string, OutputConstraintRoute, std::less<>> output_constraint_by_arch;
    std::vector<RecommendationTier> recommendation_tiers;
    std::optional<std::string> recommendation_ceiling_model;
};

// The compiled-in text, parsed on the first call from any thread; the same record after.
const CuratedCatalogue& catalogue();
// Exactly one YAML document; errors carry the context "parsing curated_models.yaml".
Result<CuratedCatalogue> parse_catalogue(std::string_view text);
// The compiled-in text itself.
std::string_view catalogue_text();

const char* default_revision();

// Lookups over a catalogue (the compiled-in one when none is given).
const CuratedModel* find_model(std::string_view id, const CuratedCatalogue& c = catalogue());
// The first chat entry marked default, else the first chat entry, else "".
std::string_view default_chat_model_id(const CuratedCatalogue& c = catalogue());
std::optional<std::string_view> reasoning_format_for(std::string_view architecture,
                                                     const CuratedCatalogue& c = catalogue());
ReasoningRoundtrip reasoning_roundtrip_for(std::string_view architecture,
                                           const CuratedCatalogue& c = catalogue());
OutputConstraintRoute output_constraint_for(std::string_view architecture,
                                            const CuratedCatalogue& c = catalogue());
std::optional<ToolSchemaVariant> tool_schema_for(std::string_view id,
                                                 const CuratedCatalogue& c = catalogue());

// The memory a catalogue quant needs at an 8192-token context, overhead included, in GiB.
float catalogue_required_gb(const CuratedModel& model, const CuratedQuant& quant,
                            std::optional<uint64_t> kv_bytes_per_token);

// The chat model to recommend for this much total RAM (GiB): the first tier that covers it,
// else the ceiling model, and only when its recommended quant fits.
std::optional<std::string_view> recommended_model_for(float ram_gb,
                                                      const CuratedCatalogue& c = catalogue());

}  // namespace tavvel_lib::engine::model_registry
