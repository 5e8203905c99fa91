// Runs one step of the PDF export over standard input, for the shell-level checks:
//   soft-breaks | dollars            the text passes, text to text
//   filter --allow PATH...           the image filter keeping images of these destinations
//   images [--copy-to DIR]           checks and stages the images JSON (an array or null);
//                                    prints "id<TAB>path" per staged file, or the message.
//                                    --copy-to copies the staged files out before the
//                                    folder is dropped.
//   xref                             writes the repair section of a PDF, or nothing
//   render                           renders the Markdown in the system's Liberation faces
//                                    and prints "<PDF bytes> <peak resident KiB>"
// Exit 0 on success, 1 on a refused input, 2 on wrong use.

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "services/export/export_images.hpp"
#include "services/export/image_filter.hpp"
#include "services/export/image_staging.hpp"
#include "services/export/math_dollars.hpp"
#include "services/export/pdf_renderer.hpp"
#include "services/export/soft_breaks.hpp"
#include "services/export/xref_repair.hpp"
#include "shell/folders.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdf = tavvel_lib::services::pdf_export;

std::string read_stdin() {
    std::string out;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) out.append(buf, n);
    return out;
}

void write_stdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

int refuse(const std::string& message) {
    std::printf("%s\n", message.c_str());
    return 1;
}

int images(const std::vector<std::string>& args) {
    std::string copy_to;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--copy-to" && i + 1 < args.size()) {
            copy_to = args[++i];
        } else {
            std::fprintf(stderr, "usage: export-passes images [--copy-to DIR]\n");
            return 2;
        }
    }
    auto value = tavvel_lib::util::json::parse_strict(read_stdin());
    if (!value) return refuse(value.error().message());
    auto list = tavvel_lib::util::json::read<std::optional<std::vector<pdf::ExportImage>>>(*value);
    if (!list) return refuse(list.error().message());
    const std::vector<pdf::ExportImage> given = list->value_or(std::vector<pdf::ExportImage>{});
    auto checked = pdf::check_export_images(given);
    if (!checked) return refuse(checked.error().message());
    auto folders = tavvel_lib::shell::Folders::from_environment();
    if (!folders) return refuse(folders.error().message());
    auto staged = pdf::stage_images(folders->temp, *checked);
    if (!staged) return refuse(staged.error().message());
    for (const auto& [id, path] : staged->map) {
        std::printf("%s\t%s\n", id.c_str(), path.c_str());
        if (!copy_to.empty()) {
            std::error_code ec;
            fs::copy_file(path, fs::path(copy_to) / path.filename(),
                          fs::copy_options::overwrite_existing, ec);
            if (ec) return refuse("The staged file could not be copied: " + ec.message() + ".");
        }
    }
    return 0;
}

// The peak memory of a render is the measure: it must grow with the text, not faster.
int render() {
    const std::string lib = "/usr/share/fonts/truetype/liberation2/";
    const pdf::RenderFonts fonts{lib + "LiberationSans-Regular.ttf",
                                 lib + "LiberationSans-Regular.ttf",
                                 lib + "LiberationMono-Regular.ttf"};
    auto out = pdf::render_pdf(read_stdin(), pdf::PdfStyle{}, fonts, {});
    if (!out) return refuse(out.error().message());
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu %ld\n", out->size(), usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit set by a test makes a write fail instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string step = args.empty() ? "" : args.front();
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (step == "soft-breaks" && rest.empty()) {
        write_stdout(pdf::preserve_soft_line_breaks(read_stdin()));
        return 0;
    }
    if (step == "dollars" && rest.empty()) {
        write_stdout(pdf::escape_math_dollars(read_stdin()));
        return 0;
    }
    if (step == "filter" && !rest.empty() && rest.front() == "--allow") {
        const std::set<std::string, std::less<>> allowed(rest.begin() + 1, rest.end());
        auto out = pdf::filter_images(read_stdin(), allowed);
        if (!out) return refuse(out.error().message());
        write_stdout(*out);
        return 0;
    }
    if (step == "images") return images(rest);
    if (step == "render" && rest.empty()) return render();
    if (step == "xref" && rest.empty()) {
        if (auto patch = pdf::build_xref_repair_patch(read_stdin())) write_stdout(*patch);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: export-passes soft-breaks|dollars|filter --allow PATH...|"
                 "images [--copy-to DIR]|xref|render < input\n");
    return 2;
}
