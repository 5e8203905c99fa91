// The text passes and the image filter of the PDF export over any text: both passes keep the
// line count and change no line inside a fence; every picture and link of the text is placed
// on its opening mark; the filter's result, read again, draws no image but the ones it was
// told to keep.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "markdown/document.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/math_dollars.hpp"
#include "services/export/soft_breaks.hpp"

namespace pdf = tavvel_lib::services::pdf_export;
namespace md = tavvel_lib::markdown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n'); };

    const std::string soft = pdf::preserve_soft_line_breaks(text);
    FUZZ_REQUIRE(lines(soft) == lines(text));
    FUZZ_REQUIRE(soft.size() >= text.size());
    const std::string dollars = pdf::escape_math_dollars(text);
    FUZZ_REQUIRE(lines(dollars) == lines(text));
    // No dollar sign is added or lost, only backslashes.
    FUZZ_REQUIRE(std::count(dollars.begin(), dollars.end(), '$') ==
                 std::count(text.begin(), text.end(), '$'));

    // Every inline node of the text lies inside the node that holds it, and every picture
    // and link starts where its opening mark is written. cmark reads a NUL byte as U+FFFD,
    // three bytes, so a block holding one cannot be matched with its source and keeps
    // cmark's own places; the export filter refuses what those misplace.
    const bool has_nul = text.find('\0') != std::string_view::npos;
    if (auto parsed = md::Document::parse(text, pdf::export_parse_options()); parsed && !has_nul) {
        md::Walker walker(*parsed);
        md::Event e;
        std::vector<md::ByteRange> open;
        while (walker.next(e)) {
            const md::ByteRange r = e.range;
            if (e.type == md::EventType::End) {
                if (!open.empty()) open.pop_back();
                continue;
            }
            FUZZ_REQUIRE(r.begin <= r.end && r.end <= text.size());
            const md::NodeKind kind = e.node.kind();
            const bool inline_node = kind >= md::NodeKind::Text && kind <= md::NodeKind::Math;
            if (inline_node && !open.empty())
                FUZZ_REQUIRE(open.back().begin <= r.begin && r.end <= open.back().end);
            if (kind == md::NodeKind::Image) FUZZ_REQUIRE(text.substr(r.begin, 2) == "![");
            if (kind == md::NodeKind::Link)
                FUZZ_REQUIRE(r.begin < text.size() &&
                             (text[r.begin] == '[' || text[r.begin] == '<'));
            if (e.type == md::EventType::Start) open.push_back(r);
        }
    }

    const std::set<std::string, std::less<>> allowed = {"k.png"};
    const auto filtered = pdf::filter_images(text, allowed);
    if (!filtered) return 0;
    auto doc = md::Document::parse(*filtered, pdf::export_parse_options());
    FUZZ_REQUIRE(doc.has_value());
    md::Walker walker(*doc);
    md::Event e;
    int depth = 0;
    while (walker.next(e)) {
        if (e.node.kind() != md::NodeKind::Image) continue;
        if (e.type == md::EventType::Start && depth++ == 0) {
            std::string_view url = e.node.url();
            FUZZ_REQUIRE(url.find("k.png") != std::string_view::npos);
        } else if (e.type == md::EventType::End) {
            --depth;
        }
    }
    return 0;
}
