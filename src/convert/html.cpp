/*
 * Turns a page's bytes into Markdown in a fixed order: decode to UTF-8, bound the nesting work,
 * parse, walk the tree, then search the decoded text for the title. to_markdown does this on bytes
 * in memory; convert reads the source file first and wraps the outcome with title, source and
 * warnings. The first step that fails ends the run with its error.
 */
#include "convert/html.hpp"

#include "convert/assets.hpp"
#include "convert/html_nesting.hpp"
#include "convert/html_parse.hpp"
#include "convert/html_walker.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::html {

namespace {

// The needle must already be lower case, as only the text is folded.
std::size_t find_ascii_folded(std::string_view text, std::string_view lower_needle) {
    if (lower_needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
        std::size_t n = 0;
        while (n < lower_needle.size()) {
            char c = text[i + n];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != lower_needle[n]) break;
            ++n;
        }
        if (n == lower_needle.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string find_title(std::string_view text) {
    const std::size_t open = find_ascii_folded(text, "<title>");
    const std::size_t close = find_ascii_folded(text, "</title>");
    // A closing tag ahead of the opening one gives no title, and must not reach the unsigned
    // subtraction below, which would wrap.
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
        return {};
    return std::string(text::trim_space(text.substr(open + 7, close - open - 7)));
}

Result<Walked> to_markdown(std::string_view bytes, const CancelFlag* cancel, const Limits& limits) {
    const std::string text = TRY(decode_page(bytes));
    // Counted ahead of the parse, so an over-nested page is refused before any tree is built.
    if (nesting_work(text, limits.nesting_work) > limits.nesting_work)
        return fail(std::string(kTooComplex));
    const ParsedPage page = TRY(ParsedPage::parse(text, limits.parse_bytes, cancel));
    assets::AssetCollector collector;
    Walked walked;
    walked.markdown = TRY(write_markdown(page.document(), collector, cancel));
    walked.pictures = collector.linked;
    walked.title = find_title(text);
    return walked;
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    const std::string bytes = TRY(read_source(source, util::kMaxDocumentBytes));
    Walked walked = TRY(to_markdown(bytes, &cancel));
    ConvertedDocument doc;
    doc.title = walked.title.empty() ? fallback_title : walked.title;
    doc.markdown = std::move(walked.markdown);
    doc.source_format = "html";
    doc.source_path = source_path;
    // The collector inside to_markdown is gone by now; a new one given its count produces the
    // warnings.
    assets::AssetCollector counted;
    counted.linked = walked.pictures;
    doc.warnings = counted.warnings();
    return doc;
}

}  // namespace tavvel_lib::convert::html
