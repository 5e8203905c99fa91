/*
 * Parses the questions a model wants to put to the user and builds the JSON result that carries
 * them. PromptUserInput::from_json reads the request, ChoiceResultData::pending copies its
 * questions into a result without answers, and to_json writes that result with its status. The
 * input is only read, so it stays usable after pending returns.
 */
#include "services/chat_types/choice.hpp"

#include <array>

#include "services/chat_types/record_reader.hpp"

namespace tavvel_lib::services::chat_types {

namespace {

constexpr std::array<std::string_view, 3> kOptionKeys = {"value", "label", "description"};
constexpr std::array<std::string_view, 6> kPromptKeys = {"id",      "question", "type",
                                                         "options", "default",  "required"};
constexpr std::array<std::string_view, 2> kInputKeys = {"prompts", "context"};
// Indexed by the numeric value of ChoiceStatus, so the order must match the enumerators; a new
// status needs its name at the same position.
constexpr std::array<std::string_view, 3> kChoiceStatusNames = {"pending", "answered", "cancelled"};

}  // namespace

Result<PromptOption> PromptOption::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct PromptOption", kOptionKeys));
    PromptOption option;
    option.value = TRY(r.required<std::string>("value"));
    option.label = TRY(r.required<std::string>("label"));
    option.description = TRY(r.optional<std::string>("description"));
    return option;
}

Json PromptOption::to_json() const {
    Json out = Json::object();
    out["value"] = value;
    out["label"] = label;
    put_present(out, "description", description);
    return out;
}

Result<UserPromptDef> UserPromptDef::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct UserPromptDef", kPromptKeys));
    UserPromptDef def;
    def.id = TRY(r.required<std::string>("id"));
    def.question = TRY(r.required<std::string>("question"));
    def.type = TRY(r.required<std::string>("type"));
    def.options = TRY(r.optional<std::vector<PromptOption>>("options"));
    // The wire key is a C++ keyword and cannot name a member, which is why the field is called
    // default_value.
    def.default_value = TRY(r.optional<std::string>("default"));
    def.required = TRY(r.optional_or<bool>("required", true));
    return def;
}

Result<PromptUserInput> PromptUserInput::from_json(const Json& value) {
    const auto r = TRY(FieldReader::open(value, "struct PromptUserInput", kInputKeys));
    PromptUserInput input;
    input.prompts = TRY(r.required<std::vector<UserPromptDef>>("prompts"));
    input.context = TRY(r.optional<std::string>("context"));
    return input;
}

UserPromptWithAnswer UserPromptWithAnswer::unanswered(const UserPromptDef& def) {
    // The values are matched to members by position. The first three are all strings, so swapping
    // them would still compile and silently mix up id, question and type. The closing nullopt is
    // the answer.
    return UserPromptWithAnswer{
        def.id, def.question, def.type, def.options, def.default_value, def.required, std::nullopt};
}

Json UserPromptWithAnswer::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["question"] = question;
    out["type"] = type;
    // No list and an empty list stay distinct: without options the key is left out, while a
    // present but empty vector still writes it.
    if (options) out["options"] = write_list(*options);
    put_present(out, "default", default_value);
    out["required"] = required;
    put_present(out, "answer", answer);
    return out;
}

std::string_view wire_name(ChoiceStatus status) {
    // Answered has the value 1 and gives "answered". The index is not range-checked, so status
    // must be one of the declared enumerators.
    return kChoiceStatusNames[static_cast<std::size_t>(status)];
}

ChoiceResultData ChoiceResultData::pending(const PromptUserInput& input) {
    // The status is not set here: the member initialiser already makes it Pending, and answered_at
    // starts out empty.
    ChoiceResultData data;
    data.context = input.context;
    for (const auto& def : input.prompts) {
        data.prompts.push_back(UserPromptWithAnswer::unanswered(def));
    }
    return data;
}

Json ChoiceResultData::to_json() const {
    Json out = Json::object();
    put_present(out, "context", context);
    out["prompts"] = write_list(prompts);
    out["status"] = wire_name(status);
    put_present(out, "answered_at", answered_at);
    return out;
}

}  // namespace tavvel_lib::services::chat_types
