#pragma once
// Chains of tavvels: a chain tavvel names its steps in chain tags; resolving it gives the
// tavvels to run in order (chains inside chains replaced by their own steps), and the
// variable forms of all of them merge into one form that the user fills once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavvels/tag_scanner.hpp"
#include "tavvels/tavvel_map.hpp"
#include "tavvels/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::chain {

// How many chain tavvels may stand inside one another on one path, the root included:
// every level is one step of the resolver's recursion.
inline constexpr std::size_t kMaxChainDepth = 16;
// How many steps one resolved chain may hold: a step may repeat, so a few short tags
// nested a few levels deep could otherwise multiply into more steps than memory holds.
inline constexpr std::size_t kMaxChainSteps = 1000;

struct ResolvedStep {
    std::string tavvel_id;
    friend bool operator==(const ResolvedStep&, const ResolvedStep&) = default;
};

// What two declarations of one variable name must share to become one form field. Slider
// numbers are held in millionths so that tiny differences of decimal writing still merge.
struct VarSignature {
    types::VariableKind kind = types::VariableKind::Text;
    std::vector<std::string> options;  // select: sorted by byte order, duplicates kept
    int64_t min = 0;                   // slider, in millionths
    int64_t max = 0;
    int64_t step = 0;
    friend bool operator==(const VarSignature&, const VarSignature&) = default;
};
VarSignature signature_of(const types::VariableDef& def);

struct ModalField {
    std::string name;
    // "name (Tavvel name)" when declarations of this name did not all merge.
    std::optional<std::string> qualified_name;
    types::VariableDef var_def;        // the first declaration's
    std::vector<std::string> targets;  // the tavvels that declare it, each once
    friend bool operator==(const ModalField&, const ModalField&) = default;
};

struct ModalSchema {
    std::vector<ModalField> fields;
    friend bool operator==(const ModalSchema&, const ModalSchema&) = default;
};

struct ResolvedChain {
    std::string root_id;
    std::vector<ResolvedStep> steps;  // in run order

    // The steps of the chain tavvel `root_id`, under the map's read lock. A root without
    // chain tags gives no steps. Errors carry their message only.
    static Result<ResolvedChain> resolve(const std::string& root_id, const TavvelMap& tavvels);
    // The one form of the root and its steps, under the map's read lock (taken anew: the
    // map may have changed since resolve, and a step that has gone is a missing step).
    Result<ModalSchema> modal_schema(const TavvelMap& tavvels) const;

    friend bool operator==(const ResolvedChain&, const ResolvedChain&) = default;
};

// What the resolve command gives back: the chain and its merged form.
struct ChainResolution {
    ResolvedChain chain;
    ModalSchema modal_schema;
};

Json to_json(const ResolvedChain& chain);
Json to_json(const ModalSchema& schema);
Json to_json(const ChainResolution& resolution);

// The faults one tavvel shows on its own (undeclared variables, a Playbook Check that
// chains, missing clauses on the wrong output type), in that order; empty when sound.
std::vector<std::string> broken_reasons(const types::Tavvel& tavvel);

}  // namespace tavvel_lib::tavvels::chain
