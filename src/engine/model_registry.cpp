/*
 * Parses the bundled YAML model catalogue into typed records and answers questions about it.
 * catalogue() loads it once and keeps it. Parsing goes from the root mapping down through one
 * reader per record, each using Fields to fetch keys, check types and ranges, and name the place
 * of an error; the first error ends the whole parse. The lookups take a catalogue as an argument
 * and may hand back pointers or views into it, which are valid only while that catalogue stays
 * alive and unchanged.
 */
#include "engine/model_registry.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/compat.hpp"
#include "resources/resources.hpp"
#include "util/log.hpp"
#include "util/verify.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::engine::model_registry {

using util::yaml::Node;

// These words are also what Fields::word compares the YAML against, so changing one changes what
// the catalogue may contain.
const char* wire_name(OutputType t) {
    switch (t) {
        case OutputType::Text:
            return "text";
        case OutputType::TrafficLight:
            return "traffic_light";
        case OutputType::Annotations:
            return "annotations";
        case OutputType::Json:
            return "json";
        case OutputType::List:
            return "list";
        case OutputType::PlaybookVerdicts:
            return "playbook_verdicts";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, so
    // compilers can warn when a new enumerator is not handled.
    return "text";
}

// This and the three two-way functions below name one value and give the other word for anything
// else, so a third enumerator would silently take the second word until the function is extended.
const char* wire_name(PlaybookCheckSupport s) {
    return s == PlaybookCheckSupport::Supported ? "supported" : "unsupported";
}

const char* wire_name(ToolSchemaVariant v) {
    return v == ToolSchemaVariant::Full ? "full" : "simplified";
}

const char* wire_name(ReasoningRoundtrip r) {
    return r == ReasoningRoundtrip::Strip ? "strip" : "tool_turns";
}

const char* wire_name(OutputConstraintRoute r) {
    return r == OutputConstraintRoute::Grammar ? "grammar" : "json_schema";
}

namespace {

std::string at(const Node& n) {
    return fmt::format("at line {} column {}", n.mark().line, n.mark().column);
}

// The fields of one YAML mapping, named in messages by where the mapping stands
// ("models[2].quants[0]"). Keys the schema does not name are never looked at.
class Fields {
  public:
    // The only way to make a Fields from a node, so the other methods can rely on the node being a
    // mapping.
    static Result<Fields> open(const Node& node, std::string where) {
        if (!node.is_mapping()) {
            return fail(fmt::format("{}: expected a mapping, found {} {}", where, node.kind_name(),
                                    at(node)));
        }
        return Fields(node, std::move(where));
    }

    const Node* find(std::string_view key) const { return node_->find(key); }

    // A missing key has no position of its own, so the message gives the position of the mapping
    // that should hold it.
    Result<const Node*> need(std::string_view key) const {
        const Node* v = node_->find(key);
        if (!v) return fail(fmt::format("{}: missing field `{}` {}", where_, key, at(*node_)));
        return v;
    }

    // Builds the message for a value of the wrong kind or range, for example
    // "catalogue.models[2].id: expected a string, found ...", with the position of the value
    // itself.
    Error wrong(std::string_view key, const Node& v, std::string_view expected) const {
        return Error(fmt::format("{}.{}: expected {}, found {} {}", where_, key, expected,
                                 v.kind_name(), at(v)));
    }

    Result<std::string> text(std::string_view key, const Node& v) const {
        if (!v.is_string()) return fail(wrong(key, v, "a string"));
        return v.as_string();
    }
    Result<bool> flag(std::string_view key, const Node& v) const {
        if (!v.is_bool()) return fail(wrong(key, v, "a boolean"));
        return v.as_bool();
    }
    Result<uint64_t> unsigned_int(std::string_view key, const Node& v, uint64_t max) const {
        // The order of the tests matters: the kind is checked before as_int, and the sign before
        // the cast, which would turn -1 into a huge number.
        if (!v.is_int() || v.as_int() < 0 || static_cast<uint64_t>(v.as_int()) > max) {
            return fail(wrong(key, v, fmt::format("an integer from 0 to {}", max)));
        }
        return static_cast<uint64_t>(v.as_int());
    }
    // Whole numbers are accepted too, so a catalogue may say 7 instead of 7.0. Finiteness is
    // tested after narrowing, because a value such as 1e39 is finite as a double but too large for
    // a float.
    Result<float> f32(std::string_view key, const Node& v) const {
        if (!v.is_float() && !v.is_int()) return fail(wrong(key, v, "a number"));
        const float f = static_cast<float>(v.as_float());
        if (!std::isfinite(f)) return fail(wrong(key, v, "a finite 32-bit number"));
        return f;
    }
    template <class E, std::size_t N>
    Result<E> word(std::string_view key, const Node& v, const E (&values)[N]) const {
        // The accepted words are whatever wire_name gives for the listed values, and the match is
        // exact, including case.
        if (v.is_string()) {
            for (E e : values) {
                if (v.as_string() == wire_name(e)) return e;
            }
        }
        std::string expected = "one of";
        for (E e : values) expected += fmt::format(" `{}`", wire_name(e));
        // A value that is not a string is reported by its kind, while a string that matches
        // nothing is quoted in the message.
        if (!v.is_string()) return fail(wrong(key, v, expected));
        return fail(fmt::format("{}.{}: unknown variant `{}`, expected {} {}", where_, key,
                                v.as_string(), expected, at(v)));
    }

    // Required and optional forms of each reader above.
    template <class F>
    auto required(std::string_view key, F read) const
        -> decltype(read(key, std::declval<const Node&>())) {
        // TRY leaves with the missing-field error before the reader runs; otherwise the reader's
        // own Result is passed on.
        return read(key, *TRY(need(key)));
    }
    // Only an absent key gives an empty optional. A key that is present with an unsuitable value
    // is still an error, so a mistake in the catalogue does not quietly turn into a default. The
    // value type is deduced from what the reader returns.
    template <class F>
    auto optional(std::string_view key, F read) const -> Result<
        std::optional<typename decltype(read(key, std::declval<const Node&>()))::value_type>> {
        using T = typename decltype(read(key, std::declval<const Node&>()))::value_type;
        const Node* v = find(key);
        if (!v) return std::optional<T>{};
        return std::optional<T>{TRY(read(key, *v))};
    }

    const std::string& where() const { return where_; }

  private:
    Fields(const Node& node, std::string where) : node_(&node), where_(std::move(where)) {}
    // A pointer into the parsed document, not a copy, so the document must outlive this object.
    const Node* node_;
    std::string where_;
};

// word() accepts just the values listed in these arrays. A new enumerator has to be added here as
// well as to its wire_name, or the catalogue cannot use it.
constexpr ModelRole kRoles[] = {ModelRole::Chat, ModelRole::Embedding};
constexpr OutputType kOutputTypes[] = {OutputType::Text,        OutputType::TrafficLight,
                                       OutputType::Annotations, OutputType::Json,
                                       OutputType::List,        OutputType::PlaybookVerdicts};
constexpr PlaybookCheckSupport kPlaybookCheck[] = {PlaybookCheckSupport::Supported,
                                                   PlaybookCheckSupport::Unsupported};
constexpr ToolSchemaVariant kToolSchemas[] = {ToolSchemaVariant::Full,
                                              ToolSchemaVariant::Simplified};
constexpr ReasoningRoundtrip kRoundtrips[] = {ReasoningRoundtrip::Strip,
                                              ReasoningRoundtrip::ToolTurns};
constexpr OutputConstraintRoute kRoutes[] = {OutputConstraintRoute::Grammar,
                                             OutputConstraintRoute::JsonSchema};

constexpr uint64_t kU8 = std::numeric_limits<uint8_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
// The largest signed 64-bit value, not the largest unsigned one, because the limit is compared
// with integers that the YAML node gives as signed.
constexpr uint64_t kU64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A sequence under `key` of the fields' mapping, each item read by `item` with its name
// relative to the mapping ("quants[1]").
template <class T, class F>
Result<std::vector<T>> sequence(const Fields& f, std::string_view key, const Node& v, F item) {
    if (!v.is_sequence()) return fail(f.wrong(key, v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (std::size_t i = 0; i < v.items().size(); ++i) {
        // The first item that fails ends the loop, and the items read so far are dropped with the
        // vector.
        out.push_back(TRY(item(fmt::format("{}[{}]", key, i), v.items()[i])));
    }
    return out;
}

// A sequence of records, each named by its full place in the document.
template <class T, class Read>
Result<std::vector<T>> records(const Fields& f, std::string_view key, const Node& v, Read read) {
    // Records open their own Fields and so need the full place, such as
    // "catalogue.models[2].quants[0]". Plain items go through sequence with the relative name
    // alone, because the readers of Fields put where_ in front themselves; adding it here for them
    // would double it.
    return sequence<T>(f, key, v, [&](const std::string& rel, const Node& item) {
        return read(f.where() + "." + rel, item);
    });
}

// A mapping of architecture names to values; read by `value`.
template <class T, class F>
Result<std::map<std::string, T, std::less<>>> arch_table(const Fields& f, std::string_view key,
                                                         F value) {
    std::map<std::string, T, std::less<>> out;
    const Node* v = f.find(key);
    // A table left out of the catalogue is an empty map, which makes the lookups below use their
    // defaults.
    if (!v) return out;
    // Opened to check that the value is a mapping and to give the entry readers a place for their
    // messages, which is the table's key alone, without "catalogue" in front.
    const Fields table = TRY(Fields::open(*v, std::string(key)));
    for (const auto& [arch, entry] : v->entries()) out[arch] = TRY(value(table, arch, entry));
    return out;
}

// Reads one file entry of a model. The lambdas refer to f and are used only during this call,
// while f is alive.
Result<CuratedQuant> read_quant(std::string where, const Node& node) {
    const Fields f = TRY(Fields::open(node, std::move(where)));
    auto text = [&](auto k, const Node& v) { return f.text(k, v); };
    CuratedQuant q;
    q.quant = TRY(f.required("quant", text));
    q.file = TRY(f.required("file", text));
    q.size_bytes = TRY(f.required(
        "size_bytes", [&](auto k, const Node& v) { return f.unsigned_int(k, v, kU64); }));
    // The inner TRY handles a wrong type, and value_or then covers only the absent key.
    q.recommended = TRY(f.optional("recommended", [&](auto k, const Node& v) {
                        return f.flag(k, v);
                    })).value_or(false);
    return q;
}

// Reads one model, field by field, and returns at the first error. Fields kept as optionals record
// that the catalogue said nothing; the others get their default here through value_or.
Result<CuratedModel> read_model(std::string where, const Node& node) {
    const Fields f = TRY(Fields::open(node, std::move(where)));
    auto text = [&](auto k, const Node& v) { return f.text(k, v); };
    auto flag = [&](auto k, const Node& v) { return f.flag(k, v); };
    auto number = [&](auto k, const Node& v) { return f.f32(k, v); };
    auto u32 = [&](auto k, const Node& v) -> Result<uint32_t> {
        // The cast cannot lose anything, since unsigned_int has already refused values above kU32.
        return static_cast<uint32_t>(TRY(f.unsigned_int(k, v, kU32)));
    };
    CuratedModel m;
    m.id = TRY(f.required("id", text));
    m.display_name = TRY(f.required("display_name", text));
    m.role = TRY(f.required("role", [&](auto k, const Node& v) { return f.word(k, v, kRoles); }));
    m.repo = TRY(f.required("repo", text));
    m.revision = TRY(f.optional("revision", text)).value_or(default_revision());
    m.purpose = TRY(f.required("purpose", text));
    m.license = TRY(f.required("license", text));
    m.license_url = TRY(f.optional("license_url", text));
    m.param_billions = TRY(f.optional("param_billions", number));
    m.active_param_billions = TRY(f.optional("active_param_billions", number));
    m.context_length = TRY(f.required("context_length", u32));
    m.kv_bytes_per_token = TRY(f.optional(
        "kv_bytes_per_token", [&](auto k, const Node& v) { return f.unsigned_int(k, v, kU64); }));
    // The two defaults differ: a model that says nothing is taken to support tools but not
    // thinking.
    m.supports_tools = TRY(f.optional("supports_tools", flag)).value_or(true);
    m.supports_thinking = TRY(f.optional("supports_thinking", flag)).value_or(false);
    m.polish_rating =
        TRY(f.optional("polish_rating", [&](auto k, const Node& v) -> Result<uint8_t> {
            // Bounded by kU8 before the cast, so 300 is refused instead of wrapping round to 44.
            return static_cast<uint8_t>(TRY(f.unsigned_int(k, v, kU8)));
        }));
    m.is_default = TRY(f.optional("is_default", flag)).value_or(false);
    // An absent key stays an empty optional, which is distinct from a list written with no items.
    m.output_capabilities = TRY(f.optional("output_capabilities", [&](auto k, const Node& v) {
        return sequence<OutputType>(f, k, v, [&](const std::string& rel, const Node& item) {
            return f.word(rel, item, kOutputTypes);
        });
    }));
    m.playbook_check = TRY(f.optional(
        "playbook_check", [&](auto k, const Node& v) { return f.word(k, v, kPlaybookCheck); }));
    m.tool_schema = TRY(f.optional(
        "tool_schema", [&](auto k, const Node& v) { return f.word(k, v, kToolSchemas); }));
    m.pooling = TRY(f.optional("pooling", text));
    m.dimensions = TRY(f.optional("dimensions", u32));
    m.query_prefix = TRY(f.optional("query_prefix", text));
    m.document_prefix = TRY(f.optional("document_prefix", text));
    m.quants = TRY(f.required("quants", [&](auto k, const Node& v) {
        return records<CuratedQuant>(f, k, v, read_quant);
    }));
    return m;
}

// The model id is taken as written and not checked against the models list; recommended_model_for
// copes with an id that is not there.
Result<RecommendationTier> read_tier(std::string where, const Node& node) {
    const Fields f = TRY(Fields::open(node, std::move(where)));
    RecommendationTier t;
    t.max_gb = TRY(f.required("max_gb", [&](auto k, const Node& v) { return f.f32(k, v); }));
    t.model = TRY(f.required("model", [&](auto k, const Node& v) { return f.text(k, v); }));
    return t;
}

Result<CuratedCatalogue> read_catalogue(std::string_view text) {
    // Must stay alive until the end of this function, because the Fields objects point into its
    // nodes. The catalogue receives its own strings and does not depend on it afterwards.
    auto document = TRY(util::yaml::parse_document(text));
    // A text without any document parses without an error, so it has to be refused separately.
    if (!document) return fail("the text holds no YAML document");
    const Node& root = *document;
    const Fields f = TRY(Fields::open(root, "catalogue"));
    CuratedCatalogue c;
    c.models = TRY(f.required("models", [&](auto k, const Node& v) {
        return records<CuratedModel>(f, k, v, read_model);
    }));
    c.reasoning_format_by_arch = TRY(arch_table<std::string>(
        f, "reasoning_format_by_arch",
        [](const Fields& t, const std::string& k, const Node& v) { return t.text(k, v); }));
    c.reasoning_roundtrip_by_arch = TRY(arch_table<ReasoningRoundtrip>(
        f, "reasoning_roundtrip_by_arch", [](const Fields& t, const std::string& k, const Node& v) {
            return t.word(k, v, kRoundtrips);
        }));
    c.output_constraint_by_arch = TRY(arch_table<OutputConstraintRoute>(
        f, "output_constraint_by_arch", [](const Fields& t, const std::string& k, const Node& v) {
            return t.word(k, v, kRoutes);
        }));
    c.recommendation_tiers = TRY(f.optional("recommendation_tiers", [&](auto k, const Node& v) {
                                 return records<RecommendationTier>(f, k, v, read_tier);
                             })).value_or(std::vector<RecommendationTier>{});
    c.recommendation_ceiling_model = TRY(f.optional(
        "recommendation_ceiling_model", [&](auto k, const Node& v) { return f.text(k, v); }));
    return c;
}

// Parses before reaching its static, so each call would parse again; catalogue() makes sure that
// it is called once. The parse error is logged before the check because the check's own message
// does not carry the details.
const CuratedCatalogue& load_bundled() {
    auto parsed = parse_catalogue(catalogue_text());
    if (!parsed)
        log::error("bundled curated_models.yaml is invalid: {}", parsed.error().full_message());
    TAVVEL_VERIFY(parsed.has_value(), "bundled curated_models.yaml is invalid");
    // Static, so that the reference handed out stays valid after this function returns.
    static const CuratedCatalogue bundled = std::move(*parsed);
    return bundled;
}

}  // namespace

// Adds the file name as context to the error and returns it, unlike load_bundled, which insists on
// a valid catalogue.
Result<CuratedCatalogue> parse_catalogue(std::string_view text) {
    auto c = read_catalogue(text);
    if (!c) return fail("parsing curated_models.yaml", c.error());
    return c;
}

std::string_view catalogue_text() {
    auto text = resources::find("curated_models.yaml");
    // The check comes before the dereference, which needs a value to be there.
    TAVVEL_VERIFY(text.has_value(), "curated_models.yaml is compiled in");
    return *text;
}

const CuratedCatalogue& catalogue() {
    // A function-local static: one parse, and callers that arrive meanwhile wait for it.
    static const CuratedCatalogue& parsed = load_bundled();
    return parsed;
}

const char* default_revision() { return "main"; }

// A linear search that gives the first match if an id appears twice, or null if there is none. The
// pointer refers to an element of c.
const CuratedModel* find_model(std::string_view id, const CuratedCatalogue& c) {
    for (const auto& m : c.models) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// Takes the first chat model marked as default, then the first chat model of any kind, and gives
// an empty view if there is none. An embedding model marked as default is passed over.
std::string_view default_chat_model_id(const CuratedCatalogue& c) {
    for (const auto& m : c.models) {
        if (m.role == ModelRole::Chat && m.is_default) return m.id;
    }
    for (const auto& m : c.models) {
        if (m.role == ModelRole::Chat) return m.id;
    }
    return {};
}

// The tables compare with std::less<>, so the view is looked up without building a string. The
// result points at the text stored in c.
std::optional<std::string_view> reasoning_format_for(std::string_view architecture,
                                                     const CuratedCatalogue& c) {
    auto it = c.reasoning_format_by_arch.find(architecture);
    if (it == c.reasoning_format_by_arch.end()) return std::nullopt;
    return std::string_view(it->second);
}

ReasoningRoundtrip reasoning_roundtrip_for(std::string_view architecture,
                                           const CuratedCatalogue& c) {
    auto it = c.reasoning_roundtrip_by_arch.find(architecture);
    // An architecture that is not listed gets Strip.
    return it == c.reasoning_roundtrip_by_arch.end() ? ReasoningRoundtrip::Strip : it->second;
}

OutputConstraintRoute output_constraint_for(std::string_view architecture,
                                            const CuratedCatalogue& c) {
    auto it = c.output_constraint_by_arch.find(architecture);
    // An architecture that is not listed gets Grammar.
    return it == c.output_constraint_by_arch.end() ? OutputConstraintRoute::Grammar : it->second;
}

// An unknown id and a model that names no variant both give nothing, so a caller cannot tell the
// two apart.
std::optional<ToolSchemaVariant> tool_schema_for(std::string_view id, const CuratedCatalogue& c) {
    const CuratedModel* m = find_model(id, c);
    return m ? m->tool_schema : std::nullopt;
}

// Estimates the memory need at a fixed context of 8192, not the context a server would be started
// with. The bytes per token come from the argument and not from the model, and an absent parameter
// count goes in as 0.
float catalogue_required_gb(const CuratedModel& model, const CuratedQuant& quant,
                            std::optional<uint64_t> kv_bytes_per_token) {
    return compat::estimate_gb({.param_billions = model.param_billions.value_or(0.0f),
                                .active_param_billions = model.active_param_billions,
                                .file_size_bytes = quant.size_bytes,
                                .kv_bytes_per_token = kv_bytes_per_token,
                                .quant = quant.quant,
                                .context = 8192});
}

std::optional<std::string_view> recommended_model_for(float ram_gb, const CuratedCatalogue& c) {
    const std::string* id = nullptr;
    for (const auto& tier : c.recommendation_tiers) {
        // The first tier that fits wins and nothing is sorted, so the catalogue has to list tiers
        // by rising max_gb. With limits of 8, 16 and 32, both 12 and 16 take the second tier, and
        // 48 takes none and goes on to the ceiling model.
        if (ram_gb <= tier.max_gb) {
            id = &tier.model;
            break;
        }
    }
    if (!id && c.recommendation_ceiling_model) id = &*c.recommendation_ceiling_model;
    if (!id) return std::nullopt;
    const CuratedModel* model = find_model(*id, c);
    // A tier that names an unknown model gives no recommendation; the search does not go back to
    // another tier.
    if (!model) return std::nullopt;
    const CuratedQuant* quant = nullptr;
    // Only a quant marked as recommended will do, the first one if several are; a model without
    // one is not recommended.
    for (const auto& q : model->quants) {
        if (q.recommended) {
            quant = &q;
            break;
        }
    }
    if (!quant) return std::nullopt;
    const float estimate = catalogue_required_gb(*model, *quant, model->kv_bytes_per_token);
    // Rejects zero, negative and NaN memory before the division. Zero would otherwise get this
    // far, as it fits any tier with a positive limit.
    if (!(ram_gb > 0.0f)) return std::nullopt;
    // A model that needs more than the whole memory is not recommended: an estimate of 10 for 8
    // gives 1.25 and is refused, while an exact fit passes.
    if (estimate / ram_gb > 1.0f) return std::nullopt;
    return std::string_view(model->id);
}

}  // namespace tavvel_lib::engine::model_registry
