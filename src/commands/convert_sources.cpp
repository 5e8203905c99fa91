// find_converted_markdown and list_source_pairs: which Markdown file of a folder was made from
// which source file, as the `source_file` key of its front matter says. The scan runs on the
// blocking pool and reads only the head of each file.

#include <cstdint>
#include <system_error>
#include <utility>

#include "commands/args.hpp"
#include "commands/convert.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/paths.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::convert {

namespace fs = std::filesystem;

namespace {

// "md" after the last dot, as written; a name whose only dot leads has no extension.
bool has_md_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 &&
           name.compare(dot + 1, std::string::npos, "md") == 0;
}

// The source file a Markdown file's head names, or nothing.
std::optional<std::string> named_source(const fs::path& file,
                                        const filesystem::private_files::PrivateFiles& judge) {
    // A head read never waits on a pipe and never reads past its count, however large the file.
    const auto opened = filesystem::private_files::open_file_for_reading(file, judge);
    if (!opened) return std::nullopt;
    auto head = util::read_regular_fd_head(opened->fd.get(), opened->st, kScanHeadBytes);
    if (!head) return std::nullopt;
    auto parsed = filesystem::frontmatter::parse_frontmatter(util::lossy_utf8(*head));
    if (!parsed) return std::nullopt;
    return parsed->first.source_file;
}

// The data folder and the program's user configuration folder, whose private files a scan
// never reads.
Result<std::pair<fs::path, fs::path>> scan_scope(const Services& svc, shell::Invocation& inv) {
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    return std::pair{config->app_data(), guard->user_config_folder()};
}

}  // namespace

Result<std::vector<SourcePair>> scan_source_file_frontmatter(
    const fs::path& folder, const filesystem::private_files::PrivateFiles& judge) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "Failed to read directory: " + ec.message()));
    std::vector<SourcePair> pairs;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& file = it->path();
        if (!has_md_extension(file.filename().native())) continue;
        if (auto source = named_source(file, judge)) pairs.push_back({std::move(*source), file});
    }
    return pairs;
}

Result<Json> find_converted_markdown_command(const Services& svc, shell::Invocation& inv) {
    const fs::path source = TRY(path_arg(inv, "sourcePath"));
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == ".." || !util::valid_utf8(name.native()))
        return fail("Invalid source path");
    if (!source.has_relative_path())
        return fail("No parent directory for: " + filesystem::paths::display_name(source));
    const auto scope = TRY(scan_scope(svc, inv));
    const auto judge = filesystem::private_files::PrivateFiles::load(scope.first, scope.second);
    for (auto& pair : TRY(scan_source_file_frontmatter(source.parent_path(), judge))) {
        if (pair.source_file == name.native())
            return Json(util::lossy_utf8(pair.markdown.native()));
    }
    return Json(nullptr);
}

Result<Json> list_source_pairs_command(const Services& svc, shell::Invocation& inv) {
    const fs::path folder = TRY(path_arg(inv, "folder"));
    const auto scope = TRY(scan_scope(svc, inv));
    const auto judge = filesystem::private_files::PrivateFiles::load(scope.first, scope.second);
    Json out = Json::array();
    for (auto& pair : TRY(scan_source_file_frontmatter(folder, judge)))
        out.push_back(Json::array({pair.source_file, util::lossy_utf8(pair.markdown.native())}));
    return out;
}

}  // namespace tavvel_lib::commands::convert
