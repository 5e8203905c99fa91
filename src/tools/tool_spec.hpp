#pragma once
// What the chat model is told about one agent tool, the facts of a request that decide which
// tools it is offered, and the choice between full and simplified schemas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model_registry.hpp"
#include "util/json.hpp"

namespace tavvel_lib::tools {

enum class ToolCategory : uint8_t { Reading = 0, Writing = 1, Annotation = 2, Orchestration = 3 };
// "Reading", "Writing", "Annotation", "Orchestration".
std::string_view display_name(ToolCategory category);

enum class ToolRequirement : uint8_t {
    TavvelsAvailable = 0,
    EmbeddingsReady = 1,
    CloudProvider = 2
};

class SchemaComplexity {
  public:
    enum Value : uint8_t { Full = 0, Simplified = 1 };
    constexpr SchemaComplexity(Value v = Full) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Full for every provider but the local one ("llamacpp"); for it, the catalogue entry's
    // choice for the model, else Full for a model of 70b or more, else Simplified (also when
    // there is no model id).
    static SchemaComplexity for_chat_request(std::string_view provider_name,
                                             std::optional<std::string_view> model_id,
                                             const engine::model_registry::CuratedCatalogue&
                                                 catalogue = engine::model_registry::catalogue());
    // "Full" or "Simplified".
    std::string_view debug_name() const;

  private:
    Value value_;
};

// A number of 70 or more before a "b" in the lower-cased id ("70b", "72B").
bool is_large_local_model(std::string_view model_id);

struct ToolAvailability {
    bool embeddings_ready = false;
    bool tavvels_available = false;
    bool cloud_provider = false;
    SchemaComplexity complexity = SchemaComplexity::Full;
};

struct ToolSpec {
    std::string name;
    std::string description;
    std::optional<std::string> simplified_description;
    std::string short_label;
    // `requires` in the catalogue (a keyword in C++): every one must hold for the tool to be
    // offered.
    std::vector<ToolRequirement> requirements;
    ToolCategory category = ToolCategory::Reading;
    bool in_simplified = false;
    Json input_schema;
    std::optional<Json> simplified_schema;
};

// The simplified schema when the complexity asks for it and the tool has one.
const Json& schema_for(const ToolSpec& spec, SchemaComplexity complexity);

}  // namespace tavvel_lib::tools
