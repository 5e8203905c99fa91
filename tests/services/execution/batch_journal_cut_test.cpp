// A batch run that crashed is run again from its journal: a section answer that ended
// whole is replayed from its row, one cut off at the token or context limit is not kept, so
// the rerun asks the model again instead of handing on the cut answer.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"
#include "services/execution/batch_journal.hpp"
#include "support/recording_provider.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

// The crashed run and its rerun share one execution id; runs of two ids are the keying tests' part.
const std::string kExecutionId = "exec-1";

using namespace tavvel_lib;
using services::execution::BatchJournal;
using services::execution::JournaledProvider;
using tavvel_test::RecordingProvider;

providers::CompletionRequest section_request(const std::string& section) {
    providers::CompletionRequest request;
    request.messages.push_back({"user", "Summarise this section:\n" + section, {}});
    request.base.max_tokens = 64;
    return request;
}

TEST(BatchJournalCut, OnlyAnAnswerThatEndedWholeIsReplayedAfterACrash) {
    log::set_quiet(true);
    tavvel_test::TempDir dir("batch-journal-cut");
    auto opened = database::Database::open(dir / "tavvel.db");
    ASSERT_TRUE(opened) << opened.error().message();
    const std::shared_ptr<const database::Database> db = *opened;

    const struct {
        const char* name;
        Result<providers::CompletionResponse> first;
        bool replayed;
    } cases[] = {
        {"no stop reason", RecordingProvider::answer("whole answer"), true},
        {"ended its turn", RecordingProvider::answer("whole answer", "end_turn"), true},
        {"cut at the token limit", RecordingProvider::answer("cut ans", "max_tokens"), false},
        {"cut at the context window",
         RecordingProvider::answer("cut ans", "model_context_window_exceeded"), false},
        {"failed", fail("The model could not be reached."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = section_request(c.name);
        const std::string key = BatchJournal::call_key(providers::ProviderType::Local, request);

        // The first run gets its answer and dies before it reports, leaving the journal.
        auto first_model = std::make_shared<RecordingProvider>(
            std::deque<Result<providers::CompletionResponse>>{c.first});
        {
            JournaledProvider run(first_model, providers::ProviderType::Local,
                                  BatchJournal(db, kExecutionId));
            auto got = run.complete(request);
            ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(c.first));
            if (got) EXPECT_EQ(got->content, c.first->content);
        }
        auto kept = BatchJournal(db, kExecutionId).find(key);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(kept->has_value(), c.replayed);

        // The rerun asks for the same section.
        auto second_model =
            std::make_shared<RecordingProvider>(std::deque<Result<providers::CompletionResponse>>{
                RecordingProvider::answer("fresh answer", "end_turn")});
        JournaledProvider rerun(second_model, providers::ProviderType::Local,
                                BatchJournal(db, kExecutionId));
        auto again = rerun.complete(request);
        ASSERT_TRUE(again) << again.error().message();
        if (c.replayed) {
            EXPECT_EQ(again->content, "whole answer");
            EXPECT_EQ(again->stop_reason, c.first->stop_reason);
            EXPECT_TRUE(second_model->requests().empty());
        } else {
            EXPECT_EQ(again->content, "fresh answer");
            EXPECT_EQ(second_model->requests().size(), 1u);
        }
        rerun.forget_touched();
        auto gone = BatchJournal(db, kExecutionId).find(key);
        ASSERT_TRUE(gone) << gone.error().message();
        EXPECT_FALSE(gone->has_value());
    }
}

}  // namespace
