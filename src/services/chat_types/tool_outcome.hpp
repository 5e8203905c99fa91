#pragma once
// What one tool call came to. The agent loop decides by the kind alone: a result the model
// reads on, an edit review or a question that ends the turn for the user, a call the
// dispatcher still has to run, or a failure. The text the model and the stored history see is
// written from the kind by `stored::outcome_text`; nothing reads a kind back from a text but
// the decoder of stored turns there.

namespace tavvel_lib::services::chat::types {

enum class ToolOutcomeKind {
    Result,         // text for the model; the loop goes on
    StopForReview,  // edits proposed: the turn waits for the user's review
    AskUser,        // a question (the model's, or the core's search consent): the turn waits
    Async,          // left to the dispatcher, which runs it beyond the document
    Failed,         // the error text goes back to the model
};

// Whether an outcome of this kind ends the turn until the user answers.
constexpr bool waits_for_user(ToolOutcomeKind kind) {
    return kind == ToolOutcomeKind::StopForReview || kind == ToolOutcomeKind::AskUser;
}

}  // namespace tavvel_lib::services::chat::types
