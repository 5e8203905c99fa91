/*
 * Holds a fixed list of command names with the time a caller should wait for each, and copies it
 * into the command table. Waits other than kLongestRunWithin come from constants of the modules
 * that do the work, so a limit changed there carries over without an edit here; runs of many model
 * calls and downloads get the full 24 hours. Commands without a row are not touched.
 */
#include "commands/answer_bounds.hpp"

#include <algorithm>
#include <string_view>

#include "commands/convert.hpp"
#include "commands/placeholder_pool.hpp"
#include "commands/playbook.hpp"
#include "providers/llama_server_engine.hpp"
#include "services/import/import_flow.hpp"

namespace tavvel_lib::commands {

namespace {

// The name is a view and owns nothing; the rows use string literals, which live as long as the
// program.
struct Bound {
    std::string_view name;
    std::chrono::milliseconds within;
};

// One model call: the local server's longest request outlasts the cloud's.
constexpr std::chrono::milliseconds kOneModelCall = providers::llama_server_engine::kLongestRequest;

// Each command beside the bound of its own it waits for.
constexpr Bound kBounds[] = {
    {"convert_for_import", services::import::kImportTimeout},
    {"convert_to_html_preview", convert::kPreviewLimit},
    {"chat", kOneModelCall},
    {"embed", kOneModelCall},
    {"generate_inline_insert", kOneModelCall},
    {"generate_tavvel_template", kOneModelCall},
    {"remediate_fragment", kOneModelCall},
    {"chat_document_with_tools", kLongestRunWithin},
    {"execute_tavvel_batch", kLongestRunWithin},
    {"retry_tavvel_batch", kLongestRunWithin},
    {"download_model", kLongestRunWithin},
    {"download_hf_model", kLongestRunWithin},
    {"has_placeholders", placeholders::kBlockingLimit},
    {"extract_placeholders", placeholders::kBlockingLimit},
    {"apply_placeholders", placeholders::kBlockingLimit},
    {"generate_filled_document", placeholders::kBlockingLimit},
    {"generate_filled_documents", placeholders::kBlockingLimit},
    {"plan_filled_documents", placeholders::kBlockingLimit},
    {"write_filled_output", placeholders::kBlockingLimit},
    {"playbook_inspect", playbook::kBlockingLimit},
    {"playbook_position", playbook::kBlockingLimit},
    {"playbook_approve", playbook::kBlockingLimit},
    {"playbook_exceptions_read", playbook::kBlockingLimit},
    {"playbook_exception_add", playbook::kBlockingLimit},
    {"playbook_exception_remove", playbook::kBlockingLimit},
    {"playbook_exceptions_clear", playbook::kBlockingLimit},
    {"playbook_exceptions_confirm", playbook::kBlockingLimit},
};

}  // namespace

// Takes the larger of the row and the default: were the default 30 seconds, a 10-second row would
// set 30 seconds and a 24-hour row its full 24 hours.
void set_answer_bounds(CommandTable& table) {
    for (const Bound& b : kBounds) {
        // A bound never shortens the default wait.
        table.set_answer_within(b.name, std::max(b.within, kDefaultAnswerWithin));
    }
}

}  // namespace tavvel_lib::commands
