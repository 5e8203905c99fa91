/*
 * Repairs a tool call's input and checks it against the tool's schema. check first coerces
 * stringified members, then validates the coerced copy, so what a caller gets back is exactly what
 * was validated. validate_tool_input compiles the schema on each call, while CompiledSchemas keeps
 * the outcome per schema address; both end in check. format_validation_error joins the lines of a
 * failure into one text.
 */
#include "tools/validation.hpp"

#include "tavvels/schema/schema.hpp"
#include "util/log.hpp"

namespace tavvel_lib::tools::validation {

namespace {

// The property schema of `key`, or null.
Json property_schema(const Json& schema, const std::string& key) {
    if (!schema.is_object()) return nullptr;
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return nullptr;
    const auto it = props->find(key);
    return it == props->end() ? Json(nullptr) : *it;
}

// Works in turn with coerce_value, one nesting level per call. A key the schema does not describe
// gets a null schema and is copied unchanged.
Json coerce_members(const Json& object, const Json& schema) {
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        out[it.key()] = coerce_value(it.value(), property_schema(schema, it.key()));
    }
    return out;
}

}  // namespace

Json coerce_value(const Json& value, const Json& schema) {
    if (value.is_string()) {
        if (!schema.is_object()) return value;
        const auto type = schema.find("type");
        if (type == schema.end() || !type->is_string()) return value;
        const std::string& wanted = type->get_ref<const std::string&>();
        if (wanted != "array" && wanted != "object") return value;
        // For type "array", the text "[1,2]" becomes a list, while "{}" parses but is the wrong
        // kind and stays a string.
        auto parsed = util::json::parse_strict(value.get_ref<const std::string&>());
        if (!parsed) return value;
        if ((wanted == "array" && !parsed->is_array()) ||
            (wanted == "object" && !parsed->is_object())) {
            return value;
        }
        log::info("[Validation] Coerced stringified {} from string", wanted);
        // The parsed value is not walked again, so strings nested inside it stay strings.
        return std::move(*parsed);
    }
    if (value.is_object()) {
        const bool walk = schema.is_object() && schema.contains("properties") &&
                          schema.at("properties").is_object();
        return walk ? coerce_members(value, schema) : value;
    }
    return value;
}

namespace {

ValidatedInput check(const Json& input, const Json& schema,
                     const Result<tavvels::schema::SchemaValidator>& validator) {
    // Input that is not an object goes to the validator untouched.
    const Json coerced = input.is_object() ? coerce_members(input, schema) : input;
    if (!validator) {
        return tl::unexpected(
            std::vector<std::string>{"Schema compilation error: " + validator.error().message()});
    }
    const auto faults = validator->validate(coerced);
    if (faults.empty()) return coerced;
    std::vector<std::string> lines;
    lines.reserve(faults.size());
    for (const auto& fault : faults) {
        lines.push_back(fault.path.empty() ? fault.message : fault.path + ": " + fault.message);
    }
    return tl::unexpected(std::move(lines));
}

}  // namespace

ValidatedInput validate_tool_input(const Json& input, const Json& schema) {
    return check(input, schema, tavvels::schema::SchemaValidator::compile(schema));
}

ValidatedInput CompiledSchemas::validate(const Json& input, const Json& schema) {
    for (const auto& [known, validator] : compiled_) {
        if (known == &schema) return check(input, schema, validator);
    }
    // A schema that fails to compile is stored too, and later calls report the same error without
    // a new attempt.
    compiled_.emplace_back(&schema, tavvels::schema::SchemaValidator::compile(schema));
    return check(input, schema, compiled_.back().second);
}

std::string format_validation_error(std::string_view tool_name,
                                    const std::vector<std::string>& errors) {
    std::string out = "Invalid input for '" + std::string(tool_name) + "'. Errors:\n";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += "- " + errors[i];
    }
    out += "\nPlease fix the input and try again.";
    return out;
}

}  // namespace tavvel_lib::tools::validation
