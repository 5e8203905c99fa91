// A template file from the library folder: any text splits and summarises, a readable block
// written back splits into the same body and mapping, and any name gives a usable file stem.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "doc_templates/file_stems.hpp"
#include "doc_templates/library.hpp"
#include "doc_templates/template_file.hpp"

namespace dt = tavvel_lib::doc_templates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto summary = dt::summarize("t.md", "/templates/t.md", text);
    FUZZ_REQUIRE(summary.kind == dt::TemplateKind::Document);
    (void)dt::summarize("t.playbook.md", "/templates/t.playbook.md", text);

    const dt::Parts parts = dt::split(text);
    if (parts.state == dt::FrontState::Mapping) {
        auto rendered = dt::render(parts.mapping, parts.body);
        FUZZ_REQUIRE(rendered.has_value());
        const dt::Parts again = dt::split(*rendered);
        FUZZ_REQUIRE(again.state == dt::FrontState::Mapping);
        FUZZ_REQUIRE(again.body == parts.body);
    }

    const std::string stem = dt::stem_from_name(text);
    FUZZ_REQUIRE(!stem.empty() && stem.size() <= dt::kMaxStemBytes + 9);
    FUZZ_REQUIRE(dt::is_valid_id(stem + ".md"));
    return 0;
}
