#include "services/prompt_pipeline/zone_b.hpp"

#include <vector>

#include "services/prompt_text/prompt_text.hpp"
#include "text/trim.hpp"

namespace tavvel_lib::services::prompt_pipeline {
namespace {

using prompt_text::one_line;

constexpr std::string_view kReadNoteStart =
    "\n\nNote: Document content is NOT loaded by default. Call get_outline first to see the "
    "section map, then get_document_content (optionally section=\"#anchor\" or page=N)";
constexpr std::string_view kReadNoteEnd =
    " to read only what you need; use search_document to find specific text.\n</document>";
constexpr std::string_view kReadNoteSemanticEnd =
    " or semantic_search to read only what you need.\n</document>";
constexpr std::string_view kEmptyDocument = "\n\n(The document is currently empty.)\n</document>";

std::string document_part(const ZoneBInputs& in) {
    std::string out = "<document>\nTitle: \"";
    out += one_line(in.title, kTitleChars);
    out += "\" | ID: ";
    out += one_line(in.id, kIdChars);
    out += " | Words: " + std::to_string(in.word_count);
    out += " | Annotations: " + std::to_string(in.annotation_count);
    out += "\nSummary: ";
    out +=
        one_line(in.summary.empty() ? std::string_view("(no summary)") : in.summary, kSummaryChars);
    if (!in.document_content) {
        out += kReadNoteStart;
        out += in.embeddings_available ? kReadNoteSemanticEnd : kReadNoteEnd;
    } else if (text::trim_space(*in.document_content).empty()) {
        out += kEmptyDocument;
    } else {
        out += "\n\nContent:\n";
        out += prompt_text::neutralize(*in.document_content);
        out += "\n</document>";
    }
    return out;
}

}  // namespace

std::string build_zone_b(const ZoneBInputs& in) {
    std::vector<std::string> parts;
    std::string memory;
    if (in.memory_block) memory = memory_block::to_prompt_block(*in.memory_block);
    if (!memory.empty()) {
        parts.push_back(std::move(memory));
    } else if (in.memory_bootstrap) {
        parts.push_back("<memory_bootstrap>\n" + *in.memory_bootstrap + "\n</memory_bootstrap>");
    }
    parts.push_back(in.user_context ? in.user_context->to_prompt_section()
                                    : std::string(chat_types::kNoUserContext));
    if (in.operational_state) {
        std::string state = in.operational_state->to_prompt_section();
        if (!state.empty()) {
            parts.push_back("<operational_state>\n" + state + "\n</operational_state>");
        }
    }
    parts.push_back(document_part(in));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += parts[i];
    }
    return out;
}

}  // namespace tavvel_lib::services::prompt_pipeline
