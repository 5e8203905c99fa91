/*
 * Parses a text and walks its events once, sorting what it meets into one flat record that tests
 * can compare.
 */
#pragma once
// What a reader sees of a Markdown text as the program's own views render it: the plain text
// of every heading and paragraph, every code block, every raw HTML node, and the number of
// strong and emphasised spans.

#include <string>
#include <string_view>
#include <vector>

#include "markdown/document.hpp"

namespace tavvel_test {

struct Rendered {
    std::vector<std::string> headings;
    std::vector<std::string> paragraphs;
    std::vector<std::string> code_blocks;
    std::vector<std::string> raw_html;
    std::size_t strong = 0;
    std::size_t emphasis = 0;
};

inline Rendered render_markdown(std::string_view markdown) {
    namespace md = tavvel_lib::markdown;
    Rendered r;
    auto options = md::ParseOptions{};
    // Keeps quotes and dashes as they were typed, so results can be compared with the source text.
    options.smart_punctuation = false;
    auto doc = md::Document::parse(markdown, options);
    if (!doc) {
        // A parse error appears as a raw HTML entry, so a check that raw_html is empty fails and
        // shows the reason.
        r.raw_html.push_back("(not parsed: " + doc.error().message() + ")");
        return r;
    }
    md::Walker walker(*doc);
    md::Event e;
    // The heading or paragraph now being filled, or null outside both, where text is dropped. It
    // points into a vector that may move its elements as it grows, so it is set anew at each Start
    // event and cleared at the End.
    std::string* block = nullptr;
    while (walker.next(e)) {
        const md::NodeKind kind = e.node.kind();
        if (e.type == md::EventType::Start) {
            if (kind == md::NodeKind::Heading) block = &r.headings.emplace_back();
            if (kind == md::NodeKind::Paragraph) block = &r.paragraphs.emplace_back();
            if (kind == md::NodeKind::Strong) ++r.strong;
            if (kind == md::NodeKind::Emphasis) ++r.emphasis;
            continue;
        }
        if (e.type == md::EventType::End) {
            if (kind == md::NodeKind::Heading || kind == md::NodeKind::Paragraph) block = nullptr;
            continue;
        }
        if (kind == md::NodeKind::CodeBlock) {
            // Only one final newline is removed: "a\n" becomes "a", and "a\n\n" becomes "a\n".
            std::string code(e.text);
            if (!code.empty() && code.back() == '\n') code.pop_back();
            r.code_blocks.push_back(std::move(code));
        } else if (kind == md::NodeKind::HtmlBlock || kind == md::NodeKind::HtmlInline) {
            // Kept untrimmed, with any newline the node ends in.
            r.raw_html.emplace_back(e.text);
        } else if (block && (kind == md::NodeKind::Text || kind == md::NodeKind::Code)) {
            *block += e.text;
        } else if (block && (kind == md::NodeKind::SoftBreak || kind == md::NodeKind::LineBreak)) {
            *block += '\n';
        }
    }
    return r;
}

}  // namespace tavvel_test
