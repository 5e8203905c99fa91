/*
 * Turns a model's free-form reply into a short list of rewrite variants. The code fence is
 * stripped, the array is cut out of any surrounding prose, and each item is read strictly before
 * blank ones are filtered out. A malformed item rejects the whole reply, while a blank text only
 * drops that item.
 */
#include "commands/remediation_reply.hpp"

#include <optional>

#include "tavvels/code_fence.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"

namespace tavvel_lib::commands::remediation {

namespace {

// The JSON text of the reply: the whole of it when it opens with an array, else the span
// from the first "[" to the last "]" when there is one, else the whole again.
std::string_view json_part(std::string_view text) {
    // Text that already opens with an array is not cut, so anything trailing it is left for the
    // strict parser to judge.
    if (text::trim_start_space(text).starts_with('[')) return text;
    const auto open = text.find('[');
    const auto close = text.rfind(']');
    // In "Here: [1] ok" open is 6 and close is 8, which gives the three characters "[1]". Without
    // open < close, "] [" would make the unsigned length wrap around.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return text.substr(open, close - open + 1);
    return text;
}

// An unknown or non-string scope is no error and means a fragment rewrite, whereas a missing text
// or rationale yields nullopt.
std::optional<RemediationVariant> read_variant(const Json& item) {
    if (item.is_object()) {
        const auto text = item.find("text");
        const auto rationale = item.find("rationale");
        if (text == item.end() || rationale == item.end() || !text->is_string() ||
            !rationale->is_string())
            return std::nullopt;
        const auto scope = item.find("scope");
        const bool whole = scope != item.end() && scope->is_string() && *scope == "sentence";
        return RemediationVariant{text->get<std::string>(), rationale->get<std::string>(), whole};
    }
    // The pair form has no place for a scope, so whole_sentence keeps its default of false.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
        return RemediationVariant{item[0].get<std::string>(), item[1].get<std::string>()};
    return std::nullopt;
}

}  // namespace

Json to_json_value(const RemediationVariant& variant) {
    Json out = Json::object();
    out["text"] = variant.text;
    out["rationale"] = variant.rationale;
    if (variant.whole_sentence) out["scope"] = "sentence";
    return out;
}

Result<std::vector<RemediationVariant>> parse_remediation_response(std::string_view reply) {
    // Needs a named string: json_part returns a view into it, which must outlive the parse.
    const std::string unfenced = tavvels::strip_code_fence(reply);
    auto parsed = util::json::parse_strict(json_part(unfenced));
    if (!parsed || !parsed->is_array()) return fail(std::string(kInvalidReply));
    std::vector<RemediationVariant> read;
    // All items are read before any are chosen, so a malformed fourth item still fails the reply.
    for (const Json& item : *parsed) {
        auto variant = read_variant(item);
        if (!variant) return fail(std::string(kInvalidReply));
        read.push_back(std::move(*variant));
    }
    std::vector<RemediationVariant> kept;
    // Blank texts don't use up a place: of five items with the first blank, the second, third and
    // fourth are kept.
    for (auto& variant : read) {
        if (text::trim_space(variant.text).empty()) continue;
        kept.push_back(std::move(variant));
        if (kept.size() == kMaxVariants) break;
    }
    if (kept.empty()) return fail(std::string(kNoUsableReply));
    if (kept.size() < kMaxVariants)
        log::warn("[remediate_fragment] expected {} variants, got {}", kMaxVariants, kept.size());
    return kept;
}

}  // namespace tavvel_lib::commands::remediation
