#include "services/chat_types/stored.hpp"

#include "services/chat_types/record_reader.hpp"
#include "util/json.hpp"

namespace tavvel_lib::services::chat_types::stored {

Result<PlanResultData> plan_result(std::string_view payload) {
    return PlanResultData::from_stored_json(TRY(util::json::parse_strict(payload)));
}

Result<MarkersResultData> markers_result(std::string_view payload) {
    return MarkersResultData::from_stored_json(TRY(util::json::parse_strict(payload)));
}

Result<ClearMarkersResultData> clear_markers_result(std::string_view payload) {
    return read_text<ClearMarkersResultData>(payload);
}

Result<chat::types::AssessResultData> assess_result(std::string_view payload) {
    return read_text<chat::types::AssessResultData>(payload);
}

Result<chat::types::AnnotateResultData> annotate_result(std::string_view payload) {
    return read_text<chat::types::AnnotateResultData>(payload);
}

}  // namespace tavvel_lib::services::chat_types::stored
