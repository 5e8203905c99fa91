#pragma once
// JSON Schema to the inference server's grammar format (GBNF), for the small subset the
// response formats use: closed objects whose members are all required, arrays, enums of
// strings, bounded strings and the primitive types. Anything else gives nothing, so a
// grammar is never looser or stricter than its schema; the caller then sends the schema
// itself instead.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tavvel_lib::tavvels::gbnf {

class Grammar {
  public:
    // The symbol that matches `schema`: a primitive's name, "value", or `name` once defined.
    std::optional<std::string> rule_for(const Json& schema, const std::string& name, int depth = 0);
    // False when the name is taken (the body is dropped).
    bool define(const std::string& name, std::string body);
    std::string primitive(const std::string& name);
    std::string any_value();
    void mark(const std::string& primitive) { used_.insert(primitive); }

    // Every rule, the used primitives included, one "name ::= body" line each, in byte order.
    std::string write() const;

  private:
    std::optional<std::string> object_rule(const Json& schema, const std::string& name, int depth);

    std::map<std::string, std::string> rules_;
    std::set<std::string> used_;
};

// A GBNF string literal matching the JSON encoding of `text` exactly, quotes included.
std::string json_literal(std::string_view text);

// The grammar for `schema`, or nothing when the schema is outside the subset.
std::optional<std::string> json_schema_to_gbnf(const Json& schema);

}  // namespace tavvel_lib::tavvels::gbnf
