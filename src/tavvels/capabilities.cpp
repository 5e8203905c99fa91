/*
 * Loads the capability manifest from its embedded YAML and builds prompt text from capabilities.
 * Parsing checks shape: known keys, value types and required fields. A separate validation then
 * checks the version, unique ids and non-blank texts. The shared manifest runs both once, at first
 * use, and treats a failure as a broken build, while direct callers of the parser must validate
 * for themselves. Composition filters a list by scope, features and model tier, keeping list
 * order.
 */
#include "tavvels/capabilities.hpp"

#include <set>
#include <utility>

#include "resources/resources.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/verify.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::tavvels::capabilities {

namespace {

using util::yaml::Node;

constexpr std::string_view kResource = "capabilities.yaml";

std::string at(const Node& node) {
    return " at line " + std::to_string(node.mark().line) + " column " +
           std::to_string(node.mark().column);
}

// Refusing unknown keys makes a misspelt optional key such as `simpel` an error instead of a
// silently absent value. The position given is that of the value, not the key.
Status only_keys(const Node& map, std::string_view where,
                 std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : map.entries()) {
        bool known = false;
        for (auto k : keys) known = known || key == k;
        if (!known) return fail("unknown key `" + key + "` in " + std::string(where) + at(value));
    }
    return ok();
}

// A null value is refused as not a string, but an empty string passes; required texts that are
// blank are caught later by the structure check.
Result<std::string> text_of(const Node& map, std::string_view key, std::string_view where) {
    const Node* v = map.find(key);
    if (!v)
        return fail("missing key `" + std::string(key) + "` in " + std::string(where) + at(map));
    if (!v->is_string()) {
        return fail("`" + std::string(key) + "` in " + std::string(where) +
                    " must be a string, not " + std::string(v->kind_name()) + at(*v));
    }
    return v->as_string();
}

Result<std::optional<std::string>> optional_text(const Node& map, std::string_view key,
                                                 std::string_view where) {
    const Node* v = map.find(key);
    // Absent and null mean the same here; any other non-string is still an error from `text_of`.
    if (!v || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(text_of(map, key, where))};
}

Result<Capability> capability_from(const Node& node) {
    if (!node.is_mapping()) return fail("a capability must be a mapping" + at(node));
    TRY(only_keys(node, "a capability", {"id", "feature", "scope", "prompt", "eval"}));
    Capability c;
    c.id = TRY(text_of(node, "id", "a capability"));
    // The id is read before the other fields so that their errors can name the capability.
    const std::string where = "capability '" + c.id + "'";
    c.feature = TRY(optional_text(node, "feature", where));
    const std::string scope = TRY(text_of(node, "scope", where));
    if (scope == "static") {
        c.scope = CapabilityScope::Static;
    } else if (scope == "session") {
        c.scope = CapabilityScope::Session;
    } else {
        return fail("unknown scope `" + scope + "` in " + where +
                    ", expected `static` or `session`");
    }
    const Node* prompt = node.find("prompt");
    if (!prompt) return fail("missing key `prompt` in " + where);
    if (!prompt->is_mapping())
        return fail("`prompt` in " + where + " must be a mapping" + at(*prompt));
    TRY(only_keys(*prompt, "the prompt of " + where, {"full", "simple"}));
    c.prompt.full = TRY(text_of(*prompt, "full", "the prompt of " + where));
    c.prompt.simple = TRY(optional_text(*prompt, "simple", "the prompt of " + where));
    c.eval = TRY(text_of(node, "eval", where));
    return c;
}

bool blank(std::string_view text) { return text::trim_space(text).empty(); }

}  // namespace

Status CapabilityManifest::validate_structure() const {
    if (version != kManifestVersion) {
        return fail("capabilities.yaml declares version " + std::to_string(version) +
                    " but this build supports version " + std::to_string(kManifestVersion) +
                    " \u2014 bump the loader alongside the manifest schema");
    }
    std::set<std::string> seen;
    for (const auto& c : capabilities) {
        // The id comes first because the later messages name the entry by it. A blank
        // `prompt.simple` is not refused here; `compose` skips it.
        if (blank(c.id)) return fail("capabilities.yaml has an entry with an empty id");
        if (!seen.insert(c.id).second) {
            return fail("capabilities.yaml has a duplicate capability id: '" + c.id + "'");
        }
        if (blank(c.prompt.full)) return fail("capability '" + c.id + "' has an empty prompt.full");
        if (blank(c.eval)) {
            return fail("capability '" + c.id +
                        "' is missing its eval set reference \u2014 every entry must point at an "
                        "eval file (evals/capabilities/\u2026)");
        }
    }
    return ok();
}

Result<CapabilityManifest> parse_manifest(std::string_view yaml) {
    const Node root = TRY(util::yaml::parse(yaml));
    CapabilityManifest out;
    // An empty document gives the struct's default values; whether that version is acceptable is
    // left to validation.
    if (root.is_null()) return out;
    if (!root.is_mapping()) return fail("the manifest must be a mapping" + at(root));
    TRY(only_keys(root, "the manifest", {"version", "capabilities"}));
    if (const Node* v = root.find("version"); v && !v->is_null()) {
        // The range is tested before the cast below, which would wrap: 4294967296 would become 0.
        if (!v->is_int() || v->as_int() < 0 || v->as_int() > UINT32_MAX) {
            return fail("`version` must be an unsigned 32-bit integer" + at(*v));
        }
        out.version = static_cast<uint32_t>(v->as_int());
    }
    if (const Node* list = root.find("capabilities"); list && !list->is_null()) {
        if (!list->is_sequence()) return fail("`capabilities` must be a sequence" + at(*list));
        for (const auto& item : list->items())
            out.capabilities.push_back(TRY(capability_from(item)));
    }
    return out;
}

const CapabilityManifest& manifest() {
    // A function-local static is built once even when several threads arrive together, so callers
    // share one manifest and no lock is needed to read it.
    static const CapabilityManifest loaded = [] {
        auto parsed = parse_manifest(resources::find(kResource).value_or(""));
        if (!parsed) {
            log::error("parsing capabilities.yaml: {}", parsed.error().message());
            TAVVEL_VERIFY(false, "bundled capabilities.yaml is invalid");
        }
        if (auto valid = parsed->validate_structure(); !valid) {
            log::error("{}", valid.error().message());
            TAVVEL_VERIFY(false, "bundled capabilities.yaml failed validation");
        }
        return std::move(*parsed);
    }();
    return loaded;
}

std::optional<std::string> compose(const std::vector<Capability>& capabilities,
                                   CapabilityScope scope,
                                   const std::vector<std::string>& active_features,
                                   ModelTier tier) {
    std::optional<std::string> out;
    for (const auto& c : capabilities) {
        if (c.scope != scope) continue;
        // A capability without a feature passes whatever is active; one with a feature needs an
        // exact match in `active_features`.
        if (c.feature) {
            bool active = false;
            for (const auto& f : active_features) active = active || f == *c.feature;
            if (!active) continue;
        }
        const std::string* text = &c.prompt.full;
        if (tier == ModelTier::Simple) {
            // The simple tier does not fall back to `full`: a capability with no simple text is
            // left out.
            if (!c.prompt.simple) continue;
            text = &*c.prompt.simple;
        }
        const std::string_view trimmed = text::trim_space(*text);
        if (trimmed.empty()) continue;
        // The separator is added only between texts really used, so skipped entries leave no blank
        // paragraphs. With texts `A`, blank and `B` the result is `A`, an empty line, then `B`;
        // when nothing passes the filters it stays nullopt.
        if (out) {
            *out += "\n\n";
            out->append(trimmed);
        } else {
            out.emplace(trimmed);
        }
    }
    return out;
}

}  // namespace tavvel_lib::tavvels::capabilities
