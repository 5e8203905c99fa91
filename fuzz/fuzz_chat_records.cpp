// The agent tools' records as the readers meet them in tool inputs and stored turns: any text
// reads as a record or gives an error, and a record that was read is written to a text that
// reads back as the same record and is written again byte for byte.
// The first byte picks the reader, the rest is the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/chat_types/annotation.hpp"
#include "services/chat_types/assessment.hpp"
#include "services/chat_types/choice.hpp"
#include "services/chat_types/edit.hpp"
#include "services/chat_types/markers.hpp"
#include "services/chat_types/plan.hpp"
#include "services/chat_types/record_reader.hpp"
#include "services/chat_types/stored.hpp"
#include "services/chat_types/tavvel_run.hpp"

namespace ct = tavvel_lib::services::chat_types;
namespace types = tavvel_lib::services::chat::types;

namespace {

// A record that is read and written: its text comes back as itself.
template <class T>
void written_back(std::string_view text) {
    const auto first = ct::read_text<T>(text);
    if (!first) {
        FUZZ_REQUIRE(!first.error().message().empty());
        return;
    }
    const std::string written = ct::write_text(*first);
    const auto again = ct::read_text<T>(written);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *first);
    FUZZ_REQUIRE(ct::write_text(*again) == written);
}

// A record that is only read.
template <class T>
void read_only(std::string_view text) {
    const auto r = ct::read_text<T>(text);
    if (r) {
        FUZZ_REQUIRE(*r == *r);
    } else {
        FUZZ_REQUIRE(!r.error().message().empty());
    }
}

// A stored payload: what it reads as is written and read back the same, by the lenient and by
// the record's own reader (which then finds every field it requires).
template <class T, auto Stored>
void stored_back(std::string_view text) {
    const auto first = Stored(text);
    if (!first) return;
    const std::string written = ct::write_text(*first);
    const auto lenient = Stored(written);
    FUZZ_REQUIRE(lenient.has_value() && *lenient == *first);
    const auto strict = ct::read_text<T>(written);
    FUZZ_REQUIRE(strict.has_value() && *strict == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 24) {
        case 0:
            written_back<ct::PlanStep>(text);
            break;
        case 1:
            written_back<ct::PlanResultData>(text);
            break;
        case 2:
            written_back<ct::PlanUpdate>(text);
            break;
        case 3:
            written_back<ct::UpdatePlanInput>(text);
            break;
        case 4:
            written_back<ct::PromptOption>(text);
            break;
        case 5:
            written_back<ct::MarkersResultMarker>(text);
            break;
        case 6:
            written_back<ct::MarkersResultData>(text);
            break;
        case 7:
            written_back<ct::ClearMarkersResultData>(text);
            break;
        case 8:
            written_back<types::AnnotateResultTarget>(text);
            break;
        case 9:
            written_back<types::AnnotateResultData>(text);
            break;
        case 10:
            written_back<types::AssessResultData>(text);
            break;
        case 11:
            read_only<ct::CreatePlanInput>(text);
            break;
        case 12:
            read_only<ct::PromptUserInput>(text);
            break;
        case 13:
            read_only<ct::EditDocumentInput>(text);
            break;
        case 14:
            read_only<ct::AnnotateDocumentInput>(text);
            break;
        case 15:
            read_only<ct::ClearMarkersInput>(text);
            break;
        case 16:
            read_only<ct::ExecuteTavvelInput>(text);
            break;
        case 17:
            read_only<ct::AssessToolInput>(text);
            break;
        case 18:
            read_only<ct::AnnotateToolInput>(text);
            break;
        case 19:
            stored_back<ct::PlanResultData, ct::stored::plan_result>(text);
            break;
        case 20:
            stored_back<ct::MarkersResultData, ct::stored::markers_result>(text);
            break;
        case 21:
            stored_back<ct::ClearMarkersResultData, ct::stored::clear_markers_result>(text);
            break;
        case 22:
            stored_back<types::AssessResultData, ct::stored::assess_result>(text);
            break;
        default:
            stored_back<types::AnnotateResultData, ct::stored::annotate_result>(text);
            break;
    }
    return 0;
}
