#pragma once
// The raw HTML of a Markdown text as the program's own views read it: the text of every HTML
// block and inline HTML node, trimmed. A converter's output may hold its picture markers there
// and nothing else.

#include <string>
#include <string_view>
#include <vector>

#include "markdown/document.hpp"

namespace tavvel_test {

inline std::vector<std::string> raw_html_of(std::string_view markdown) {
    auto doc = tavvel_lib::markdown::Document::parse(markdown);
    if (!doc) return {"(not parsed: " + doc.error().message() + ")"};
    std::vector<std::string> out;
    tavvel_lib::markdown::Walker walker(*doc);
    tavvel_lib::markdown::Event e;
    while (walker.next(e)) {
        const auto kind = e.node.kind();
        if (kind != tavvel_lib::markdown::NodeKind::HtmlBlock &&
            kind != tavvel_lib::markdown::NodeKind::HtmlInline)
            continue;
        std::string_view t = e.text;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\n')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.remove_suffix(1);
        out.emplace_back(t);
    }
    return out;
}

}  // namespace tavvel_test
