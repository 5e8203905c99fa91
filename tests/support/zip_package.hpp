#pragma once
// Writes small ZIP packages for the converter tests: named members with given bytes.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavvel_test {

using PackageMembers = std::vector<std::pair<std::string, std::string>>;

// Writes the package (deflated members, in order); aborts the test program on failure.
void write_package(const std::filesystem::path& path, const PackageMembers& members);

// A WordprocessingML body wrapped in its document element, with the w and r prefixes bound.
std::string word_document(const std::string& body);

}  // namespace tavvel_test
