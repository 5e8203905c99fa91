// The YAML reader: any text gives a value or an error, and an accepted document can be
// written out again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/yaml.hpp"

namespace yaml = tavvel_lib::util::yaml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto node = yaml::parse(text);
    auto document = yaml::parse_document(text);
    FUZZ_REQUIRE(node.has_value() == document.has_value());
    if (!node) {
        FUZZ_REQUIRE(!node.error().message().empty());
        return 0;
    }
    const std::string written = yaml::emit(*node);
    (void)yaml::parse(written);
    return 0;
}
