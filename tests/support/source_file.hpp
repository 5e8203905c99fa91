#pragma once
// A file opened for the converters the way the import commands open it (once, judged, no link
// followed after the path is resolved), with no private files to refuse; and the conversions
// of a path through it, the open's refusal standing in for the converter's when it fails.

#include <filesystem>
#include <string>
#include <utility>

#include "convert/converted.hpp"
#include "convert/dispatch.hpp"
#include "convert/html_preview.hpp"
#include "filesystem/private_files.hpp"
#include "util/result.hpp"

namespace tavvel_test {

// Runs `convert` on the opened source of `path`.
template <class F>
auto with_source(const std::filesystem::path& path, F&& convert)
    -> decltype(convert(std::declval<const tavvel_lib::convert::SourceFile&>())) {
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        path, tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return tavvel_lib::fail(opened.error());
    const tavvel_lib::convert::SourceFile source{path, opened->fd.get()};
    return convert(source);
}

inline tavvel_lib::Result<tavvel_lib::convert::ConvertedDocument> convert_path(
    const std::filesystem::path& path, const tavvel_lib::convert::CancelFlag& cancel) {
    return with_source(path, [&](const tavvel_lib::convert::SourceFile& source) {
        return tavvel_lib::convert::convert_to_markdown_with(source, cancel);
    });
}

inline tavvel_lib::Result<std::string> preview_path(const std::filesystem::path& path) {
    return with_source(path, [](const tavvel_lib::convert::SourceFile& source) {
        return tavvel_lib::convert::convert_to_html(source);
    });
}

}  // namespace tavvel_test
