#pragma once
// A long Markdown document made at run time, as a user's notes might be: sections with a
// heading each (every fifth a first-level one), paragraphs with some non-ASCII words, a list.

#include <cstddef>
#include <string>

namespace tavvel_window_test {

// "# <title>" first, then sections until the text reaches `bytes`. It ends with an empty
// line, so text typed at its end starts a line of its own.
inline std::string long_markdown(std::size_t bytes, const std::string& title) {
    std::string out = "# " + title + "\n\n";
    for (int n = 1; out.size() < bytes; ++n) {
        out += (n % 5 == 0 ? "# Part " : "## Section ") + std::to_string(n) + "\n\n";
        out += "Paragraph " + std::to_string(n) +
               " of the notes: the café by the fjord, naïve résumés, Grüße aus Köln, "
               "東京の朝, and a plain sentence that goes on long enough to wrap in the "
               "editor when the window is narrow, with *emphasis* and `code` in it. "
               "A second sentence follows, about the weather, the trains and the "
               "meeting that moved to Thursday afternoon at the usual room.\n\n";
        out +=
            "A second paragraph keeps the section near a page of its own: the "
            "minutes of the week, the list of things to buy, a quote from a letter "
            "(« à bientôt », she wrote) and the names of the people who came, "
            "Åsa, Zoë, Łukasz and Søren, before the notes go on to the next part.\n\n";
        out += "- first point of " + std::to_string(n) + "\n- second point\n- third point\n\n";
        out +=
            "More text after the list, so the section reads like a page of notes "
            "rather than a list of headings alone; it says little and takes room.\n\n";
    }
    return out;
}

// The headings of a document made by long_markdown (it has no code blocks).
inline int headings_of(const std::string& text) {
    int n = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '#') ++n;
        const auto nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

}  // namespace tavvel_window_test
