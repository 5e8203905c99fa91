// How long a caller waits for each command: longer than the command's own longest bound, so
// the command's answer (its own time-out sentence, a slow model's reply) is the one heard.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/answer_bounds.hpp"
#include "commands/convert.hpp"
#include "commands/placeholder_pool.hpp"
#include "commands/playbook.hpp"
#include "lib/command_table.hpp"
#include "providers/llama_server_engine.hpp"
#include "services/import/import_flow.hpp"
#include "support/program.hpp"

namespace {

using namespace tavvel_lib;
using std::chrono::milliseconds;

TEST(AnswerBounds, ACallerWaitsPastTheCommandsOwnBound) {
    struct Case {
        const char* command;
        milliseconds own;  // the command's own longest wait
    };
    const std::vector<Case> cases = {
        {"convert_for_import", services::import::kImportTimeout},
        {"convert_to_html_preview", commands::convert::kPreviewLimit},
        {"chat", providers::llama_server_engine::kLongestRequest},
        {"generate_inline_insert", providers::llama_server_engine::kLongestRequest},
        {"remediate_fragment", providers::llama_server_engine::kLongestRequest},
        {"write_filled_output", commands::placeholders::kBlockingLimit},
        {"playbook_inspect", commands::playbook::kBlockingLimit},
        // Many model calls in one run.
        {"execute_tavvel_batch", providers::llama_server_engine::kLongestRequest * 2},
        {"chat_document_with_tools", providers::llama_server_engine::kLongestRequest * 2},
    };
    for (const Case& c : cases) {
        ASSERT_NE(tavvel_test::program_table().find(c.command), nullptr) << c.command;
        const milliseconds wait = answer_wait(tavvel_test::program_table(), c.command);
        // Room for the answer to come back once the bound has spoken.
        EXPECT_GE(wait, c.own + kAnswerMargin) << c.command;
    }
}

}  // namespace
