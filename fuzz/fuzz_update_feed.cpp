// The update feed's readers: a release manifest that reads has its package address and
// signature, the signature and key readers take any text (as it is and as Base64) without
// failing badly, and an endpoint without placeholders comes back as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"
#include "util/hash.hpp"

namespace updater = tavvel_lib::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = updater::read_release(text, "linux-x86_64")) {
        FUZZ_REQUIRE(!release->url.empty());
        FUZZ_REQUIRE(!release->signature.empty());
        FUZZ_REQUIRE(!release->version.empty());
    }
    const std::string encoded = tavvel_lib::util::base64_encode(text);
    for (std::string_view form : {text, std::string_view(encoded)}) {
        auto signature = updater::read_signature(form);
        auto key = updater::read_public_key(form);
        if (signature && key) (void)updater::verify(*key, *signature, text);
    }
    const updater::FeedPlaceholders p{"linux", "x86_64", "1.6.1"};
    const std::string expanded = updater::expand_endpoint(text, p);
    if (text.find("{{") == std::string_view::npos && text.find('%') == std::string_view::npos)
        FUZZ_REQUIRE(expanded == text);
    (void)updater::package_file_name(text);
    (void)updater::admitted_address(text, false);
    return 0;
}
