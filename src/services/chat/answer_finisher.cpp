/*
 * Turns a model's raw answer into the shown text and saves what its tags ask for. The text passes
 * through two parsers in turn, each taking its tags out before the matching change is written, so
 * a failed write cannot put a tag back into the text. The cut-off note is added last, after
 * parsing.
 */
#include "services/chat/answer_finisher.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "services/chat/step_rules.hpp"
#include "services/documents/memory_block.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::services::chat {

namespace {

// An absent value shows as such in the log line.
std::string shown(const std::optional<std::string>& value) {
    return value ? util::debug_quoted(*value) : std::string("(none)");
}

bool holds(const std::vector<std::string>& rules, const std::string& rule) {
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

}  // namespace

FinishedAnswer finish_answer(runtime::Runtime& runtime, std::string_view answer,
                             const std::optional<std::string>& file_path, bool cut_off,
                             const MemoryFiles& files) {
    std::string text(answer);
    if (auto tag = memory_block::parse_memory_bootstrap_tag(text)) {
        auto& [values, rest] = *tag;
        log::info("[Chat] Memory bootstrap tag found: type={} lang={} tone={}",
                  shown(values.document_type), shown(values.language), shown(values.tone));
        text = std::move(rest);
        (void)persist_memory_change(runtime, file_path, memory_tag_mutation(std::move(values)),
                                    files);
    }

    FinishedAnswer out;
    auto tags = memory_block::parse_constraint_tags(text);
    out.text = std::move(tags.text);
    if (!tags.rules.empty()) {
        log::info("[Chat] Constraint tags found: {}", tags.rules.size());
        // A failed write leaves memory_changes empty, since nothing was added.
        if (auto write = persist_memory_change(runtime, file_path,
                                               constraint_tags_mutation(tags.rules), files)) {
            std::vector<std::string> added;
            for (const auto& rule : tags.rules) {
                // Comparing the block before and after the write reports only real additions: with
                // A before, tags A and B, and A and B after, only B counts. A rule that the write
                // did not keep is left out too.
                if (holds(write->after.constraints, rule) &&
                    !holds(write->before.constraints, rule)) {
                    added.push_back(rule);
                }
            }
            if (!added.empty()) {
                // Carries the rules from before the write along with the new ones.
                out.memory_changes =
                    types::MemoryChanges{std::move(added), std::move(write->before.constraints)};
            }
        }
    }

    if (cut_off) out.text = with_cut_off_note(out.text);
    return out;
}

}  // namespace tavvel_lib::services::chat
