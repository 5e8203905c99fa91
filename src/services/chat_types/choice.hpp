#pragma once
// The records of the question tool `prompt_user`: the questions the model asks and the choice
// result that stops the agent loop until the user has answered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::chat_types {

struct PromptOption {
    std::string value;
    std::string label;
    std::optional<std::string> description;

    static Result<PromptOption> from_json(const Json& value);
    Json to_json() const;
    bool operator==(const PromptOption&) const = default;
};

// One question as the model asks it.
struct UserPromptDef {
    std::string id;
    std::string question;
    std::string type;  // "choice", "text" or "confirm" by the tool's schema; any text here
    std::optional<std::vector<PromptOption>> options;
    std::optional<std::string> default_value;  // wire key `default`
    bool required = true;

    static Result<UserPromptDef> from_json(const Json& value);
    bool operator==(const UserPromptDef&) const = default;
};

struct PromptUserInput {
    std::vector<UserPromptDef> prompts;
    std::optional<std::string> context;

    static Result<PromptUserInput> from_json(const Json& value);
    bool operator==(const PromptUserInput&) const = default;
};

// A question as the choice result carries it, with the user's answer once there is one.
struct UserPromptWithAnswer {
    std::string id;
    std::string question;
    std::string type;
    std::optional<std::vector<PromptOption>> options;
    std::optional<std::string> default_value;  // wire key `default`
    bool required = true;
    std::optional<std::string> answer;

    // The question copied from its definition, not yet answered.
    static UserPromptWithAnswer unanswered(const UserPromptDef& def);
    Json to_json() const;
    bool operator==(const UserPromptWithAnswer&) const = default;
};

enum class ChoiceStatus { Pending, Answered, Cancelled };

std::string_view wire_name(ChoiceStatus status);

// The payload of a question for the user (`ToolOutcomeKind::AskUser`).
struct ChoiceResultData {
    std::optional<std::string> context;
    std::vector<UserPromptWithAnswer> prompts;
    ChoiceStatus status = ChoiceStatus::Pending;
    std::optional<std::string> answered_at;

    // The pending result `prompt_user` writes for its input.
    static ChoiceResultData pending(const PromptUserInput& input);
    Json to_json() const;
    bool operator==(const ChoiceResultData&) const = default;
};

}  // namespace tavvel_lib::services::chat_types
