#pragma once
// The registry file "trust.yaml": its records in the order their keys are written, its YAML
// text (the comment line first, block style, an empty list as "[]"), and its reading, which
// accepts any YAML with these keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::trust::registry {

inline constexpr std::string_view kRegistryFileName = "trust.yaml";
inline constexpr std::string_view kRegistryComment =
    "# Tavvel trust registry (ADR-0029). Managed by the app; editing it by hand is not "
    "supported.\n";
inline constexpr std::string_view kQuarantinePrefix = "trust.yaml.corrupt-";
// The most exception sets kept; the oldest go first.
inline constexpr std::size_t kMaxExceptionEntries = 5000;

struct PlaybookEntry {
    std::string path;  // canonical path, compared byte for byte
    std::string hash;
    std::string approved_at;
    uint32_t positions = 0;
    friend bool operator==(const PlaybookEntry&, const PlaybookEntry&) = default;
};

struct ExceptionsEntry {
    std::string document;
    std::string hash;
    std::string recorded_at;
    friend bool operator==(const ExceptionsEntry&, const ExceptionsEntry&) = default;
};

struct TrustFile {
    uint32_t version = 1;
    std::vector<PlaybookEntry> playbooks;
    std::vector<ExceptionsEntry> exceptions;
    friend bool operator==(const TrustFile&, const TrustFile&) = default;
};

// The YAML text of the file (comment line first), and its reading: a missing required key
// or a wrong type refuses the whole file; unknown keys are skipped.
std::string to_yaml(const TrustFile& file);
Result<TrustFile> from_yaml(std::string_view text);

}  // namespace tavvel_lib::trust::registry
