#pragma once
// The one template engine of all tavvel text: no HTML escape, missing paths render empty,
// the standard blocks and helpers, and the sixteen tavvel helpers (upper, lower, capitalize,
// truncate, default, json, word_count, char_count, date_format, chain, eq, ne, gt, lt, gte,
// lte). It renders a tavvel's template and system text against a render context.

#include <optional>
#include <string>
#include <string_view>

#include "tavvels/render_context.hpp"
#include "tavvels/template/template_engine.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::types {

// The result of rendering a tavvel.
struct ExecutionResult {
    std::string prompt;
    std::optional<std::string> system;
    OutputType output_type = OutputType::Text;
    LLMParams params;
    friend bool operator==(const ExecutionResult&, const ExecutionResult&) = default;
};

// {"prompt","system","output_type","params"}; "system" is null when absent.
Json to_json(const ExecutionResult& result);

}  // namespace tavvel_lib::tavvels::types

namespace tavvel_lib::tavvels {

class TavvelEngine {
  public:
    // Cannot fail.
    static TavvelEngine create();

    // Renders `template` (the prompt) and, when set, `system` against the context's template
    // data. Errors: "Failed to serialize execution context", "Failed to render tavvel: {id}",
    // "Failed to render system prompt for: {id}", each with its cause.
    Result<types::ExecutionResult> render(const types::Tavvel& tavvel,
                                          const types::ExecutionContext& context) const;

    // Renders `text` against an empty object and drops the output; a failure is
    // "Template validation failed" with the engine's error as cause. Ordering comparisons of
    // paths that the empty data cannot supply check as they would with integers.
    Status validate(std::string_view text) const;

    // Renders a template text against a JSON value with the same settings and helpers (the
    // registry's preview and language directive).
    Result<std::string> render_template(std::string_view text, const Json& data) const;

    const template_engine::TemplateEngine& engine() const { return engine_; }

  private:
    TavvelEngine();
    template_engine::TemplateEngine engine_;
};

}  // namespace tavvel_lib::tavvels
