/*
 * Turns the embedded YAML text into typed entries once, and writes an entry back out as JSON.
 * Parsing goes top down from the root to entries to changes; the helpers check a node's kind
 * before reading it, and TRY hands the first failure up, so a log is accepted whole or not at all.
 * At the top, changelog fetches the text, parses it and keeps the result for the life of the
 * process.
 */
#include "changelog/changelog.hpp"

#include "resources/resources.hpp"
#include "util/log.hpp"
#include "util/verify.hpp"
#include "util/yaml.hpp"

namespace tavvel_lib::changelog {
namespace {

using util::yaml::Node;

std::string where(const Node& n) {
    return " at line " + std::to_string(n.mark().line) + " column " +
           std::to_string(n.mark().column);
}

// An absent key has no node of its own, so the message gives the position of the mapping that
// lacks it.
Result<const Node*> required(const Node& map, std::string_view key) {
    const Node* v = map.find(key);
    if (!v) return fail("missing field `" + std::string(key) + "`" + where(map));
    return v;
}

// Strings must be written as strings: an unquoted 1.0 is a number and is refused.
Result<std::string> string_of(const Node& n, std::string_view key) {
    if (!n.is_string())
        return fail("`" + std::string(key) + "`: invalid type: " + std::string(n.kind_name()) +
                    ", expected a string" + where(n));
    return n.as_string();
}

// Compares with change_type_name, so the spellings read here are those to_json writes; the match
// is exact and "Added" is refused. A new type must also be added to kAll and to the message below.
Result<ChangeType> type_of(const Node& n) {
    auto text = TRY(string_of(n, "type"));
    static constexpr ChangeType kAll[] = {ChangeType::Added, ChangeType::Changed, ChangeType::Fixed,
                                          ChangeType::Removed};
    for (auto t : kAll)
        if (change_type_name(t) == text) return t;
    return fail("unknown variant `" + text +
                "`, expected one of `added`, `changed`, `fixed`, `removed`" + where(n));
}

Result<Change> change_of(const Node& n) {
    if (!n.is_mapping()) return fail("a change must be a mapping" + where(n));
    Change c;
    // The inner TRY fails on a missing key, the outer one on a bad value; type comes first, so a
    // change wrong in both reports its type.
    c.type = TRY(type_of(*TRY(required(n, "type"))));
    c.text = TRY(string_of(*TRY(required(n, "text")), "text"));
    return c;
}

Result<ChangelogEntry> entry_of(const Node& n) {
    if (!n.is_mapping()) return fail("an entry must be a mapping" + where(n));
    ChangelogEntry e;
    e.version = TRY(string_of(*TRY(required(n, "version")), "version"));
    e.date = TRY(string_of(*TRY(required(n, "date")), "date"));
    // A missing summary stays nullopt, but one that is present and not a string fails the entry.
    if (const Node* s = n.find("summary")) e.summary = TRY(string_of(*s, "summary"));
    if (const Node* m = n.find("maintenance")) {
        if (!m->is_bool())
            return fail("`maintenance`: invalid type: " + std::string(m->kind_name()) +
                        ", expected a boolean" + where(*m));
        e.maintenance = m->as_bool();
    }
    const Node* changes = TRY(required(n, "changes"));
    if (!changes->is_sequence())
        return fail("`changes`: invalid type: " + std::string(changes->kind_name()) +
                    ", expected a sequence" + where(*changes));
    // The order of the text is kept and an empty list is accepted; one bad change fails the entire
    // log.
    for (const auto& c : changes->items()) e.changes.push_back(TRY(change_of(c)));
    return e;
}

}  // namespace

std::string_view change_type_name(ChangeType t) {
    switch (t) {
        case ChangeType::Added:
            return "added";
        case ChangeType::Changed:
            return "changed";
        case ChangeType::Fixed:
            return "fixed";
        case ChangeType::Removed:
            return "removed";
    }
    return "added";
}

Json ChangelogEntry::to_json() const {
    Json out = Json::object();
    out["version"] = version;
    out["date"] = date;
    if (summary) out["summary"] = *summary;
    out["maintenance"] = maintenance;
    Json list = Json::array();
    for (const auto& c : changes)
        list.push_back(Json{{"type", std::string(change_type_name(c.type))}, {"text", c.text}});
    out["changes"] = std::move(list);
    return out;
}

const ChangelogEntry* Changelog::find(std::string_view version) const {
    // The returned pointer leads into versions, so it must not be used after that vector changes
    // or is destroyed.
    for (const auto& e : versions)
        if (e.version == version) return &e;
    return nullptr;
}

Result<Changelog> parse_changelog(std::string_view text) {
    // TRY returns from the enclosing function, here the lambda, so each failure comes out at one
    // place and gets the same context added below.
    auto parsed = [&]() -> Result<Changelog> {
        auto root = TRY(util::yaml::parse(text));
        if (!root.is_mapping()) return fail("the change log must be a mapping");
        const Node* list = TRY(required(root, "versions"));
        if (!list->is_sequence())
            return fail("`versions`: invalid type: " + std::string(list->kind_name()) +
                        ", expected a sequence" + where(*list));
        Changelog out;
        for (const auto& e : list->items()) out.versions.push_back(TRY(entry_of(e)));
        return out;
    }();
    if (!parsed) return fail("parsing changelog.yaml", parsed.error());
    return parsed;
}

const Changelog& changelog() {
    // A function-local static: concurrent first callers wait for the one parse.
    static const Changelog kLog = [] {
        auto text = resources::find("changelog.yaml");
        // A missing text becomes a failed result too, so both cases reach the same report.
        auto parsed = text ? parse_changelog(*text) : Result<Changelog>(fail("no embedded text"));
        if (!parsed) {
            log::error("bundled changelog.yaml is invalid: {}", parsed.error().full_message());
            TAVVEL_VERIFY(false, "bundled changelog.yaml is invalid");
        }
        return std::move(*parsed);
    }();
    return kLog;
}

}  // namespace tavvel_lib::changelog
