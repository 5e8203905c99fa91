#pragma once
// Front matters as people write them by hand, for the tests of every write into one: flow
// lists, comments, "+00:00" times, quoted strings, odd spacing, CR LF line ends, no final line
// break, a body right after the closing marker, a byte-order mark. Each reads as a document
// record and carries an id. `without_entries` takes the lines of named top-level keys out of
// a file, so a test compares every other line byte for byte.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_test {

struct HandWritten {
    const char* name;
    std::string text;
};

inline const std::vector<HandWritten>& handwritten_frontmatters() {
    static const std::vector<HandWritten> all = {
        {"flow lists, comments, quoting and +00:00 times",
         "---\n# Written by hand.\nid: doc_hand00000001\ntitle: \"Quarterly report\"   # quoted\n"
         "tags: [finance, q3]\ncreated: 2024-05-01T10:00:00+00:00\n"
         "modified: 2024-05-01T10:00:00.500+00:00\nstatus: 'active'\nowner:   Ann\n---\n\n"
         "Body of the report.\n"},
        {"CR LF line ends and no final line break",
         "---\r\nid: doc_hand00000002\r\ntitle: 'Lease'\r\nrelated: [a.md, b.md]\r\n"
         "created: 2024-05-01T10:00:00+00:00\r\n---\r\nThe body ends without a line break"},
        {"odd spacing and a body right after the marker",
         "---\nid:    doc_hand00000003\ntitle:   Notes\nstatus:    draft\nitems:\n  - one\n"
         "  -   two\n---\nBody right after the marker.\n"},
        {"a literal block, comments between keys and a memory block of its own",
         "---\nid: doc_hand00000004\n\nnote: |\n  Two lines\n  of notes\n# between keys\n"
         "tavvel:\n  # kept by the chat\n  language: en\n  constraints: [Be brief]\n"
         "# end of block\n---\n\n# Heading\n"},
        {"a byte-order mark and a blank line before the block",
         "\xEF\xBB\xBF\n---\nid: doc_hand00000005\ntitle: Bom\n---\nBody\n"},
    };
    return all;
}

// The file without the lines of the top-level front-matter entries whose keys are in `keys`:
// an entry is its key's line and the indented or list lines below it; comments and blank
// lines between entries, the marker lines and the body are kept.
inline std::string without_entries(std::string_view text, const std::set<std::string>& keys) {
    std::string out;
    std::size_t pos = 0;
    int markers = 0;
    bool dropping = false;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
            content.remove_suffix(1);
        }
        if (markers < 2 && content.find_first_not_of(' ') != std::string_view::npos &&
            content.substr(content.find_first_not_of(' ')).starts_with("---") &&
            content.find_last_not_of(' ') - content.find_first_not_of(' ') == 2) {
            ++markers;
            dropping = false;
            out += line;
            continue;
        }
        if (markers != 1) {
            out += line;
            continue;
        }
        const bool blank = content.find_first_not_of(" \t") == std::string_view::npos;
        const bool below = !blank && (content[0] == ' ' || content.starts_with("- "));
        if (!blank && !below && content[0] != '#') {
            std::string key(content.substr(0, content.find(':')));
            while (!key.empty() && key.back() == ' ') key.pop_back();
            dropping = keys.count(key) > 0;
        } else if (!below) {
            dropping = false;
        }
        if (!dropping) out += line;
    }
    return out;
}

}  // namespace tavvel_test
