/*
 * Converts front matter between its YAML node tree and the typed record, in both directions.
 * Reading starts from a default record, overwrites the fields whose keys the block holds, and
 * stops at the first value of the wrong kind with an error naming the field and, where known, its
 * position. Keys without a typed field are carried along raw, and the node that was read is kept
 * with the record. Writing puts the fields out in a fixed order, then the carried keys, and
 * finally restores written forms from that kept node. The line editor compares two such written
 * mappings, so a value that reads and writes unevenly would look like a change.
 */
#include "filesystem/frontmatter_record.hpp"

#include <cmath>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "filesystem/frontmatter.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::filesystem::frontmatter {
namespace yaml = util::yaml;
using yaml::Node;

namespace {

// Builds the message from the inside out: context first, then the text, then the position. A mark
// whose line is 0 carries no position and adds nothing.
Error at(const Node& node, std::string_view context, std::string_view message) {
    const auto m = node.mark();
    std::string text =
        context.empty() ? std::string(message) : fmt::format("{}: {}", context, message);
    if (m.line > 0) text += fmt::format(" at line {} column {}", m.line, m.column);
    return Error(std::move(text));
}

// With context "tags[1]" and expected "a string", the text is "tags[1]: invalid type: ", the
// kind's name, then ", expected a string" and the position.
Error invalid_type(const Node& node, std::string_view context, std::string_view expected) {
    return at(node, context,
              fmt::format("invalid type: {}, expected {}", node.kind_name(), expected));
}

Error missing_field(const Node& node, std::string_view context, std::string_view field) {
    return at(node, context, fmt::format("missing field `{}`", field));
}

// Must name the same keys as the branches of frontmatter_from_node. A key listed here but not
// handled there would land in `extra` and then be dropped when the record is written.
bool is_known_key(std::string_view key) {
    static constexpr std::string_view kKnown[] = {
        "id",       "title",       "created",   "modified", "tags",    "category",
        "status",   "source",      "summary",   "entities", "related", "parent",
        "workflow", "source_file", "converted", "tavvel"};
    for (auto k : kKnown) {
        if (k == key) return true;
    }
    return false;
}

// Null and "" both count as no value, so `summary:` and `summary: ""` read alike. A string of
// blanks is not empty here.
bool is_empty_value(const Node& n) {
    return n.is_null() || (n.is_string() && n.as_string().empty());
}

// The text of any scalar as written; an empty (null) value is the empty text.
Result<std::string> scalar_text(const Node& n, std::string_view context) {
    if (!n.is_scalar()) return fail(invalid_type(n, context, "a string"));
    if (n.is_null()) return std::string();
    return n.scalar_text();
}

// An empty value becomes nothing rather than an empty string, and put_text then leaves the key out
// of the written mapping.
Result<std::optional<std::string>> optional_text(const Node& n, std::string_view context) {
    if (is_empty_value(n)) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(scalar_text(n, context))};
}

// An empty value is an empty list, but a lone scalar is refused: `tags: work` fails while `tags:
// [work]` reads. A null item is kept as an empty string, so `[a, ~]` gives two items and the
// indexes in error contexts match the block.
Result<std::vector<std::string>> text_list(const Node& n, std::string_view context) {
    std::vector<std::string> out;
    if (is_empty_value(n)) return out;
    if (!n.is_sequence()) return fail(invalid_type(n, context, "a sequence"));
    out.reserve(n.items().size());
    for (std::size_t i = 0; i < n.items().size(); ++i) {
        out.push_back(TRY(scalar_text(n.items()[i], fmt::format("{}[{}]", context, i))));
    }
    return out;
}

// Null is refused here, so a caller whose field may be empty has to test for that first, as
// `converted` does and `created` and `modified` do not.
Result<util::SystemTime> date_time(const Node& n, std::string_view context) {
    if (!n.is_string()) return fail(invalid_type(n, context, "an RFC 3339 date-time"));
    auto parsed = util::parse_rfc3339(n.as_string());
    // The new error adds field and position to the parser's message but keeps its kind, so callers
    // that branch on the kind still can.
    if (!parsed)
        return fail(at(n, context, parsed.error().message()).with_kind(parsed.error().kind()));
    return *parsed;
}

// A number or boolean passes the first test and is reported as an unknown variant, quoting its
// text; null, lists and mappings are reported as an invalid type. The match is case-sensitive, so
// "Draft" is refused.
Result<DocumentStatus> status_value(const Node& n) {
    if (!n.is_string() && !(n.is_scalar() && !n.is_null())) {
        return fail(invalid_type(n, "status", "`draft` or `active`"));
    }
    const std::string text = n.scalar_text();
    if (text == "draft") return DocumentStatus::Draft;
    if (text == "active") return DocumentStatus::Active;
    return fail(
        at(n, "status", fmt::format("unknown variant `{}`, expected `draft` or `active`", text)));
}

// `type` and `value` must be present, though a null one reads as empty text. `confidence` must be
// an unquoted number: 1 and 0.9 are accepted, "0.9" in quotes is a string and fails. Other keys of
// the mapping are not read.
Result<Entity> entity_value(const Node& n, std::string_view context) {
    if (!n.is_mapping()) return fail(invalid_type(n, context, "struct Entity"));
    const Node* type = n.find("type");
    const Node* value = n.find("value");
    if (!type) return fail(missing_field(n, context, "type"));
    if (!value) return fail(missing_field(n, context, "value"));
    Entity e;
    e.type = TRY(scalar_text(*type, fmt::format("{}.type", context)));
    e.value = TRY(scalar_text(*value, fmt::format("{}.value", context)));
    if (const Node* c = n.find("confidence"); c && !c->is_null()) {
        if (!c->is_int() && !c->is_float()) {
            return fail(invalid_type(*c, fmt::format("{}.confidence", context), "f32"));
        }
        e.confidence = static_cast<float>(c->as_float());
    }
    return e;
}

Json to_json_value(const Node& n) {
    switch (n.kind()) {
        case yaml::Kind::Null:
            return nullptr;
        case yaml::Kind::Bool:
            return n.as_bool();
        case yaml::Kind::Int:
            return n.as_int();
        case yaml::Kind::Float:
            return n.as_float();
        case yaml::Kind::String:
            return n.as_string();
        case yaml::Kind::Sequence: {
            Json arr = Json::array();
            for (const auto& item : n.items()) arr.push_back(to_json_value(item));
            return arr;
        }
        case yaml::Kind::Mapping: {
            Json obj = Json::object();
            for (const auto& [k, v] : n.entries()) obj[k] = to_json_value(v);
            return obj;
        }
    }
    return nullptr;
}

// The counterpart of to_json_value, used for the workflow output on its way back to YAML.
Node to_yaml_value(const Json& j) {
    if (j.is_null()) return Node::null();
    if (j.is_boolean()) return Node::boolean(j.get<bool>());
    // Tested before the signed case because is_number_integer also holds for unsigned numbers.
    // Node integers are signed 64-bit, so a value above 9223372036854775807 becomes a float and
    // may lose its last digits instead of turning negative.
    if (j.is_number_unsigned()) {
        const auto u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(INT64_MAX)) return Node::integer(static_cast<int64_t>(u));
        return Node::floating(static_cast<double>(u));
    }
    if (j.is_number_integer()) return Node::integer(j.get<int64_t>());
    if (j.is_number_float()) return Node::floating(j.get<double>());
    if (j.is_string()) return Node::string(j.get<std::string>());
    if (j.is_array()) {
        Node seq = Node::sequence();
        for (const auto& item : j) seq.push_back(to_yaml_value(item));
        return seq;
    }
    Node map = Node::mapping();
    for (auto it = j.begin(); it != j.end(); ++it) map.set(it.key(), to_yaml_value(it.value()));
    return map;
}

// Both `id` and `status` are required, while a null `output` counts as absent; frontmatter_to_node
// leaves a null output out for the same reason.
Result<WorkflowMeta> workflow_value(const Node& n) {
    if (!n.is_mapping()) return fail(invalid_type(n, "workflow", "struct WorkflowMeta"));
    const Node* id = n.find("id");
    const Node* status = n.find("status");
    if (!id) return fail(missing_field(n, "workflow", "id"));
    if (!status) return fail(missing_field(n, "workflow", "status"));
    WorkflowMeta w;
    w.id = TRY(scalar_text(*id, "workflow.id"));
    w.status = TRY(scalar_text(*status, "workflow.status"));
    if (const Node* out = n.find("output"); out && !out->is_null()) w.output = to_json_value(*out);
    return w;
}

// The memory block stays a raw mapping here; its fields are checked for their kind so that a
// block the memory reader would refuse makes the front matter unreadable now, not later.
Result<Node> memory_block_value(const Node& n) {
    if (!n.is_mapping()) return fail(invalid_type(n, "tavvel", "struct DocumentMemoryBlock"));
    for (const auto& [key, value] : n.entries()) {
        const std::string context = "tavvel." + key;
        if (key == "document_type" || key == "language" || key == "tone" || key == "focus") {
            // Called only for its error; the converted text is discarded and the node itself is
            // returned below. Keys not named in this loop pass unchecked.
            TRY(optional_text(value, context));
        } else if (key == "constraints") {
            TRY(text_list(value, context));
        }
    }
    return n;
}

// A float written as the shortest decimal that reads back as the same 32-bit value.
Node f32_node(float value) {
    // NaN and infinities have no decimal digits to shorten, so they skip the round trip through
    // text.
    if (std::isnan(value) || std::isinf(value)) return Node::floating(value);
    // Widening 0.9f directly would give about 0.89999998 as a double. Going through the text "0.9"
    // gives the double 0.9, so the file shows the short number.
    return Node::floating(std::stod(util::json::format_f32(value)));
}

Node text_list_node(const std::vector<std::string>& items) {
    Node seq = Node::sequence();
    for (const auto& item : items) seq.push_back(Node::string(item));
    return seq;
}

}  // namespace

// These lower-case names are the ones status_value accepts; the stream operator's capitalised
// names would not read back.
std::string_view status_name(DocumentStatus status) {
    return status == DocumentStatus::Draft ? "draft" : "active";
}

std::ostream& operator<<(std::ostream& os, DocumentStatus status) {
    return os << (status == DocumentStatus::Draft ? "Draft" : "Active");
}

// `modified` copies `created` instead of reading the clock again, so a new record's two times are
// equal. Members are initialised in declaration order, so `created` has to be declared before
// `modified`.
DocumentFrontmatter::DocumentFrontmatter()
    : id(generate_document_id()), created(std::chrono::system_clock::now()), modified(created) {}

DocumentFrontmatter::DocumentFrontmatter(std::string title) : DocumentFrontmatter() {
    this->title = std::move(title);
    source = "create";
}

// Delegates to the titled constructor, which sets the source to "create", and then overwrites
// that.
DocumentFrontmatter DocumentFrontmatter::for_import(std::string title) {
    DocumentFrontmatter record(std::move(title));
    record.source = "import";
    return record;
}

Result<DocumentFrontmatter> frontmatter_from_yaml(std::string_view text) {
    const Node node = TRY(yaml::parse(text));
    // Only blank text gets this message. Text that parses to null without being blank, such as `~`
    // or a lone comment, goes on and fails as not being a mapping.
    if (node.is_null() && text::trim_space(text).empty()) {
        return fail("EOF while parsing a value");
    }
    return frontmatter_from_node(node);
}

// Because absent keys keep defaults, a block without `id` gets a freshly generated one on each
// read, and absent times are the time of the read. Callers that need such an id to last must have
// it stored, which is what the editor's `store` keys are for.
Result<DocumentFrontmatter> frontmatter_from_node(const Node& node) {
    if (!node.is_mapping()) return fail(invalid_type(node, "", "struct DocumentFrontmatter"));
    // Known keys not in the block keep the default record's values.
    DocumentFrontmatter r;
    for (const auto& [key, value] : node.entries()) {
        if (key == "id") {
            r.id = TRY(scalar_text(value, "id"));
        } else if (key == "title") {
            auto title = TRY(optional_text(value, "title"));
            if (title) {
                // Trimming and lower-casing serve only the test: " UNTITLED " counts as no title,
                // while " Plan " is kept with its blanks.
                std::string_view trimmed = text::trim_space(*title);
                std::string lower(trimmed);
                for (char& c : lower) {
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                if (trimmed.empty() || lower == "untitled") title.reset();
            }
            r.title = std::move(title);
        } else if (key == "created") {
            r.created = TRY(date_time(value, "created"));
        } else if (key == "modified") {
            r.modified = TRY(date_time(value, "modified"));
        } else if (key == "tags") {
            r.tags = TRY(text_list(value, "tags"));
        } else if (key == "category") {
            r.category = TRY(optional_text(value, "category"));
        } else if (key == "status") {
            r.status = TRY(status_value(value));
        } else if (key == "source") {
            r.source = TRY(optional_text(value, "source"));
        } else if (key == "summary") {
            r.summary = TRY(optional_text(value, "summary"));
        } else if (key == "entities") {
            // An empty value means no list at all, whereas `entities: []` gives a list with no
            // items, and that one is written back.
            if (is_empty_value(value)) {
                r.entities.reset();
                continue;
            }
            if (!value.is_sequence()) return fail(invalid_type(value, "entities", "a sequence"));
            std::vector<Entity> list;
            for (std::size_t i = 0; i < value.items().size(); ++i) {
                list.push_back(TRY(entity_value(value.items()[i], fmt::format("entities[{}]", i))));
            }
            r.entities = std::move(list);
        } else if (key == "related") {
            r.related = TRY(text_list(value, "related"));
        } else if (key == "parent") {
            r.parent = TRY(optional_text(value, "parent"));
        } else if (key == "workflow") {
            if (is_empty_value(value)) {
                r.workflow.reset();
            } else {
                r.workflow = TRY(workflow_value(value));
            }
        } else if (key == "source_file") {
            r.source_file = TRY(optional_text(value, "source_file"));
        } else if (key == "converted") {
            if (is_empty_value(value)) {
                r.converted.reset();
            } else {
                r.converted = TRY(date_time(value, "converted"));
            }
        } else if (key == "tavvel") {
            if (is_empty_value(value)) {
                r.tavvel.reset();
            } else {
                r.tavvel = TRY(memory_block_value(value));
            }
        } else {
            // Unknown keys keep their raw nodes in block order, so they survive a read and a
            // write.
            r.extra.emplace_back(key, value);
        }
    }
    // Shared and const, so copies of the record can point to one tree without any of them changing
    // it for the others.
    r.as_read.node = std::make_shared<const Node>(node);
    return r;
}

// The order of the calls is the key order of a new block, and it also decides where the editor
// inserts a key: a newly set `summary` goes after `source` when the block holds that key,
// otherwise after the nearest earlier one it holds.
Node frontmatter_to_node(const DocumentFrontmatter& r) {
    Node m = Node::mapping();
    auto put = [&m](std::string_view key, Node value) {
        // Appends without looking for an existing key, so each key may be put only once; the loop
        // over `extra` checks for that itself.
        m.entries().emplace_back(std::string(key), std::move(value));
    };
    auto put_text = [&put](std::string_view key, const std::optional<std::string>& value) {
        if (value) put(key, Node::string(*value));
    };
    put("id", Node::string(r.id));
    put_text("title", r.title);
    put("created", Node::string(util::format_rfc3339_precise(r.created)));
    put("modified", Node::string(util::format_rfc3339_precise(r.modified)));
    // An empty list is left out. When a block holds `tags: []`, the mappings before and after an
    // operation both lack the key, so the editor leaves that line alone.
    if (!r.tags.empty()) put("tags", text_list_node(r.tags));
    put_text("category", r.category);
    put("status", Node::string(std::string(status_name(r.status))));
    put_text("source", r.source);
    put_text("summary", r.summary);
    if (r.entities) {
        Node list = Node::sequence();
        for (const auto& e : *r.entities) {
            Node entity = Node::mapping();
            entity.set("type", Node::string(e.type));
            entity.set("value", Node::string(e.value));
            if (e.confidence) entity.set("confidence", f32_node(*e.confidence));
            list.push_back(std::move(entity));
        }
        put("entities", std::move(list));
    }
    if (!r.related.empty()) put("related", text_list_node(r.related));
    put_text("parent", r.parent);
    if (r.workflow) {
        Node w = Node::mapping();
        w.set("id", Node::string(r.workflow->id));
        w.set("status", Node::string(r.workflow->status));
        if (r.workflow->output && !r.workflow->output->is_null()) {
            w.set("output", to_yaml_value(*r.workflow->output));
        }
        put("workflow", std::move(w));
    }
    put_text("source_file", r.source_file);
    if (r.converted) put("converted", Node::string(util::format_rfc3339_precise(*r.converted)));
    if (r.tavvel) put("tavvel", *r.tavvel);
    // A foreign key that collides with a written one would make the block unreadable.
    for (const auto& [key, value] : r.extra) {
        // The second test also catches a key repeated within `extra`; the first one stays.
        if (!is_known_key(key) && !m.find(key)) put(key, value);
    }
    // Runs last, once all keys are in place, since it matches the finished mapping against the one
    // that was read. A record not read from a block has no such node and skips it.
    if (r.as_read.node) yaml::keep_written_forms(m, *r.as_read.node);
    return m;
}

// The closing marker gets a line of its own only because the emitted mapping ends with a line
// feed.
Result<std::string> serialize_frontmatter(const DocumentFrontmatter& record) {
    return "---\n" + yaml::emit(frontmatter_to_node(record)) + "---\n";
}

}  // namespace tavvel_lib::filesystem::frontmatter
