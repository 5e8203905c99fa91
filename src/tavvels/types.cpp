/*
 * Turns JSON or YAML into tavvel definitions and back. Both forms share one reader: YAML is first
 * converted to JSON, with a record of where values lay, and an At carries a value and its path
 * through the read functions so that an error can name the place. Fields picks keys out of a
 * mapping; keys that no reader asks for pass without notice. Writing runs the other way through
 * tavvel_json, whose tree json_to_yaml converts for YAML. The tables of names serve both
 * directions.
 */
#include "tavvels/types.hpp"

#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tavvel_lib::tavvels::types {
namespace yaml = util::yaml;
namespace json = util::json;

namespace {

// One row pairing an enum value with its written name; read_variant searches a table by name and
// name_of by value.
template <class E>
struct Named {
    E value;
    std::string_view name;
};

constexpr Named<VariableKind> kKinds[] = {{VariableKind::Text, "text"},
                                          {VariableKind::Select, "select"},
                                          {VariableKind::Slider, "slider"},
                                          {VariableKind::Checkbox, "checkbox"}};
// A new enum value needs a row here: without it read_variant would refuse its name, and name_of
// would write it as "text".
constexpr Named<OutputType> kOutputNames[] = {{OutputType::Text, "text"},
                                              {OutputType::TrafficLight, "traffic_light"},
                                              {OutputType::Annotations, "annotations"},
                                              {OutputType::Json, "json"},
                                              {OutputType::List, "list"},
                                              {OutputType::PlaybookVerdicts, "playbook_verdicts"}};
constexpr Named<SharedContext> kSharedContexts[] = {{SharedContext::Definitions, "definitions"}};
constexpr Named<ExecutionMode> kModes[] = {{ExecutionMode::Fast, "fast"},
                                           {ExecutionMode::Quality, "quality"}};
constexpr Named<EngineType> kEngines[] = {{EngineType::Llm, "llm"}, {EngineType::Sql, "sql"}};

template <class E, std::size_t N>
std::string_view name_of(const Named<E> (&table)[N], E value) {
    for (const auto& row : table) {
        if (row.value == value) return row.name;
    }
    // Reached only by a value that has no row, so which row comes first matters.
    return table[0].name;
}

// A value being read, with where it lies for messages.
class At {
  public:
    // Both pointers are borrowed: the JSON value and the origin must outlive this object and the
    // children made from it. `origin` is null for plain JSON input.
    At(const Json& value, const YamlOrigin* origin) : value_(&value), origin_(origin) {}

    const Json& value() const { return *value_; }
    const Json* find(std::string_view key) const {
        if (!value_->is_object()) return nullptr;
        auto it = value_->find(key);
        return it == value_->end() ? nullptr : &*it;
    }
    // Two paths grow side by side: for `label` of a variable `tone`, pointer_ is
    // "/variables/tone/label", the key for looking up the origin, and dotted_ is
    // "variables.tone.label", the form shown in messages.
    At child(std::string_view key, const Json& v) const {
        At a(v, origin_);
        a.pointer_ = pointer_ + "/" + pointer_token(key);
        a.dotted_ = dotted_.empty() ? std::string(key) : dotted_ + "." + std::string(key);
        return a;
    }
    // The second tag gets "/meta/tags/1" and "meta.tags[1]".
    At item(std::size_t index, const Json& v) const {
        At a(v, origin_);
        a.pointer_ = fmt::format("{}/{}", pointer_, index);
        a.dotted_ = fmt::format("{}[{}]", dotted_, index);
        return a;
    }
    // Nothing after the colon in YAML.
    bool blank() const {
        // Plain JSON has no origin, so a null there is not blank and stays a type error where
        // Fields::open expects a mapping.
        if (!origin_) return false;
        auto it = origin_->blank.find(pointer_);
        return it != origin_->blank.end() && it->second;
    }
    // Gives "path: what at line L column C". The root has no path to show, and the position is
    // left out for JSON or when the origin holds no line for this value.
    Error error(const std::string& what) const {
        std::string out = dotted_.empty() ? what : dotted_ + ": " + what;
        if (origin_) {
            auto it = origin_->marks.find(pointer_);
            if (it != origin_->marks.end() && it->second.line > 0) {
                out += fmt::format(" at line {} column {}", it->second.line, it->second.column);
            }
        }
        return Error(std::move(out));
    }
    Error error(const Error& e) const { return error(e.message()); }

  private:
    const Json* value_;
    const YamlOrigin* origin_;
    std::string pointer_;
    std::string dotted_;
};

// Nothing is converted: a number or boolean where text belongs is an error.
Result<std::string> read_text(const At& at) {
    if (!at.value().is_string()) return fail(at.error(json::invalid_type(at.value(), "a string")));
    return at.value().get<std::string>();
}

Result<bool> read_bool(const At& at) {
    if (!at.value().is_boolean()) {
        return fail(at.error(json::invalid_type(at.value(), "a boolean")));
    }
    return at.value().get<bool>();
}

// Whole numbers pass too: 5 is read as 5.0.
Result<double> read_number(const At& at) {
    if (!at.value().is_number()) {
        return fail(at.error(json::invalid_type(at.value(), "a floating-point number")));
    }
    return at.value().get<double>();
}

// The first bad item ends the read, and its error carries the index, as in "meta.tags[2]".
Result<std::vector<std::string>> read_text_list(const At& at) {
    if (!at.value().is_array()) {
        return fail(at.error(json::invalid_type(at.value(), "a sequence")));
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < at.value().size(); ++i) {
        out.push_back(TRY(read_text(at.item(i, at.value()[i]))));
    }
    return out;
}

// Matching is exact, upper and lower case included. For an unknown name the error is given the
// full list of names in table order.
template <class E, std::size_t N>
Result<E> read_variant(const At& at, const Named<E> (&table)[N]) {
    if (!at.value().is_string()) {
        return fail(at.error(json::invalid_type(at.value(), "variant identifier")));
    }
    const auto& got = at.value().get_ref<const std::string&>();
    std::vector<std::string_view> names;
    for (const auto& row : table) {
        if (row.name == got) return row.value;
        names.push_back(row.name);
    }
    return fail(at.error(json::unknown_variant(got, names)));
}

// The known keys of one mapping.
class Fields {
  public:
    // `blank_is_empty`: nothing after the colon reads as an empty mapping.
    static Result<Fields> open(const At& at, bool blank_is_empty,
                               std::string_view expected = "a map") {
        // Static because Fields keeps only a pointer to the mapping it reads.
        static const Json empty = Json::object();
        // Tested before the type check, which a blank value need not pass.
        if (blank_is_empty && at.blank()) return Fields(at, &empty);
        if (!at.value().is_object())
            return fail(at.error(json::invalid_type(at.value(), expected)));
        return Fields(at, &at.value());
    }

    // The key's value, absent when the key is not there.
    std::optional<At> get(std::string_view key) const {
        // A null value is returned like any other, and it is up to the reader to refuse it;
        // present() is for keys where null means absent.
        auto it = object_->find(key);
        if (it == object_->end()) return std::nullopt;
        return at_.child(key, *it);
    }
    // Absent or null: nullopt.
    std::optional<At> present(std::string_view key) const {
        auto a = get(key);
        if (a && a->value().is_null()) return std::nullopt;
        return a;
    }
    // The fault is placed on the mapping, since an absent key has no position of its own.
    Error missing(std::string_view key) const { return at_.error(json::missing_field(key)); }

  private:
    Fields(At at, const Json* object) : at_(std::move(at)), object_(object) {}
    At at_;
    const Json* object_;
};

template <class T, class F>
Result<std::optional<T>> optional_field(const Fields& f, std::string_view key, F reader) {
    // Absent and null both give an empty optional; a value of the wrong type is still an error.
    auto a = f.present(key);
    if (!a) return std::optional<T>{};
    return std::optional<T>{TRY(reader(*a))};
}

Result<VariableDef> read_variable(const At& at) {
    auto f = TRY(Fields::open(at, false, "internally tagged enum VariableDef"));
    auto type = f.get("type");
    if (!type) return fail(f.missing("type"));
    VariableDef d;
    // The tag names the whole definition: its faults are the definition's, not the key's.
    auto kind = read_variant(*type, kKinds);
    // read_variant placed its error on the `type` key; it is built again here on `at`. A value
    // that is not text and an unknown name keep their separate messages.
    if (!kind) {
        if (!type->value().is_string()) {
            return fail(at.error(json::invalid_type(type->value(), "variant identifier")));
        }
        std::vector<std::string_view> names;
        for (const auto& row : kKinds) names.push_back(row.name);
        return fail(at.error(json::unknown_variant(type->value().get<std::string>(), names)));
    }
    d.kind = *kind;
    d.label = TRY(optional_field<std::string>(f, "label", read_text));
    d.description = TRY(optional_field<std::string>(f, "description", read_text));
    // Each kind reads its own keys; a key of another kind, such as `placeholder` on a select, is
    // passed over.
    switch (d.kind) {
        case VariableKind::Text:
            d.default_text = TRY(optional_field<std::string>(f, "default", read_text));
            d.placeholder = TRY(optional_field<std::string>(f, "placeholder", read_text));
            break;
        case VariableKind::Select: {
            auto options = f.get("options");
            if (!options) return fail(f.missing("options"));
            d.options = TRY(read_text_list(*options));
            d.default_text = TRY(optional_field<std::string>(f, "default", read_text));
            break;
        }
        case VariableKind::Slider: {
            // Both bounds must be there before either is read, so a missing max is reported ahead
            // of a min of the wrong type.
            auto min = f.get("min");
            if (!min) return fail(f.missing("min"));
            auto max = f.get("max");
            if (!max) return fail(f.missing("max"));
            d.min = TRY(read_number(*min));
            d.max = TRY(read_number(*max));
            // An absent step keeps the value VariableDef starts with; a null one is an error,
            // unlike a null default.
            if (auto step = f.get("step")) d.step = TRY(read_number(*step));
            d.default_number = TRY(optional_field<double>(f, "default", read_number));
            break;
        }
        case VariableKind::Checkbox:
            if (auto def = f.get("default")) d.default_checked = TRY(read_bool(*def));
            break;
    }
    return d;
}

Result<util::SystemTime> read_time(const At& at) {
    auto text = TRY(read_text(at));
    auto t = util::parse_rfc3339(text);
    if (!t) {
        return fail(at.error(fmt::format("invalid value: string {}, expected an RFC 3339 date-time",
                                         util::debug_quoted(text))));
    }
    return *t;
}

Result<OutputConfig> read_output(const At& at) {
    auto f = TRY(Fields::open(at, true));
    OutputConfig o;
    if (auto t = f.get("type")) o.type = TRY(read_variant(*t, kOutputNames));
    // Any JSON shape is kept as it is; null counts as no schema.
    if (auto s = f.present("schema")) o.schema = s->value();
    if (auto m = f.get("missing_clauses")) o.missing_clauses = TRY(read_bool(*m));
    return o;
}

Result<BatchConfig> read_batch(const At& at) {
    // Null does not get here: read_tavvel leaves the batch unset for it, while an empty mapping
    // sets one without a shared context.
    auto f = TRY(Fields::open(at, false));
    BatchConfig b;
    if (auto s = f.present("shared_context"))
        b.shared_context = TRY(read_variant(*s, kSharedContexts));
    return b;
}

Result<LLMParams> read_params(const At& at) {
    auto f = TRY(Fields::open(at, true));
    LLMParams p;
    if (auto t = f.present("temperature")) {
        // json::read is given the bare value and not its place, so its message is wrapped by the
        // At of the key, here and for max_tokens.
        auto v = json::read<float>(t->value());
        if (!v) return fail(t->error(v.error()));
        p.temperature = *v;
    }
    if (auto m = f.present("max_tokens")) {
        auto v = json::read<uint32_t>(m->value());
        if (!v) return fail(m->error(v.error()));
        p.max_tokens = *v;
    }
    if (auto m = f.get("mode")) p.mode = TRY(read_variant(*m, kModes));
    p.model = TRY(optional_field<std::string>(f, "model", read_text));
    return p;
}

Result<TavvelMeta> read_meta(const At& at) {
    auto f = TRY(Fields::open(at, true));
    // Defaults go in first and the keys that are there overwrite them. Without `created` or
    // `updated` the time of reading is used, so two reads of one text can differ.
    TavvelMeta m = TavvelMeta::make_default();
    if (auto v = f.get("builtin")) m.builtin = TRY(read_bool(*v));
    if (auto v = f.get("author")) m.author = TRY(read_text(*v));
    if (auto v = f.get("version")) m.version = TRY(read_text(*v));
    if (auto v = f.get("tags")) m.tags = TRY(read_text_list(*v));
    if (auto v = f.get("created")) m.created = TRY(read_time(*v));
    if (auto v = f.get("updated")) m.updated = TRY(read_time(*v));
    return m;
}

Result<TavvelUI> read_ui(const At& at) {
    auto f = TRY(Fields::open(at, true));
    TavvelUI ui;
    ui.icon = TRY(optional_field<std::string>(f, "icon", read_text));
    ui.category = TRY(optional_field<std::string>(f, "category", read_text));
    return ui;
}

Result<Tavvel> read_tavvel(const At& at) {
    auto f = TRY(Fields::open(at, false));
    Tavvel t;
    // The required keys are fetched here but checked at the end, so a faulty value elsewhere, such
    // as an unknown engine, is reported before a missing id.
    auto id = f.get("id");
    auto name = f.get("name");
    auto tmpl = f.get("template");
    if (id) t.id = TRY(read_text(*id));
    if (name) t.name = TRY(read_text(*name));
    if (auto v = f.get("description")) t.description = TRY(read_text(*v));
    if (auto v = f.get("output")) t.output = TRY(read_output(*v));
    if (auto v = f.present("batch")) t.batch = TRY(read_batch(*v));
    // A blank `variables:` in YAML means none; a null in JSON goes on to Fields::open and fails.
    if (auto v = f.get("variables"); v && !v->blank()) {
        // Called for its type check alone; it.key() below works only on an object.
        TRY(Fields::open(*v, false));
        for (auto it = v->value().begin(); it != v->value().end(); ++it) {
            t.variables[it.key()] = TRY(read_variable(v->child(it.key(), it.value())));
        }
    }
    if (auto v = f.get("params")) t.params = TRY(read_params(*v));
    if (auto v = f.get("engine")) t.engine = TRY(read_variant(*v, kEngines));
    if (tmpl) t.template_ = TRY(read_text(*tmpl));
    t.system = TRY(optional_field<std::string>(f, "system", read_text));
    if (auto v = f.get("meta")) t.meta = TRY(read_meta(*v));
    if (auto v = f.get("ui")) t.ui = TRY(read_ui(*v));
    if (!id) return fail(f.missing("id"));
    if (!name) return fail(f.missing("name"));
    if (!tmpl) return fail(f.missing("template"));
    return t;
}

// JSON has no form for NaN or infinity, while YAML does, so the caller says whether they may stay.
Json number_or_null(double v, bool keep_non_finite) {
    if (!std::isfinite(v) && !keep_non_finite) return nullptr;
    return v;
}

Json variable_json(const VariableDef& d, bool keep_non_finite) {
    Json j = Json::object();
    j["type"] = kind_name(d.kind);
    // An absent text leaves its key out instead of writing null.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    switch (d.kind) {
        case VariableKind::Text:
            put("default", d.default_text);
            put("placeholder", d.placeholder);
            break;
        case VariableKind::Select:
            j["options"] = d.options;
            put("default", d.default_text);
            break;
        case VariableKind::Slider:
            j["min"] = number_or_null(d.min, keep_non_finite);
            j["max"] = number_or_null(d.max, keep_non_finite);
            j["step"] = number_or_null(d.step, keep_non_finite);
            if (d.default_number) j["default"] = number_or_null(*d.default_number, keep_non_finite);
            break;
        case VariableKind::Checkbox:
            // Written even when false, unlike the optional defaults of the other kinds.
            j["default"] = d.default_checked;
            break;
    }
    put("label", d.label);
    put("description", d.description);
    return j;
}

// Builds the one tree behind both output forms. Optional parts that are not set leave no key,
// while variables, params, meta and ui are written even when there is little or nothing in them.
Json tavvel_json(const Tavvel& t, bool keep_non_finite) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["description"] = t.description;
    Json output = Json::object();
    output["type"] = serialized_name(t.output.type);
    if (t.output.schema) output["schema"] = *t.output.schema;
    if (t.output.missing_clauses) output["missing_clauses"] = true;
    j["output"] = std::move(output);
    if (t.batch) {
        // An empty mapping still marks the batch as set, and read_tavvel reads it back that way.
        Json batch = Json::object();
        if (t.batch->shared_context) {
            batch["shared_context"] = name_of(kSharedContexts, *t.batch->shared_context);
        }
        j["batch"] = std::move(batch);
    }
    Json vars = Json::object();
    for (const auto& [name, def] : t.variables) vars[name] = variable_json(def, keep_non_finite);
    j["variables"] = std::move(vars);
    Json params = Json::object();
    if (t.params.temperature) {
        // Widened to double, 0.7f would come out as 0.699999988079071; finite values go through
        // json::f32, and only NaN and infinity take the other branch.
        const float temp = *t.params.temperature;
        params["temperature"] =
            std::isfinite(temp) ? json::f32(temp) : number_or_null(temp, keep_non_finite);
    }
    if (t.params.max_tokens) params["max_tokens"] = *t.params.max_tokens;
    params["mode"] = name_of(kModes, t.params.mode);
    if (t.params.model) params["model"] = *t.params.model;
    j["params"] = std::move(params);
    j["engine"] = name_of(kEngines, t.engine);
    j["template"] = t.template_;
    if (t.system) j["system"] = *t.system;
    Json meta = Json::object();
    meta["builtin"] = t.meta.builtin;
    meta["author"] = t.meta.author;
    meta["version"] = t.meta.version;
    meta["tags"] = t.meta.tags;
    meta["created"] = util::format_rfc3339_precise(t.meta.created);
    meta["updated"] = util::format_rfc3339_precise(t.meta.updated);
    j["meta"] = std::move(meta);
    Json ui = Json::object();
    if (t.ui.icon) ui["icon"] = *t.ui.icon;
    if (t.ui.category) ui["category"] = *t.ui.category;
    j["ui"] = std::move(ui);
    // Written only: read_tavvel does not look for this key.
    if (t.broken_reasons) j["broken_reasons"] = *t.broken_reasons;
    return j;
}

yaml::Node json_to_yaml(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return yaml::Node::boolean(v.get<bool>());
        case Json::value_t::number_integer:
            return yaml::Node::integer(v.get<int64_t>());
        case Json::value_t::number_unsigned: {
            const uint64_t u = v.get<uint64_t>();
            // Node::integer is given a signed 64-bit number. A larger value becomes a double and
            // may lose its last digits: 9223372036854775809 becomes 9223372036854775808.
            if (u > static_cast<uint64_t>(INT64_MAX)) {
                return yaml::Node::floating(static_cast<double>(u));
            }
            return yaml::Node::integer(static_cast<int64_t>(u));
        }
        case Json::value_t::number_float:
            return yaml::Node::floating(v.get<double>());
        case Json::value_t::string:
            return yaml::Node::string(v.get<std::string>());
        case Json::value_t::array: {
            auto seq = yaml::Node::sequence();
            for (const auto& item : v) seq.push_back(json_to_yaml(item));
            return seq;
        }
        case Json::value_t::object: {
            auto map = yaml::Node::mapping();
            for (auto it = v.begin(); it != v.end(); ++it) {
                map.entries().emplace_back(it.key(), json_to_yaml(it.value()));
            }
            return map;
        }
        // Null ends up here, along with any type that has no case above.
        default:
            return yaml::Node::null();
    }
}

Result<yaml::Node> parse_yaml(std::string_view text) {
    auto node = yaml::parse(text);
    if (!node) {
        // The reader refuses every repeated key; in a record it is a repeated field, named
        // from the key onwards as the reader named it.
        const auto& message = node.error().message();
        // The words before the first backquote are replaced: what starts at `id` is kept and
        // becomes "duplicate field `id`" with the same ending. A message without a backquote
        // passes unchanged.
        if (const auto key = message.find('`');
            node.error().is(ErrorKind::DuplicateKey) && key != std::string::npos) {
            return fail(ErrorKind::DuplicateKey, "duplicate field " + message.substr(key));
        }
        return fail(node.error());
    }
    return std::move(*node);
}

}  // namespace

std::string_view kind_name(VariableKind kind) { return name_of(kKinds, kind); }
std::string_view serialized_name(OutputType type) { return name_of(kOutputNames, type); }

// Gives the enum spelling, "TrafficLight", where serialized_name gives "traffic_light";
// read_variant accepts only the latter.
std::string_view display_name(OutputType type) {
    switch (type) {
        case OutputType::Text:
            return "Text";
        case OutputType::TrafficLight:
            return "TrafficLight";
        case OutputType::Annotations:
            return "Annotations";
        case OutputType::Json:
            return "Json";
        case OutputType::List:
            return "List";
        case OutputType::PlaybookVerdicts:
            return "PlaybookVerdicts";
    }
    // Reached only by a value outside the enum; with no default case the compiler can warn about
    // an enum value left out above.
    return "Text";
}

TavvelMeta TavvelMeta::make_default() {
    TavvelMeta m;
    // One reading of the clock, so both times are equal.
    m.created = m.updated = std::chrono::system_clock::now();
    return m;
}

// With no origin, errors carry the path but no line, and nothing counts as blank.
Result<Tavvel> tavvel_from_json(const Json& value) { return read_tavvel(At(value, nullptr)); }

Result<Tavvel> tavvel_from_yaml(const yaml::Node& node) {
    YamlOrigin origin;
    // yaml_to_json is handed the origin to fill, so it comes first; both locals must last until
    // the read is done, as At only points to them.
    const Json value = yaml_to_json(node, &origin);
    return read_tavvel(At(value, &origin));
}

Result<Tavvel> tavvel_from_yaml(std::string_view text) {
    auto node = TRY(parse_yaml(text));
    return tavvel_from_yaml(node);
}

Result<VariableDef> variable_from_json(const Json& value) {
    return read_variable(At(value, nullptr));
}

Result<VariableDef> variable_from_yaml(const yaml::Node& node) {
    YamlOrigin origin;
    const Json value = yaml_to_json(node, &origin);
    return read_variable(At(value, &origin));
}

// A slider number or temperature that is NaN or infinite comes out as null here, while the YAML
// forms below pass true and keep it.
Json tavvel_to_json(const Tavvel& tavvel) { return tavvel_json(tavvel, false); }
Json variable_to_json(const VariableDef& def) { return variable_json(def, false); }

std::string tavvel_to_json_text(const Tavvel& tavvel) {
    // One line without extra spaces; bytes that are not valid UTF-8 are replaced, where the
    // default of dump would throw.
    return tavvel_to_json(tavvel).dump(-1, ' ', false, Json::error_handler_t::replace);
}

yaml::Node tavvel_to_yaml(const Tavvel& tavvel) { return json_to_yaml(tavvel_json(tavvel, true)); }
yaml::Node variable_to_yaml(const VariableDef& def) {
    return json_to_yaml(variable_json(def, true));
}

}  // namespace tavvel_lib::tavvels::types
