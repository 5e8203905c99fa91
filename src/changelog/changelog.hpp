#pragma once
// The release notes compiled into the program: every release, oldest first, each with its
// date, summary and changes. Read once per process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::changelog {

enum class ChangeType { Added, Changed, Fixed, Removed };
std::string_view change_type_name(ChangeType t);  // "added", ...

struct Change {
    ChangeType type = ChangeType::Added;
    std::string text;
};

struct ChangelogEntry {
    std::string version;
    std::string date;
    std::optional<std::string> summary;
    bool maintenance = false;
    std::vector<Change> changes;

    // {version, date, summary (left out when none), maintenance, changes}
    Json to_json() const;
};

struct Changelog {
    std::vector<ChangelogEntry> versions;

    // The first entry whose version equals `version` byte for byte.
    const ChangelogEntry* find(std::string_view version) const;
};

// A change-log text: one top-level key `versions`; unknown keys ignored; a missing required
// key, a value of the wrong type or an unknown change type fails.
Result<Changelog> parse_changelog(std::string_view text);

// The embedded change log. A text that does not parse is a defect of the build: the program
// stops with "bundled changelog.yaml is invalid".
const Changelog& changelog();

}  // namespace tavvel_lib::changelog
