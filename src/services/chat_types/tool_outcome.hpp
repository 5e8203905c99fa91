#pragma once
// What one tool call came to. The agent loop decides by the kind alone: a result the model
// reads on, an edit review or a question that ends the turn for the user, a call the
// dispatcher still has to run, or a failure. The text the model and the stored history see is
// written from the kind by `stored::outcome_text`; nothing reads a kind back from a text but
// the decoder of stored turns there.

#include "util/result.hpp"

namespace tavvel_lib::services::chat::types {

enum class ToolOutcomeKind {
    Result,         // text for the model; the loop goes on
    StopForReview,  // edits proposed: the turn waits for the user's review
    AskUser,        // a question (the model's, or the core's search consent): the turn waits
    Async,          // left to the dispatcher, which runs it beyond the document
    Failed,         // the error text goes back to the model
};

// Why a failed call failed, for the loop and the reply record; the model reads the text only.
enum class ToolFailure {
    BadArguments,     // the arguments did not read, or lack what the call needs
    NotFound,         // what the call names is not there (a tavvel, an image)
    Refused,          // the user's settings or roots, or the application's own rules, forbid it
    Unavailable,      // what the tool needs is missing now (the index, the registry, folders)
    DocumentChanged,  // the file is not the one that was read
    OutOfBudget,      // the turn's allowance for the tool, or a size bound, is spent
    Internal,         // anything else: the program's own fault or a peer's
};

// Whether an outcome of this kind ends the turn until the user answers.
constexpr bool waits_for_user(ToolOutcomeKind kind) {
    return kind == ToolOutcomeKind::StopForReview || kind == ToolOutcomeKind::AskUser;
}

// The failure an Error of this kind stands for when a tool passes it on.
constexpr ToolFailure failure_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return ToolFailure::NotFound;
        case ErrorKind::Refused:
        case ErrorKind::PermissionDenied:
        case ErrorKind::LinkRefused:
        case ErrorKind::NotRegularFile:
            return ToolFailure::Refused;
        case ErrorKind::ModelUnavailable:
        case ErrorKind::Unreachable:
        case ErrorKind::Busy:
        case ErrorKind::TimedOut:
            return ToolFailure::Unavailable;
        case ErrorKind::ChangedOnDisk:
            return ToolFailure::DocumentChanged;
        case ErrorKind::TooLarge:
            return ToolFailure::OutOfBudget;
        default:
            return ToolFailure::Internal;
    }
}
inline ToolFailure failure_of(const Error& error) { return failure_of(error.kind()); }

// "bad_arguments", "not_found", ...: for the log.
constexpr const char* failure_name(ToolFailure failure) {
    switch (failure) {
        case ToolFailure::BadArguments:
            return "bad_arguments";
        case ToolFailure::NotFound:
            return "not_found";
        case ToolFailure::Refused:
            return "refused";
        case ToolFailure::Unavailable:
            return "unavailable";
        case ToolFailure::DocumentChanged:
            return "document_changed";
        case ToolFailure::OutOfBudget:
            return "out_of_budget";
        case ToolFailure::Internal:
            return "internal";
    }
    return "internal";
}

}  // namespace tavvel_lib::services::chat::types
