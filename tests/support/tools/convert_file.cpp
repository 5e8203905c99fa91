// Converts one document through the import dispatch (by its extension) and prints the result
// as JSON: title, Markdown, warnings and the names of the kept pictures, or the error. Exit 0
// on a conversion, 1 on an error, 2 on wrong use. With --pictures DIR the kept pictures are
// also written there; with --peak-memory the process's peak resident size in KiB is added as
// "peak_rss_kib".

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "convert/converted.hpp"
#include "convert/dispatch.hpp"
#include "support/source_file.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    std::string path;
    std::string pictures;
    bool peak_memory = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--peak-memory") {
            peak_memory = true;
        } else if (a == "--pictures" && i + 1 < argc) {
            pictures = argv[++i];
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: convert-file [--pictures DIR] PATH\n");
        return 2;
    }
    tavvel_lib::log::set_quiet(true);
    namespace convert = tavvel_lib::convert;
    convert::CancelFlag cancel{false};
    auto doc = tavvel_test::convert_path(path, cancel);
    nlohmann::ordered_json out;
    auto add_peak = [&] {
        if (!peak_memory) return;
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        out["peak_rss_kib"] = usage.ru_maxrss;
    };
    if (!doc) {
        out["error"] = doc.error().message();
        add_peak();
        std::printf("%s\n",
                    out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 1;
    }
    out["title"] = doc->title;
    out["source_format"] = doc->source_format;
    out["markdown"] = doc->markdown;
    out["warnings"] = doc->warnings;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& a : doc->assets) {
        names.push_back(a.name);
        if (!pictures.empty()) {
            std::ofstream f(pictures + "/" + a.name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(a.bytes.data()),
                    static_cast<std::streamsize>(a.bytes.size()));
        }
    }
    out["assets"] = names;
    add_peak();
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}
