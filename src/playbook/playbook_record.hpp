#pragma once
// The fields of a parsed playbook that the Playbook Check reads, and the playbook as loaded
// from its file. The playbook parser fills these; nothing here reads a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::playbook {

enum class Priority { High, Medium, Low };

// "high", "medium", "low".
std::string_view priority_name(Priority priority);

struct PlaybookPosition {
    std::string id;  // the position's anchor id
    std::string title;
    std::string preferred;
    std::vector<std::string> acceptable;
    std::optional<std::string> unacceptable;
    bool required = false;
    Priority priority = Priority::Medium;
    friend bool operator==(const PlaybookPosition&, const PlaybookPosition&) = default;
};

struct ParsedPlaybook {
    std::string name;
    std::optional<std::string> agreement_type;
    std::optional<std::string> our_side;
    std::optional<std::string> governing_law;
    std::vector<PlaybookPosition> positions;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // format errors; a playbook with any is never run
    friend bool operator==(const ParsedPlaybook&, const ParsedPlaybook&) = default;
};

// A playbook file as read: canonical path, file name, "sha256:" content hash, its parse.
struct LoadedPlaybook {
    std::string path;
    std::string file_name;
    std::string hash;
    ParsedPlaybook playbook;
    friend bool operator==(const LoadedPlaybook&, const LoadedPlaybook&) = default;
};

// A loaded playbook without format errors whose hash is the one approved for its path.
struct ApprovedPlaybook {
    LoadedPlaybook loaded;
};

}  // namespace tavvel_lib::playbook
