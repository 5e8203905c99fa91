// The settings.yaml reader: any text gives settings or an error, and settings that were read
// are written to a text that reads back as the same settings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "filesystem/user_config.hpp"

namespace filesystem = tavvel_lib::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = filesystem::parse_user_config(text);
    if (!config) {
        FUZZ_REQUIRE(!config.error().message().empty());
        return 0;
    }
    auto written = filesystem::serialize_user_config(*config);
    FUZZ_REQUIRE(written.has_value());
    auto again = filesystem::parse_user_config(*written);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *config);
    return 0;
}
