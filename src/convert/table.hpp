#pragma once
// Markdown pipe tables and the text of a cell as it grows.

#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::convert::table {

using Row = std::vector<std::string>;

// The whole table, the first row as header; empty when there is no column. Ends in "\n".
std::string format_markdown_table(const std::vector<Row>& rows);

// Appends the trimmed text, after one space when the cell holds text already.
void append_to_cell(std::string& cell, std::string_view text);

}  // namespace tavvel_lib::convert::table
