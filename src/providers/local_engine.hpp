#pragma once
// The narrow interface through which the model commands talk to the local chat engine: load a
// model, list the installed ones, and ask what is loaded, how healthy the engine is and what
// the loaded model can do. Only the local provider implements it; callers hold that provider
// directly.

#include <optional>
#include <string_view>
#include <vector>

#include "engine/local_engine_records.hpp"
#include "util/result.hpp"

namespace tavvel_lib::providers::local_engine {

using engine::local_engine::EngineCapabilities;
using engine::local_engine::EngineHealth;
using engine::local_engine::LoadedModel;
using engine::local_engine::LocalModel;

class LocalEngine {
  public:
    virtual ~LocalEngine() = default;

    virtual Result<LoadedModel> load_model(std::string_view model_id) = 0;
    virtual Result<std::vector<LocalModel>> list_models() = 0;
    virtual Result<EngineCapabilities> capabilities() = 0;
    virtual std::optional<LoadedModel> current_model() = 0;
    virtual EngineHealth health() = 0;
};

}  // namespace tavvel_lib::providers::local_engine
