#pragma once
// Semantic versions "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and their order: the numbers, then the
// pre-release (a version with one sorts below the same version without), then the build.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::util {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers; empty when none
    std::vector<std::string> build;  // likewise

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros; no surrounding space.
Result<Version> parse_semver(std::string_view text);

}  // namespace tavvel_lib::util
