// The cross-reference repair over any bytes: it reads nothing outside them (the sanitizers
// watch), a section it gives has the fixed frame and one 7-byte entry per listed object, and
// a file with its section appended needs no second one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "services/export/xref_repair.hpp"

namespace pdf = tavvel_lib::services::pdf_export;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto patch = pdf::build_xref_repair_patch(bytes);
    if (!patch) return 0;
    const std::string suffix =
        "\nendstream\nendobj\nstartxref\n" + std::to_string(size + 1) + "\n%%EOF";
    FUZZ_REQUIRE(patch->starts_with("\n"));
    FUZZ_REQUIRE(patch->ends_with(suffix));
    const std::size_t length_at = patch->find("/Length ");
    const std::size_t stream_at = patch->find(">>stream\n");
    FUZZ_REQUIRE(length_at != std::string::npos && stream_at != std::string::npos);
    const auto length = pdf::parse_int(*patch, length_at + 8);
    FUZZ_REQUIRE(length && length->second == stream_at);
    const std::size_t data_begin = stream_at + 9;
    FUZZ_REQUIRE(patch->size() - suffix.size() - data_begin == length->first);
    FUZZ_REQUIRE(length->first % 7 == 0 && length->first >= 14);
    const std::string whole = std::string(bytes) + *patch;
    FUZZ_REQUIRE(!pdf::build_xref_repair_patch(whole));
    return 0;
}
