// XML references and the event walk: any reference gives valid UTF-8 text, a walk of any
// input closes every element it opens, and text that passes the markup escaping opens no
// markup.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "convert/markdown_text.hpp"
#include "convert/xml.hpp"
#include "util/text.hpp"

namespace {

namespace convert = tavvel_lib::convert;

class Balance : public convert::xml::Events {
  public:
    bool start(const convert::xml::Element& e) override {
        open.emplace_back(e.name());
        return true;
    }
    bool end(const convert::xml::Element& e) override {
        FUZZ_REQUIRE(!open.empty() && open.back() == e.name());
        open.pop_back();
        return true;
    }
    bool text(std::string_view t) override {
        FUZZ_REQUIRE(!open.empty());
        FUZZ_REQUIRE(!t.empty());
        return true;
    }
    bool reference(std::string_view name) override {
        FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(convert::xml_ref_text(name)) ||
                     !tavvel_lib::util::valid_utf8(name));
        return true;
    }
    std::vector<std::string> open;
};

bool opens_markup(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string ref = convert::xml_ref_text(input);
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(ref) || !tavvel_lib::util::valid_utf8(input));
    (void)convert::xml_decode_refs(input);

    Balance balance;
    const auto end = convert::xml::walk(std::string(input), balance);
    FUZZ_REQUIRE(balance.open.empty() || end.ending != convert::xml::Ending::Complete);

    // Escaped in two pieces, the text opens no markup anywhere.
    std::string out;
    convert::markdown_text::append_source_text(out, input.substr(0, size / 2));
    convert::markdown_text::append_source_text(out, input.substr(size / 2));
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] != '<' || !opens_markup(out[i + 1])) continue;
        std::size_t slashes = 0;
        for (std::size_t j = i; j > 0 && out[j - 1] == '\\'; --j) ++slashes;
        FUZZ_REQUIRE(slashes % 2 == 1);
    }
    return 0;
}
