#pragma once
// The identity of a playbook version: SHA-256 over the compact JSON text
// {"v":1,"content":…} of its content, as "sha256:" and 64 lower-case hex digits. Front
// matter, ignored lines, warnings, errors and white space that normalization removes do not
// change it; the order of positions and of acceptable entries does.

#include <string>

#include "filesystem/paths.hpp"
#include "playbook/types.hpp"

namespace tavvel_lib::playbook {

// The one rule of playbook file names lives with the other path helpers.
using filesystem::paths::is_playbook_path;

std::string content_hash(const types::PlaybookContent& content);
std::string canonical_hash(const types::Playbook& playbook);

// True for "sha256:" followed by exactly 64 lower-case hex digits.
bool is_well_formed_hash(std::string_view hash);

}  // namespace tavvel_lib::playbook
