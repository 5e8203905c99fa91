#pragma once
// The values one key takes in the objects of a PDF ("/URI (" up to ')', "/Rect [" up to ']'),
// in file order, read from a copy qpdf writes uncompressed and without object streams.

#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {

inline std::vector<std::string> pdf_values(const std::string& pdf, const TempDir& dir,
                                           std::string_view key, char close) {
    const auto in = dir / "values-in.pdf";
    const auto flat = dir / "values-flat.pdf";
    write_file(in, pdf);
    const auto q = run_process("/usr/bin/qpdf",
                               {"--qdf", "--object-streams=disable", in.string(), flat.string()});
    if (q.exit_code != 0) return {"(qpdf failed: " + q.err + ")"};
    const std::string raw = read_file(flat);
    std::vector<std::string> out;
    for (std::size_t at = raw.find(key); at != std::string::npos; at = raw.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        out.push_back(raw.substr(from, raw.find(close, from) - from));
    }
    return out;
}

}  // namespace tavvel_test
