#pragma once
// Filling a source into a new document: the source's identity keys ("id", "tavvel") leave
// its front matter, values go in verbatim, and inside the front matter every line break of a
// value becomes a space so that a value never adds a line there.

#include <string>
#include <string_view>

#include "placeholders/replace.hpp"

namespace tavvel_lib::commands::placeholders {

// The text without the top-level identity lines of its front matter (and their indented
// values); a front matter left empty goes whole.
std::string without_document_id(std::string_view text);

// The filled copy of a source; the identity keys are taken out before the values go in and
// again after, so a value can never bring another document's identity along.
std::string fill(std::string_view text, const tavvel_lib::placeholders::replace::Values& values);

}  // namespace tavvel_lib::commands::placeholders
