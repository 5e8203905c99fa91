#pragma once
// The fuzzers of packaged documents: the input as one member of a fixed package, and the
// input as the whole file. Every conversion gives a document or an error; a document's
// texts are valid UTF-8 and every kept picture has a well-formed content name.

#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "convert/assets.hpp"
#include "convert/converted.hpp"
#include "filesystem/private_files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace fuzz_package {

using Members = std::vector<std::pair<const char*, std::string_view>>;

inline bool write_package(const std::string& path, const Members& members) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) return false;
    for (const auto& [name, data] : members) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name, src, 0) < 0) {
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0;
}

// The file opened as the import commands open it, or nothing.
inline std::optional<tavvel_lib::filesystem::private_files::OpenedFile> open_source(
    const std::string& path) {
    auto opened = tavvel_lib::filesystem::private_files::open_file_for_reading(
        path, tavvel_lib::filesystem::private_files::PrivateFiles{});
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

template <class Convert>
void check_conversion(const std::string& path, Convert&& convert) {
    tavvel_lib::convert::CancelFlag cancel{false};
    const auto opened = open_source(path);
    FUZZ_REQUIRE(opened.has_value());
    auto doc = convert(tavvel_lib::convert::SourceFile{path, opened->fd.get()}, cancel);
    if (!doc) {
        FUZZ_REQUIRE(!doc.error().message().empty());
        return;
    }
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(doc->markdown));
    FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(doc->title));
    for (const auto& w : doc->warnings) FUZZ_REQUIRE(tavvel_lib::util::valid_utf8(w));
    for (const auto& a : doc->assets)
        FUZZ_REQUIRE(tavvel_lib::convert::assets::is_asset_file_name(a.name));
}

// Converts `input` placed as `member` beside `others`, then `input` as the whole file.
template <class Convert>
void run(std::string_view input, const char* member, Members others, const char* extension,
         Convert&& convert) {
    static const bool quiet = (tavvel_lib::log::set_quiet(true), true);
    (void)quiet;
    const std::string path = "/tmp/fuzz-package-" + std::to_string(::getpid()) + "." + extension;
    others.insert(others.begin(), {member, input});
    if (write_package(path, others)) check_conversion(path, convert);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const bool written = std::fwrite(input.data(), 1, input.size(), f) == input.size();
        std::fclose(f);
        if (written) check_conversion(path, convert);
    }
    ::unlink(path.c_str());
}

}  // namespace fuzz_package
