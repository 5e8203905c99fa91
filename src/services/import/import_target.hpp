#pragma once
// Where an import is saved: a free Markdown name beside its source, or in a folder of the
// workspace judged by where its links lead.

#include <filesystem>
#include <vector>

#include "util/result.hpp"

namespace tavvel_lib::services::import {

// A free Markdown name for `source` in `folder`: stem.md, else stem-2.md up to stem-99.md. A
// name taken by anything, a dangling link included, is not free. Nothing is created.
Result<std::filesystem::path> free_markdown_target(const std::filesystem::path& folder,
                                                   const std::filesystem::path& source);
// The free Markdown name beside the source.
Result<std::filesystem::path> sibling_markdown_target(const std::filesystem::path& source);
// The folder an import is saved into (`targetFolder`), as the kernel opened it: an existing,
// writable folder inside one of the workspace roots once its links are followed, opened there
// without following any and checked to lie below that root. A folder outside every root, one
// a link leads out of and a missing one are refused with a message naming the folder.
Result<std::filesystem::path> import_target_folder(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& canonical_roots);

}  // namespace tavvel_lib::services::import
