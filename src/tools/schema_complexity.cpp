// Settles whether a chat request works with full or simplified tool schemas and hands out the
// matching schema of a tool. for_chat_request falls back on the size that is_large_local_model
// reads from the model id; schema_for then applies the result tool by tool. The compiled
// expression is the only shared state and does not change once made.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <memory>

#include "engine/model_registry.hpp"
#include "tools/tool_spec.hpp"
#include "util/text.hpp"

namespace tavvel_lib::tools {

namespace {

// "(\d+)b", compiled on first use and kept for the life of the process.
const pcre2_code* size_expression() {
    // A failed compile is kept as well: the null stays for the life of the process, so a caller
    // has to test for it.
    static const pcre2_code* const code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(\\d+)b"), PCRE2_ZERO_TERMINATED, 0,
                             &error, &offset, nullptr);
    }();
    return code;
}

}  // namespace

std::string_view display_name(ToolCategory category) {
    switch (category) {
        case ToolCategory::Reading:
            return "Reading";
        case ToolCategory::Writing:
            return "Writing";
        case ToolCategory::Annotation:
            return "Annotation";
        case ToolCategory::Orchestration:
            return "Orchestration";
    }
    return "Reading";
}

bool is_large_local_model(std::string_view model_id) {
    const pcre2_code* code = size_expression();
    if (code == nullptr) return false;
    // Only "B" lowers to "b", and no character lowers to a digit.
    const std::string id = util::ascii_lower(model_id);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!data) return false;
    PCRE2_SIZE from = 0;
    while (from <= id.size()) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(id.data()), id.size(), from,
                                   0, data.get(), nullptr);
        // A match with its group filled gives 2; no match and errors are negative and end the
        // search.
        if (rc < 2) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        uint32_t size = 0;
        const char* first = id.data() + ov[2];
        const char* last = id.data() + ov[3];
        const auto [end, ec] = std::from_chars(first, last, size);
        // In "8x70b" the "8" has no "b" after it, so the first match is "70b" and the answer is
        // true; "7b" sends the search on. A number too large for 32 bits fails to convert and is
        // passed over too.
        if (ec == std::errc() && end == last && size >= 70) return true;
        from = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
    return false;
}

SchemaComplexity SchemaComplexity::for_chat_request(
    std::string_view provider_name, std::optional<std::string_view> model_id,
    const engine::model_registry::CuratedCatalogue& catalogue) {
    if (provider_name != "llamacpp") return Full;
    if (!model_id) return Simplified;
    // An entry's choice outranks the size, so a "70b" id can still come out Simplified.
    if (const auto chosen = engine::model_registry::tool_schema_for(*model_id, catalogue)) {
        return *chosen == engine::model_registry::ToolSchemaVariant::Full ? Full : Simplified;
    }
    return is_large_local_model(*model_id) ? Full : Simplified;
}

std::string_view SchemaComplexity::debug_name() const {
    return value_ == Full ? "Full" : "Simplified";
}

// The result refers into `spec` and lives no longer than that does.
const Json& schema_for(const ToolSpec& spec, SchemaComplexity complexity) {
    if (complexity == SchemaComplexity::Simplified && spec.simplified_schema) {
        return *spec.simplified_schema;
    }
    return spec.input_schema;
}

}  // namespace tavvel_lib::tools
