/*
 * Flattens a chain tavvel into the list of steps to run and merges the variables of the root and
 * those steps into one form. Resolving walks the chain tags depth first under one read lock, and
 * the first fault ends the walk. The form is built later under a lock of its own, by grouping
 * declarations that share a name and a signature. The check of a single tavvel needs no map, so a
 * caller may run it while it holds the map's lock.
 */
#include "tavvels/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace tavvel_lib::tavvels::chain {

namespace {

using types::OutputType;
using types::Tavvel;

// Stands in for the referring tavvel in the missing-step message when the root itself is not in
// the map.
constexpr std::string_view kRootReferrer = "<root>";

Error missing_step(std::string_view id, std::string_view referrer) {
    return Error(fmt::format("Chain step references missing Tavvel '{}' (referenced by '{}')", id,
                             referrer));
}
Error lock_error(std::string_view text) {
    return Error(fmt::format("Registry lock error: {}", text));
}

// What resolution needs of one tavvel's texts, read once however often it is met.
struct Scanned {
    std::vector<ChainSpec> chains;
    std::optional<std::string> undeclared;  // the first undeclared variable, system first
};

// Chain tags are read from the template alone, while variables are checked in the system text as
// well.
Scanned scan(const Tavvel& t) {
    Scanned s;
    auto first_undeclared = [&](std::string_view text) -> std::optional<std::string> {
        for (auto& name : extract_referenced_variables(text))
            if (!t.variables.contains(name)) return std::move(name);
        return std::nullopt;
    };
    if (t.system) s.undeclared = first_undeclared(*t.system);
    // The template is searched only when the system text is clean, because one undeclared name is
    // enough to refuse the tavvel.
    if (!s.undeclared) s.undeclared = first_undeclared(t.template_);
    s.chains = parse_chain_calls(t.template_);
    return s;
}

// The recursion of resolve: one call per tavvel met, at most kMaxChainDepth deep.
class Walker {
  public:
    // Keeps references to both arguments, so the guard and the root id must outlive the walker.
    Walker(const TavvelMap::ReadGuard& map, const std::string& root) : map_(map), root_(root) {}

    // Visits one tavvel and, through its chain tags, the ones below it. The tests run before the
    // recursion, so a cycle or too deep a nesting stops here and not by exhausting the stack. A
    // failure leaves path_ as it is, so a walker that failed must not be used again.
    Status walk(const std::string& id, std::string_view referrer, bool is_root) {
        const Tavvel* t = map_.find(id);
        if (!t) return fail(missing_step(id, referrer));
        // Compares with the current path and not with everything met so far: a step may repeat
        // side by side, but not inside itself. With A calling B and B calling A, the message lists
        // A, B, A.
        if (std::find(path_.begin(), path_.end(), id) != path_.end()) {
            std::string ids;
            for (const auto& p : path_) ids += p + " \u2192 ";
            return fail(fmt::format("Chain cycle detected: {}{}", ids, id));
        }
        // This reference must survive the recursion below, which adds to the cache. An
        // unordered_map keeps its elements in place when it rehashes; a container that moves them
        // would leave s dangling.
        const Scanned& s = scanned(id, *t);
        if (s.undeclared)
            return fail(fmt::format("Tavvel '{}' template references undeclared variable '{}'", id,
                                    *s.undeclared));

        path_.push_back(id);
        const bool has_chain = !s.chains.empty();
        // A playbook check passes only as a root without chain tags; as a step, or as a root that
        // chains, it is refused.
        if (t->output.type == OutputType::PlaybookVerdicts && (!is_root || has_chain))
            return fail(fmt::format(
                "Tavvel '{}' checks a document against a playbook and cannot be part of a chain",
                id));
        // path_ already holds this tavvel, so sixteen nested chains pass and the seventeenth
        // fails. A step without chain tags may still stand below the sixteenth.
        if (has_chain && path_.size() > kMaxChainDepth)
            return fail(fmt::format(
                "Chain of Tavvel '{}' nests chains more than {} levels deep at Tavvel '{}'", root_,
                kMaxChainDepth, id));
        // Tags and their ids are followed in written order, which gives the run order. If the root
        // names A and C, and A is a chain of X and Y, the steps are X, Y, C.
        for (const auto& spec : s.chains)
            for (const auto& step : spec.ids) TRY(walk(step, id, false));
        // A nested chain adds just the steps below it, not itself.
        if (!has_chain && !is_root) {
            // Tested before the push, so exactly kMaxChainSteps steps are still accepted.
            if (steps_.size() == kMaxChainSteps)
                return fail(fmt::format("Chain of Tavvel '{}' has more than {} steps", root_,
                                        kMaxChainSteps));
            steps_.push_back(ResolvedStep{id});
        }
        path_.pop_back();
        return ok();
    }

    // Moves the list out, so it is to be called once, after a walk that succeeded.
    std::vector<ResolvedStep> take_steps() { return std::move(steps_); }

  private:
    // Scans a tavvel at its first visit and answers repeated visits from the cache.
    const Scanned& scanned(const std::string& id, const Tavvel& t) {
        auto it = cache_.find(id);
        if (it == cache_.end()) it = cache_.emplace(id, scan(t)).first;
        return it->second;
    }

    const TavvelMap::ReadGuard& map_;
    const std::string& root_;
    // The ids from the root down to the tavvel being visited; each successful visit removes its
    // own entry again.
    std::vector<std::string> path_;
    std::vector<ResolvedStep> steps_;
    std::unordered_map<std::string, Scanned> cache_;
};

// x * 1,000,000 to the nearest integer, halves away from zero, saturating; NaN gives 0.
int64_t millionths(double x) {
    // Rounding makes 0.1 + 0.2 and 0.3 both 300000, so two such slider limits compare equal.
    const double scaled = std::round(x * 1'000'000.0);
    if (std::isnan(scaled)) return 0;
    // 2^63 is exactly representable; everything at or past it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // The limits are tested before the cast, since casting a double outside the range of int64_t
    // is undefined. The lower test is strict because -2^63 itself still fits.
    if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
    if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(scaled);
}

// One form field in the making: the declarations of a name that share a signature, with the
// definition and the id of the tavvel that brought it first.
struct FieldGroup {
    VarSignature signature;
    std::string name;
    std::vector<std::string> targets;
    std::string first_declarer;
    types::VariableDef declaration;
};

}  // namespace

VarSignature signature_of(const types::VariableDef& def) {
    VarSignature sig;
    sig.kind = def.kind;
    switch (def.kind) {
        case types::VariableKind::Select:
            sig.options = def.options;
            // The order of the options does not count: "a, b" and "b, a" give one field, which
            // shows them as the first declaration wrote them.
            std::sort(sig.options.begin(), sig.options.end());
            break;
        case types::VariableKind::Slider:
            sig.min = millionths(def.min);
            sig.max = millionths(def.max);
            sig.step = millionths(def.step);
            break;
        // For these kinds the kind alone decides, so two text variables of one name merge.
        case types::VariableKind::Text:
        case types::VariableKind::Checkbox:
            break;
    }
    return sig;
}

Result<ResolvedChain> ResolvedChain::resolve(const std::string& root_id, const TavvelMap& tavvels) {
    auto guard = tavvels.read();
    if (!guard)
        return fail(lock_error(fmt::format("read lock failed while resolving '{}'", root_id)));
    // The guard stays alive through the whole walk, because the walker uses pointers into the map.
    Walker walker(*guard, root_id);
    TRY(walker.walk(root_id, kRootReferrer, true));
    return ResolvedChain{root_id, walker.take_steps()};
}

Result<ModalSchema> ResolvedChain::modal_schema(const TavvelMap& tavvels) const {
    auto guard = tavvels.read();
    if (!guard) return fail(lock_error("read lock failed during modal_schema synthesis"));

    std::vector<FieldGroup> groups;
    // Holds indices into groups and not pointers, since groups may reallocate as it grows.
    std::unordered_map<std::string, std::vector<std::size_t>> groups_by_name;
    // Adds one tavvel's variables to the groups, joining a group of the same name and signature or
    // opening a new one.
    auto visit = [&](const std::string& id) -> Status {
        const Tavvel* t = guard->find(id);
        if (!t) return fail(missing_step(id, root_id));
        // The variables map is ordered by name in byte order already.
        for (const auto& [name, def] : t->variables) {
            VarSignature sig = signature_of(def);
            auto& same_name = groups_by_name[name];
            auto match = std::find_if(same_name.begin(), same_name.end(),
                                      [&](std::size_t g) { return groups[g].signature == sig; });
            if (match != same_name.end()) {
                auto& targets = groups[*match].targets;
                // A step that repeats in the chain is visited again, and its id must not enter the
                // targets twice.
                if (std::find(targets.begin(), targets.end(), id) == targets.end())
                    targets.push_back(id);
                continue;
            }
            same_name.push_back(groups.size());
            groups.push_back(FieldGroup{std::move(sig), name, {id}, id, def});
        }
        return ok();
    };
    // The root goes first, so its definition is the one shown where a step declares a matching
    // variable.
    TRY(visit(root_id));
    for (const auto& step : steps) TRY(visit(step.tavvel_id));

    ModalSchema schema;
    schema.fields.reserve(groups.size());
    for (auto& g : groups) {
        // The name is copied and not moved, because it is still needed for the lookup and the
        // label below.
        ModalField field{g.name, std::nullopt, std::move(g.declaration), std::move(g.targets)};
        // Two groups of one name mean that the declarations differ, say a text "tone" in one
        // tavvel and a select "tone" in another. Each of these fields then gets a label naming its
        // first declarer.
        if (groups_by_name[g.name].size() >= 2) {
            const Tavvel* declarer = guard->find(g.first_declarer);
            field.qualified_name =
                fmt::format("{} ({})", g.name, declarer ? declarer->name : g.first_declarer);
        }
        schema.fields.push_back(std::move(field));
    }
    return schema;
}

Json to_json(const ResolvedChain& chain) {
    Json steps = Json::array();
    for (const auto& s : chain.steps) steps.push_back(Json{{"tavvel_id", s.tavvel_id}});
    Json j = Json::object();
    j["root_id"] = chain.root_id;
    j["steps"] = std::move(steps);
    return j;
}

Json to_json(const ModalSchema& schema) {
    Json fields = Json::array();
    for (const auto& f : schema.fields) {
        Json field = Json::object();
        field["name"] = f.name;
        // The key is left out, not written as null, when the plain name is enough.
        if (f.qualified_name) field["qualified_name"] = *f.qualified_name;
        field["var_def"] = types::variable_to_json(f.var_def);
        field["targets"] = f.targets;
        fields.push_back(std::move(field));
    }
    Json j = Json::object();
    j["fields"] = std::move(fields);
    return j;
}

Json to_json(const ChainResolution& resolution) {
    Json j = Json::object();
    j["chain"] = to_json(resolution.chain);
    j["modal_schema"] = to_json(resolution.modal_schema);
    return j;
}

std::vector<std::string> broken_reasons(const Tavvel& tavvel) {
    std::vector<std::string> reasons;
    auto referenced = extract_referenced_variables(tavvel.template_);
    if (tavvel.system) {
        // A name used in both texts is taken from the template and skipped in the system text, so
        // it is not reported a second time.
        const std::unordered_set<std::string> in_template(referenced.begin(), referenced.end());
        for (auto& name : extract_referenced_variables(*tavvel.system))
            if (!in_template.contains(name)) referenced.push_back(std::move(name));
    }
    for (const auto& name : referenced)
        if (!tavvel.variables.contains(name))
            reasons.push_back(fmt::format("Template references undeclared variable '{}'", name));
    if (tavvel.output.type == OutputType::PlaybookVerdicts &&
        !parse_chain_calls(tavvel.template_).empty())
        reasons.emplace_back("A Playbook Check Tavvel cannot be a chain");
    if (tavvel.output.missing_clauses && tavvel.output.type != OutputType::TrafficLight)
        reasons.emplace_back("output.missing_clauses works only with type: traffic_light");
    return reasons;
}

}  // namespace tavvel_lib::tavvels::chain
