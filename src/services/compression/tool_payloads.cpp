/*
 * Validates the JSON payloads of tool results and keeps the few values a summary needs. Each
 * reader parses the text, opens the record through Fields and then visits the fields by index, so
 * the key list given to open fixes both the names of the object form and the positions of the
 * array form. Nested records go through the check functions, which build nothing and just report
 * the first error. Values that are read and dropped are still part of the validation.
 */
#include "services/compression/tool_payloads.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "util/json.hpp"

namespace tavvel_lib::services::compression {
namespace {

namespace json = util::json;

// The values of one record, by key in the object form or by position in the array form.
class Fields {
  public:
    // The length bounds apply to the array form alone; an object's missing keys show up later,
    // when required or list asks for them. With four keys and a required prefix of 3, arrays of 3
    // or 4 values pass while 2 or 5 are refused.
    static Result<Fields> open(const Json& value, std::initializer_list<std::string_view> keys,
                               std::size_t required_prefix) {
        if (value.is_object() || value.is_array()) {
            if (value.is_array() &&
                (value.size() < required_prefix || value.size() > keys.size())) {
                return tl::unexpected(Error("invalid length " + std::to_string(value.size()) +
                                            ", expected a record of " +
                                            std::to_string(keys.size()) + " values"));
            }
            return Fields(value, std::vector<std::string_view>(keys));
        }
        return tl::unexpected(json::invalid_type(value, "a map or a sequence"));
    }

    // The value of key `i`; nullptr when it is absent.
    const Json* at(std::size_t i) const {
        // An array that ends before position i counts as lacking that key, which is how trailing
        // optional values may be left out. A null inside the array is still a value and is
        // returned as such.
        if (value_->is_array()) return i < value_->size() ? &(*value_)[i] : nullptr;
        auto it = value_->find(keys_[i]);
        return it == value_->end() ? nullptr : &*it;
    }

    template <class T>
    Result<T> required(std::size_t i) const {
        // A null is not treated as missing here; it goes to the typed read like any other value.
        const Json* v = at(i);
        if (!v) return tl::unexpected(json::missing_field(keys_[i]));
        return json::read<T>(*v);
    }
    // Absent or null gives nothing.
    template <class T>
    Result<std::optional<T>> optional(std::size_t i) const {
        const Json* v = at(i);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = json::read<T>(*v);
        if (!r) return tl::unexpected(r.error());
        return std::optional<T>{std::move(*r)};
    }
    // The items of a required list, each checked by `item`.
    template <class F>
    Result<std::size_t> list(std::size_t i, F&& item) const {
        const Json* v = at(i);
        if (!v) return tl::unexpected(json::missing_field(keys_[i]));
        if (!v->is_array()) return tl::unexpected(json::invalid_type(*v, "a sequence"));
        // Stops at the first item that fails and passes its error on; an empty list is valid and
        // gives 0.
        for (const Json& element : *v) TRY(item(element));
        return v->size();
    }

  private:
    Fields(const Json& value, std::vector<std::string_view> keys)
        : value_(&value), keys_(std::move(keys)) {}
    // Points at the caller's value, so that value must outlive this object. The readers below
    // therefore keep the parsed JSON in a named local declared before the Fields.
    const Json* value_;
    std::vector<std::string_view> keys_;
};

Status check_match(const Json& value) {
    auto f = TRY(Fields::open(value, {"from", "to"}, 2));
    TRY(f.required<uint64_t>(0));
    TRY(f.required<uint64_t>(1));
    return {};
}

// A tagged union: the tag `type` first, then the fields of its variant.
Status check_target(const Json& value) {
    // The tag is looked up by hand because the key list for Fields depends on it. An object may
    // carry "type" at any place, an array must have it first, and an empty array is reported as
    // lacking "type".
    const Json* tag = nullptr;
    if (value.is_object()) {
        auto it = value.find("type");
        if (it != value.end()) tag = &*it;
    } else if (value.is_array()) {
        if (!value.empty()) tag = &value[0];
    } else {
        return tl::unexpected(json::invalid_type(value, "a map or a sequence"));
    }
    if (!tag) return tl::unexpected(json::missing_field("type"));
    const std::string type = TRY(json::read<std::string>(*tag));
    if (type == "pattern") {
        // The value is opened again from its start with "type" as key 0, so the variant's own
        // fields begin at index 1. In the array form ["range", 3, 9] the from is 3 and the to is
        // 9.
        auto f = TRY(Fields::open(value, {"type", "pattern", "match_all", "matches"}, 4));
        TRY(f.required<std::string>(1));
        TRY(f.required<bool>(2));
        TRY(f.list(3, check_match));
        return {};
    }
    if (type == "range") {
        auto f = TRY(Fields::open(value, {"type", "from", "to"}, 3));
        TRY(f.required<uint64_t>(1));
        TRY(f.required<uint64_t>(2));
        return {};
    }
    return tl::unexpected(json::unknown_variant(type, {"pattern", "range"}));
}

Status check_annotation(const Json& value) {
    auto f = TRY(Fields::open(value, {"id", "color", "comment", "target"}, 4));
    TRY(f.required<std::string>(0));
    TRY(f.required<std::string>(1));
    TRY(f.optional<std::string>(2));
    // A null target is passed on and refused by check_target, which takes just objects and arrays.
    // In check_finding the target may be null or absent.
    const Json* target = f.at(3);
    if (!target) return tl::unexpected(json::missing_field("target"));
    return check_target(*target);
}

Status check_finding(const Json& value) {
    auto f = TRY(Fields::open(value, {"description", "severity", "suggestion", "target"}, 2));
    TRY(f.required<std::string>(0));
    TRY(f.required<std::string>(1));
    TRY(f.optional<std::string>(2));
    const Json* target = f.at(3);
    if (target && !target->is_null()) TRY(check_target(*target));
    return {};
}

Status check_marker(const Json& value) {
    // The array form needs all eight values, so an optional status or category must hold its place
    // with a null there, while the object form may omit the key.
    auto f = TRY(Fields::open(
        value,
        {"id", "text_match", "color", "status", "comment", "category", "semantics", "matched"}, 8));
    TRY(f.required<std::string>(0));
    TRY(f.required<std::string>(1));
    TRY(f.required<std::string>(2));
    TRY(f.optional<std::string>(3));
    TRY(f.required<std::string>(4));
    TRY(f.optional<std::string>(5));
    TRY(f.required<std::string>(6));
    TRY(f.required<bool>(7));
    return {};
}

constexpr std::array<std::string_view, 4> kStepStatuses = {"pending", "in_progress", "completed",
                                                           "skipped"};

// The step's status; "pending" when absent.
Result<std::string> read_step(const Json& value) {
    auto f = TRY(Fields::open(value, {"id", "description", "status", "result"}, 2));
    TRY(f.required<std::string>(0));
    TRY(f.required<std::string>(1));
    // Absent and null both become "pending", so the array ["1", "Draft"] is a valid pending step.
    // A status outside kStepStatuses makes the step an error, and through list the whole plan with
    // it.
    std::string status = TRY(f.optional<std::string>(2)).value_or("pending");
    bool known = false;
    for (std::string_view s : kStepStatuses) known = known || s == status;
    if (!known) {
        return tl::unexpected(json::unknown_variant(
            status, std::vector<std::string_view>(kStepStatuses.begin(), kStepStatuses.end())));
    }
    TRY(f.optional<std::string>(3));
    return status;
}

}  // namespace

Result<AnnotationsSummary> read_annotate_result(std::string_view payload) {
    const Json value = TRY(json::parse_strict(payload));
    auto f = TRY(Fields::open(value, {"summary", "annotations", "clear_existing"}, 3));
    TRY(f.required<std::string>(0));
    AnnotationsSummary out;
    out.annotations = TRY(f.list(1, check_annotation));
    TRY(f.required<bool>(2));
    return out;
}

Result<AssessSummary> read_assess_result(std::string_view payload) {
    const Json value = TRY(json::parse_strict(payload));
    auto f = TRY(Fields::open(value, {"status", "reason", "findings", "category"}, 3));
    AssessSummary out;
    out.status = TRY(f.required<std::string>(0));
    TRY(f.required<std::string>(1));
    out.findings = TRY(f.list(2, check_finding));
    TRY(f.optional<std::string>(3));
    return out;
}

Result<MarkersSummary> read_markers_result(std::string_view payload) {
    const Json value = TRY(json::parse_strict(payload));
    // In the array form matched_count must keep its place, if only as null, since all four values
    // are required; null or an absent object key then counts as 0.
    auto f = TRY(Fields::open(value, {"markers", "label", "matched_count", "total_count"}, 4));
    TRY(f.list(0, check_marker));
    MarkersSummary out;
    out.label = TRY(f.optional<std::string>(1));
    out.matched_count = TRY(f.optional<uint64_t>(2)).value_or(0);
    out.total_count = TRY(f.required<uint64_t>(3));
    return out;
}

Result<ClearMarkersSummary> read_clear_markers_result(std::string_view payload) {
    const Json value = TRY(json::parse_strict(payload));
    auto f = TRY(Fields::open(value, {"scope"}, 1));
    return ClearMarkersSummary{TRY(f.required<std::string>(0))};
}

Result<PlanSummary> read_plan_result(std::string_view payload) {
    const Json value = TRY(json::parse_strict(payload));
    auto f = TRY(Fields::open(
        value, {"title", "steps", "current_step_index", "created_at", "completed_at"}, 3));
    PlanSummary out;
    out.title = TRY(f.optional<std::string>(0));
    std::size_t completed = 0;
    // Completed steps are counted while list validates them, which saves a second pass. The steps
    // completed, skipped and one without a status give 1 completed out of 3.
    out.steps = TRY(f.list(1, [&](const Json& step) -> Status {
        const std::string status = TRY(read_step(step));
        if (status == "completed") ++completed;
        return {};
    }));
    out.completed_steps = completed;
    TRY(f.required<int32_t>(2));
    TRY(f.optional<std::string>(3));
    TRY(f.optional<std::string>(4));
    return out;
}

}  // namespace tavvel_lib::services::compression
