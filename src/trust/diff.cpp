/*
 * Compares two versions of a playbook and renders the result as JSON. diff takes name, description
 * and header first, then pairs positions: by id, then by equal place for those left over. Pairs
 * feed the changed list, id pairs alone feed the moved list, and unpaired positions become removed
 * or added. The flags old_matched and new_matched keep a position from entering two pairs.
 * to_json_value writes a finished PlaybookDiff with its lists present even when they are empty.
 */
#include "trust/diff.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tavvel_lib::trust::diff {

using playbook::types::PlaybookContent;
using playbook::types::Position;

namespace {

// Keeps absent and empty apart: no note against "" counts as a change, from null to an empty text.
FieldValue optional_text(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

Json value_change_json(const std::optional<ValueChange>& c) {
    if (!c) return nullptr;
    Json j = Json::object();
    j["old"] = to_json_value(c->old_value);
    j["new"] = to_json_value(c->new_value);
    return j;
}

Json field_change_json(const FieldChange& c) {
    Json j = Json::object();
    j["field"] = c.field;
    j["old"] = to_json_value(c.old_value);
    j["new"] = to_json_value(c.new_value);
    return j;
}

Json ref_json(const PositionRef& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["title"] = r.title;
    j["index"] = r.index;
    return j;
}

}  // namespace

// The two optionals count by presence alone, because value_change makes one only for differing
// texts.
bool PlaybookDiff::any() const {
    return name || description || !header.empty() || !added.empty() || !removed.empty() ||
           !moved.empty() || !changed.empty();
}

std::optional<ValueChange> value_change(const std::string& old_text, const std::string& new_text) {
    if (old_text == new_text) return std::nullopt;
    return ValueChange{old_text, new_text};
}

void position_field(std::vector<FieldChange>& changes, std::string_view field, FieldValue old_value,
                    FieldValue new_value) {
    if (old_value == new_value) return;
    changes.push_back({std::string(field), std::move(old_value), std::move(new_value)});
}

std::vector<FieldChange> position_fields(const Position& o, const Position& n) {
    using playbook::types::priority_name;
    std::vector<FieldChange> c;
    position_field(c, "title", o.title, n.title);
    position_field(c, "required", o.required, n.required);
    // FieldValue has no alternative for an enumerator, so priorities are compared and reported by
    // name.
    position_field(c, "priority", std::string(priority_name(o.priority)),
                   std::string(priority_name(n.priority)));
    position_field(c, "preferred", o.preferred, n.preferred);
    position_field(c, "acceptable", o.acceptable, n.acceptable);
    position_field(c, "unacceptable", optional_text(o.unacceptable), optional_text(n.unacceptable));
    position_field(c, "model_wording", optional_text(o.model_wording),
                   optional_text(n.model_wording));
    position_field(c, "note", optional_text(o.note), optional_text(n.note));
    position_field(c, "source", optional_text(o.source), optional_text(n.source));
    // In diff this differs only for positions paired by place, since an id pair agrees here by
    // construction.
    position_field(c, "id", o.id, n.id);
    return c;
}

PlaybookDiff diff(const PlaybookContent& o, const PlaybookContent& n) {
    PlaybookDiff d;
    d.name = value_change(o.name, n.name);
    d.description = value_change(o.description, n.description);
    const std::pair<std::string_view,
                    std::pair<const std::optional<std::string>*, const std::optional<std::string>*>>
        header[] = {
            {"agreement_type", {&o.header.agreement_type, &n.header.agreement_type}},
            {"our_side", {&o.header.our_side, &n.header.our_side}},
            {"governing_law", {&o.header.governing_law, &n.header.governing_law}},
        };
    for (const auto& [key, values] : header)
        position_field(d.header, key, optional_text(*values.first), optional_text(*values.second));

    const std::size_t old_n = o.positions.size();
    const std::size_t new_n = n.positions.size();
    // Ids of the old version; should one repeat, the later place wins.
    std::map<std::string_view, std::size_t> old_index;
    // The keys are views into the ids of `o`, which outlives the map.
    for (std::size_t i = 0; i < old_n; ++i) old_index[o.positions[i].id] = i;
    std::vector<bool> old_matched(old_n, false), new_matched(new_n, false);
    std::vector<std::pair<std::size_t, std::size_t>> id_pairs, pairs;
    for (std::size_t j = 0; j < new_n; ++j) {
        const auto it = old_index.find(n.positions[j].id);
        // An old position is used once: if a new id repeats, its first holder takes the pair and
        // the next one is left for the pairing by place or the added list.
        if (it == old_index.end() || old_matched[it->second]) continue;
        id_pairs.emplace_back(it->second, j);
        old_matched[it->second] = true;
        new_matched[j] = true;
    }
    // The id pairs are kept apart from the full list, because pairs made by place must not count
    // in the ranks below.
    pairs = id_pairs;
    // A position whose heading (and so its id) was edited in place stays paired with itself.
    for (std::size_t k = 0; k < std::min(old_n, new_n); ++k) {
        // Old ids A, B, C against new A, X, C: the second place is free on both sides, so B and X
        // pair up and show as one change of id, not as a removal and an addition.
        if (old_matched[k] || new_matched[k]) continue;
        pairs.emplace_back(k, k);
        old_matched[k] = true;
        new_matched[k] = true;
    }

    // Moved: an id pair whose rank among the id pairs differs between the two orders.
    std::vector<std::size_t> by_old(id_pairs.size());
    for (std::size_t r = 0; r < by_old.size(); ++r) by_old[r] = r;
    // Lists the id pairs by old place; by_old[rank] is then that pair's rank in the new order.
    std::stable_sort(by_old.begin(), by_old.end(), [&](std::size_t a, std::size_t b) {
        return id_pairs[a].first < id_pairs[b].first;
    });
    // id_pairs is already in ascending new order, so its rank there is its place in the list.
    for (std::size_t rank = 0; rank < by_old.size(); ++rank) {
        const std::size_t p = by_old[rank];
        // For old A, B, C and new C, A, B the id pairs are (2,0), (0,1), (1,2) and by_old is 1, 2,
        // 0, so all three are moved. Putting X before A, B moves neither, as their ranks stay
        // equal.
        if (p == rank) continue;
        const auto [i, j] = id_pairs[p];
        d.moved.push_back({n.positions[j].id, n.positions[j].title, i + 1, j + 1});
    }
    // Entries were collected in old order; the result lists them by their new place.
    std::sort(d.moved.begin(), d.moved.end(),
              [](const MovedPosition& a, const MovedPosition& b) { return a.to < b.to; });

    // Pairs by place were appended after the id pairs, so only this sort puts the changed list in
    // new order.
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [i, j] : pairs) {
        auto fields = position_fields(o.positions[i], n.positions[j]);
        if (fields.empty()) continue;
        d.changed.push_back({n.positions[j].id, n.positions[j].title, std::move(fields)});
    }
    for (std::size_t i = 0; i < old_n; ++i)
        if (!old_matched[i]) d.removed.push_back({o.positions[i].id, o.positions[i].title, i + 1});
    for (std::size_t j = 0; j < new_n; ++j)
        if (!new_matched[j]) d.added.push_back({n.positions[j].id, n.positions[j].title, j + 1});
    return d;
}

Json to_json_value(const FieldValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            // The three branches cover all four alternatives: the last takes both the boolean and
            // the text.
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                Json a = Json::array();
                for (const auto& s : v) a.push_back(s);
                return a;
            } else {
                return Json(v);
            }
        },
        value);
}

Json to_json_value(const PlaybookDiff& d) {
    Json j = Json::object();
    j["name"] = value_change_json(d.name);
    j["description"] = value_change_json(d.description);
    j["header"] = Json::array();
    for (const auto& c : d.header) j["header"].push_back(field_change_json(c));
    j["added"] = Json::array();
    for (const auto& r : d.added) j["added"].push_back(ref_json(r));
    j["removed"] = Json::array();
    for (const auto& r : d.removed) j["removed"].push_back(ref_json(r));
    j["moved"] = Json::array();
    for (const auto& m : d.moved) {
        Json e = Json::object();
        e["id"] = m.id;
        e["title"] = m.title;
        e["from"] = m.from;
        e["to"] = m.to;
        j["moved"].push_back(std::move(e));
    }
    j["changed"] = Json::array();
    for (const auto& c : d.changed) {
        Json e = Json::object();
        e["id"] = c.id;
        e["title"] = c.title;
        e["fields"] = Json::array();
        for (const auto& f : c.fields) e["fields"].push_back(field_change_json(f));
        j["changed"].push_back(std::move(e));
    }
    return j;
}

}  // namespace tavvel_lib::trust::diff
