#pragma once
// What changed between the approved content of a playbook and its current content: name,
// description, header values, and per position whether it was added, removed, moved among
// the positions both versions hold, or had fields changed. Pure; never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "playbook/types.hpp"
#include "util/json.hpp"

namespace tavvel_lib::trust::diff {

// Null (an absent optional text), a boolean, a text, or a list of texts; written untagged.
// A null never equals an empty text.
using FieldValue = std::variant<std::monostate, bool, std::string, std::vector<std::string>>;

struct ValueChange {
    FieldValue old_value;
    FieldValue new_value;
    friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

struct FieldChange {
    std::string field;
    FieldValue old_value;
    FieldValue new_value;
    friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

struct PositionRef {
    std::string id;
    std::string title;
    uint64_t index = 0;  // 1-based place in its own version
    friend bool operator==(const PositionRef&, const PositionRef&) = default;
};

struct MovedPosition {
    std::string id;  // id and title of the new version
    std::string title;
    uint64_t from = 0;
    uint64_t to = 0;
    friend bool operator==(const MovedPosition&, const MovedPosition&) = default;
};

struct PositionChange {
    std::string id;  // id and title of the new version
    std::string title;
    std::vector<FieldChange> fields;
    friend bool operator==(const PositionChange&, const PositionChange&) = default;
};

struct PlaybookDiff {
    std::optional<ValueChange> name;
    std::optional<ValueChange> description;
    std::vector<FieldChange> header;
    std::vector<PositionRef> added;
    std::vector<PositionRef> removed;
    std::vector<MovedPosition> moved;
    std::vector<PositionChange> changed;

    // True when anything at all differs.
    bool any() const;
    friend bool operator==(const PlaybookDiff&, const PlaybookDiff&) = default;
};

PlaybookDiff diff(const playbook::types::PlaybookContent& old_content,
                  const playbook::types::PlaybookContent& new_content);

// Both texts as text values, or nothing when they are equal.
std::optional<ValueChange> value_change(const std::string& old_text, const std::string& new_text);

// Appends a change of `field` when the values differ.
void position_field(std::vector<FieldChange>& changes, std::string_view field, FieldValue old_value,
                    FieldValue new_value);
// Every field of the two positions in the order title, required, priority, preferred,
// acceptable, unacceptable, model_wording, note, source, id.
std::vector<FieldChange> position_fields(const playbook::types::Position& old_position,
                                         const playbook::types::Position& new_position);

Json to_json_value(const FieldValue& value);
Json to_json_value(const PlaybookDiff& diff);

}  // namespace tavvel_lib::trust::diff
