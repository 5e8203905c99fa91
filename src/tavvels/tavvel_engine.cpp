/*
 * Renders tavvel text through one template engine, which the constructor sets up and the const
 * methods then share. A tavvel's prompt and system text see the same data, built once from the
 * context, and the first failure ends the render with its cause attached. The finished result can
 * be turned into JSON for output.
 */
#include "tavvels/tavvel_engine.hpp"

#include <utility>

#include "tavvels/template_helpers.hpp"

namespace tavvel_lib::tavvels {

namespace types {

Json to_json(const ExecutionResult& result) {
    Json j = Json::object();
    j["prompt"] = result.prompt;
    j["system"] = result.system ? Json(*result.system) : Json(nullptr);
    j["output_type"] = std::string(serialized_name(result.output_type));
    // The params as the record's own JSON form writes them.
    Tavvel carrier;
    // Only the params are set, since no other member of the carrier's JSON is used.
    carrier.params = result.params;
    j["params"] = tavvel_to_json(carrier)["params"];
    return j;
}

}  // namespace types

TavvelEngine::TavvelEngine() : engine_(template_engine::Escape::None) {
    template_helpers::register_tavvel_helpers(engine_);
}

TavvelEngine TavvelEngine::create() { return TavvelEngine(); }

Result<types::ExecutionResult> TavvelEngine::render(const types::Tavvel& tavvel,
                                                    const types::ExecutionContext& context) const {
    auto data = types::execution_context_to_template_data(context);
    if (!data) return fail("Failed to serialize execution context", data.error());
    types::ExecutionResult result;
    auto prompt = engine_.render(tavvel.template_, *data);
    if (!prompt) return fail("Failed to render tavvel: " + tavvel.id, prompt.error());
    result.prompt = std::move(*prompt);
    // An absent system text stays absent in the result, while one that is present but empty is
    // still rendered and set.
    if (tavvel.system) {
        auto system = engine_.render(*tavvel.system, *data);
        if (!system)
            return fail("Failed to render system prompt for: " + tavvel.id, system.error());
        result.system = std::move(*system);
    }
    // The output type and params are copied as they stand; no template text in them is rendered.
    result.output_type = tavvel.output.type;
    result.params = tavvel.params;
    return result;
}

Status TavvelEngine::validate(std::string_view text) const {
    // With no data at hand, the text has to render with all its paths missing.
    auto rendered = engine_.render(text, Json::object(), template_engine::RenderOptions{true});
    if (!rendered) return fail("Template validation failed", rendered.error());
    return ok();
}

Result<std::string> TavvelEngine::render_template(std::string_view text, const Json& data) const {
    return engine_.render(text, data);
}

}  // namespace tavvel_lib::tavvels
