/*
 * Converts playbook records to JSON and reads the content view back. from_playbook narrows a
 * parsed playbook to one of its two views, to_json_value builds the JSON tree from the inside out,
 * and to_compact_json turns that tree into text. from_json goes the other way through read_header
 * and read_position, and the first failure ends the read. Writer and reader spell the same keys
 * separately, so a new field has to be added on both sides as well as to the view that carries it.
 */
#include "playbook/types.hpp"

#include "playbook/compact_json.hpp"

namespace tavvel_lib::playbook::types {

namespace json = util::json;

// Medium leaves the switch and takes the final return, which also gives a value outside the enum a
// name. With no default label, a compiler can warn when a new priority is not handled here.
std::string_view priority_name(Priority priority) {
    switch (priority) {
        case Priority::High:
            return "high";
        case Priority::Low:
            return "low";
        case Priority::Medium:
            break;
    }
    return "medium";
}

std::string_view issue_kind_name(IssueKind kind) {
    switch (kind) {
        case IssueKind::MissingTitle:
            return "missing_title";
        case IssueKind::NoPositions:
            return "no_positions";
        case IssueKind::MissingPreferred:
            return "missing_preferred";
        case IssueKind::DuplicateField:
            return "duplicate_field";
        case IssueKind::LimitExceeded:
            return "limit_exceeded";
        case IssueKind::MarkupNotAllowed:
            return "markup_not_allowed";
        case IssueKind::InvalidValue:
            return "invalid_value";
        // Shares the final return with values outside the enum, as in priority_name.
        case IssueKind::IgnoredLine:
            break;
    }
    return "ignored_line";
}

namespace {

// An absent value becomes null instead of dropping its key, so a record has the same keys whatever
// is filled in. An empty string stays "" and is distinct from null.
template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// Picks the to_json_value overload by element type, so it serves positions, review positions and
// issues alike. An empty vector gives [], not null.
template <class T>
Json list_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json_value(item));
    return out;
}

// The match is exact: "High" or "high " is refused with the three accepted spellings. These must
// stay the same as what priority_name writes, or stored content could not be read back.
Result<Priority> read_priority(const Json& value) {
    const std::string text = TRY(json::read<std::string>(value));
    if (text == "high") return Priority::High;
    if (text == "medium") return Priority::Medium;
    if (text == "low") return Priority::Low;
    return fail(json::unknown_variant(text, {"high", "medium", "low"}));
}

Result<PlaybookHeader> read_header(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct PlaybookHeader"));
    PlaybookHeader h;
    h.agreement_type = TRY(r.optional<std::string>("agreement_type"));
    h.our_side = TRY(r.optional<std::string>("our_side"));
    h.governing_law = TRY(r.optional<std::string>("governing_law"));
    return h;
}

Result<Position> read_position(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct Position"));
    Position p;
    p.id = TRY(r.required<std::string>("id"));
    p.title = TRY(r.required<std::string>("title"));
    p.required = TRY(r.required<bool>("required"));
    // Read by hand because the value must go through read_priority; a missing key is reported as
    // such before the pointer is used.
    const Json* priority = r.find("priority");
    if (!priority) return fail(json::missing_field("priority"));
    p.priority = TRY(read_priority(*priority));
    p.preferred = TRY(r.required<std::string>("preferred"));
    p.acceptable = TRY(r.required<std::vector<std::string>>("acceptable"));
    p.unacceptable = TRY(r.optional<std::string>("unacceptable"));
    p.model_wording = TRY(r.optional<std::string>("model_wording"));
    p.note = TRY(r.optional<std::string>("note"));
    p.source = TRY(r.optional<std::string>("source"));
    return p;
}

}  // namespace

// Warnings and errors are left out, so two parses that differ just in their issues give equal
// content. The braces fill the members in declaration order, so reordering the struct means
// reordering this list.
PlaybookContent PlaybookContent::from_playbook(const Playbook& playbook) {
    return {playbook.name, playbook.description, playbook.header, playbook.positions};
}

Result<PlaybookContent> PlaybookContent::from_json(const Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct PlaybookContent"));
    PlaybookContent c;
    c.name = TRY(r.required<std::string>("name"));
    c.description = TRY(r.required<std::string>("description"));
    const Json* header = r.find("header");
    // The header object itself must be present, even though its three members may be absent.
    if (!header) return fail(json::missing_field("header"));
    c.header = TRY(read_header(*header));
    const Json* positions = r.find("positions");
    if (!positions) return fail(json::missing_field("positions"));
    // Checked before the loop, so that a value of another type is reported as not being a
    // sequence. An empty array is accepted and gives no positions.
    if (!positions->is_array()) return fail(json::invalid_type(*positions, "a sequence"));
    for (const Json& p : *positions) c.positions.push_back(TRY(read_position(p)));
    return c;
}

// Fields are copied one by one, so a new Position member stays out of what the model sees until it
// is added here. Beyond the header's list, required and priority are dropped too.
ReviewFields ReviewFields::from_playbook(const Playbook& playbook) {
    ReviewFields f;
    f.name = playbook.name;
    f.header = playbook.header;
    for (const Position& p : playbook.positions)
        f.positions.push_back({p.id, p.title, p.preferred, p.acceptable, p.unacceptable});
    return f;
}

Json to_json_value(const PlaybookHeader& header) {
    // The assignments set the key order that the content hash depends on, here and in the
    // functions below that feed it; moving one changes the hash of an unchanged playbook.
    Json j = Json::object();
    j["agreement_type"] = optional_value(header.agreement_type);
    j["our_side"] = optional_value(header.our_side);
    j["governing_law"] = optional_value(header.governing_law);
    return j;
}

Json to_json_value(const Position& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["title"] = p.title;
    j["required"] = p.required;
    // Written as the name, not the enum's number, so reordering the enum leaves the JSON as it is.
    j["priority"] = std::string(priority_name(p.priority));
    j["preferred"] = p.preferred;
    j["acceptable"] = string_list(p.acceptable);
    j["unacceptable"] = optional_value(p.unacceptable);
    j["model_wording"] = optional_value(p.model_wording);
    j["note"] = optional_value(p.note);
    j["source"] = optional_value(p.source);
    return j;
}

Json to_json_value(const ParseIssue& issue) {
    Json j = Json::object();
    j["position_id"] = optional_value(issue.position_id);
    j["kind"] = std::string(issue_kind_name(issue.kind));
    j["field"] = optional_value(issue.field);
    j["line"] = optional_value(issue.line);
    return j;
}

Json to_json_value(const Playbook& playbook) {
    Json j = Json::object();
    j["name"] = playbook.name;
    j["description"] = playbook.description;
    j["header"] = to_json_value(playbook.header);
    j["positions"] = list_of(playbook.positions);
    // These two lists are what sets this form apart from the PlaybookContent form, so the texts of
    // the two are not interchangeable.
    j["warnings"] = list_of(playbook.warnings);
    j["errors"] = list_of(playbook.errors);
    return j;
}

Json to_json_value(const PlaybookContent& content) {
    Json j = Json::object();
    j["name"] = content.name;
    j["description"] = content.description;
    j["header"] = to_json_value(content.header);
    j["positions"] = list_of(content.positions);
    return j;
}

Json to_json_value(const ReviewPosition& p) {
    // Repeats part of the Position form instead of reusing it, which keeps notes, sources and
    // model wording out of the output altogether rather than showing them as null.
    Json j = Json::object();
    j["id"] = p.id;
    j["title"] = p.title;
    j["preferred"] = p.preferred;
    j["acceptable"] = string_list(p.acceptable);
    j["unacceptable"] = optional_value(p.unacceptable);
    return j;
}

Json to_json_value(const ReviewFields& fields) {
    Json j = Json::object();
    j["name"] = fields.name;
    j["header"] = to_json_value(fields.header);
    j["positions"] = list_of(fields.positions);
    return j;
}

std::string to_compact_json(const Playbook& playbook) {
    return compact_json(to_json_value(playbook));
}
std::string to_compact_json(const PlaybookContent& content) {
    return compact_json(to_json_value(content));
}
std::string to_compact_json(const ReviewFields& fields) {
    return compact_json(to_json_value(fields));
}

}  // namespace tavvel_lib::playbook::types
