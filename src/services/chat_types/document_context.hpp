#pragma once
// The open document as a chat turn hands it to the tools: its content is the turn's working
// copy, which the editing tools change in place so that a later call reads the edited text.

#include <string>
#include <vector>

#include "services/chat_types/annotation.hpp"

namespace tavvel_lib::services::chat::types {

struct DocumentContext {
    std::string id;
    std::string title;
    std::string summary;
    std::string content;
    std::vector<AnnotateResultItem> annotations;  // the chat command passes none

    bool operator==(const DocumentContext&) const = default;
};

}  // namespace tavvel_lib::services::chat::types
