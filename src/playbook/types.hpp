#pragma once
// The records of a parsed playbook, the two views of it (the content that is hashed,
// snapshotted and compared, and the fields a model sees), and their one JSON form: keys in
// declaration order, absent values as null. The content hash is taken over that form byte
// for byte, so neither the order nor the spelling of a key may change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::playbook::types {

enum class Priority { High, Medium, Low };

// "high", "medium", "low".
std::string_view priority_name(Priority priority);

struct PlaybookHeader {
    std::optional<std::string> agreement_type;
    std::optional<std::string> our_side;
    std::optional<std::string> governing_law;
    friend bool operator==(const PlaybookHeader&, const PlaybookHeader&) = default;
};

struct Position {
    std::string id;  // the heading's anchor, unique within the playbook
    std::string title;
    bool required = false;
    Priority priority = Priority::Medium;
    std::string preferred;
    std::vector<std::string> acceptable;
    std::optional<std::string> unacceptable;
    std::optional<std::string> model_wording;
    std::optional<std::string> note;
    std::optional<std::string> source;
    friend bool operator==(const Position&, const Position&) = default;
};

enum class IssueKind {
    MissingTitle,
    NoPositions,
    MissingPreferred,
    DuplicateField,
    LimitExceeded,
    MarkupNotAllowed,
    InvalidValue,
    IgnoredLine,
};

// "missing_title", "no_positions", …, "ignored_line".
std::string_view issue_kind_name(IssueKind kind);

struct ParseIssue {
    std::optional<std::string> position_id;
    IssueKind kind = IssueKind::IgnoredLine;
    std::optional<std::string> field;
    std::optional<uint32_t> line;
    friend bool operator==(const ParseIssue&, const ParseIssue&) = default;
};

struct Playbook {
    std::string name;
    std::string description;
    PlaybookHeader header;
    std::vector<Position> positions;   // all of them, also beyond the limit
    std::vector<ParseIssue> warnings;  // only ignored lines
    std::vector<ParseIssue> errors;    // a playbook with any is never approved or run
    friend bool operator==(const Playbook&, const Playbook&) = default;
};

// What is hashed, snapshotted at approval and compared between versions.
struct PlaybookContent {
    std::string name;
    std::string description;
    PlaybookHeader header;
    std::vector<Position> positions;

    static PlaybookContent from_playbook(const Playbook& playbook);
    // Reads an approval snapshot: every required key present, no key twice (the strict
    // reader refuses that), priorities only "high", "medium" or "low".
    static Result<PlaybookContent> from_json(const Json& value);
    friend bool operator==(const PlaybookContent&, const PlaybookContent&) = default;
};

struct ReviewPosition {
    std::string id;
    std::string title;
    std::string preferred;
    std::vector<std::string> acceptable;
    std::optional<std::string> unacceptable;
    friend bool operator==(const ReviewPosition&, const ReviewPosition&) = default;
};

// What a model sees: no description, notes, sources or model wording.
struct ReviewFields {
    std::string name;
    PlaybookHeader header;
    std::vector<ReviewPosition> positions;

    static ReviewFields from_playbook(const Playbook& playbook);
    friend bool operator==(const ReviewFields&, const ReviewFields&) = default;
};

// The JSON values, keys in declaration order.
Json to_json_value(const PlaybookHeader& header);
Json to_json_value(const Position& position);
Json to_json_value(const ParseIssue& issue);
Json to_json_value(const Playbook& playbook);
Json to_json_value(const PlaybookContent& content);
Json to_json_value(const ReviewPosition& position);
Json to_json_value(const ReviewFields& fields);

// The compact text of each record.
std::string to_compact_json(const Playbook& playbook);
std::string to_compact_json(const PlaybookContent& content);
std::string to_compact_json(const ReviewFields& fields);

}  // namespace tavvel_lib::playbook::types
