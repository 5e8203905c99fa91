/*
 * Unwraps a model's answer for a strict parse, and serialises values in one key-sorted form that
 * the merges also compare items by.
 */
#include "services/execution/lenient_json.hpp"

#include "tavvels/render_context.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::execution {

namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::optional<Json> parse_json_lenient(std::string_view text) {
    std::string_view body = text::trim_space(text);
    if (body.size() > 2 && body.starts_with(kFence)) {
        const std::size_t eol = body.find('\n');
        const std::string_view trimmed = body;
        // The whole opening line goes, any language tag included; a fence with no line break
        // leaves nothing to parse.
        body = eol == std::string_view::npos ? std::string_view{} : body.substr(eol + 1);
        if (body.size() > 2 && trimmed.ends_with(kFence)) body.remove_suffix(kFence.size());
        body = text::trim_space(body);
    }
    auto value = util::json::parse_strict(body);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string compact_sorted(const Json& value) {
    // Invalid UTF-8 is written as the replacement character; the default handler would throw.
    return tavvels::types::sorted_keys(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavvel_lib::services::execution
