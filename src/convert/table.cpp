/*
 * Builds a Markdown pipe table from rows of cell text, flattening line breaks and escaping pipes
 * in each cell, and joins trimmed fragments into a growing cell.
 */
#include "convert/table.hpp"

#include <algorithm>

#include "text/trim.hpp"

namespace tavvel_lib::convert::table {

namespace {

// A table row has to stay on one line, so the pieces between line breaks are trimmed, empty ones
// dropped and the rest joined by one space: "a\r\n b|c" gives "a b\|c".
std::string clean_cell(std::string_view text) {
    std::string joined;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece, which no line break closes, is added too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
        const std::string_view piece = text::trim_space(text.substr(start, i - start));
        if (!piece.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        start = i + 1;
    }
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string format_markdown_table(const std::vector<Row>& rows) {
    std::size_t columns = 0;
    for (const Row& row : rows) columns = std::max(columns, row.size());
    if (columns == 0) return {};
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += '|';
        for (std::size_t c = 0; c < columns; ++c) {
            out += ' ';
            // A row shorter than the widest one is filled up with empty cells.
            if (c < rows[r].size()) out += clean_cell(rows[r][c]);
            out += " |";
        }
        out += '\n';
        if (r == 0) {
            out += '|';
            for (std::size_t c = 0; c < columns; ++c) out += " --- |";
            out += '\n';
        }
    }
    return out;
}

void append_to_cell(std::string& cell, std::string_view text) {
    const std::string_view t = text::trim_space(text);
    if (t.empty()) return;
    if (!cell.empty()) cell += ' ';
    cell += t;
}

}  // namespace tavvel_lib::convert::table
