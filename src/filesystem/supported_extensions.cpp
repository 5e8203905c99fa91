/*
 * Joins three fixed extension lists with an import list that the caller hands in.
 * SupportedExtensions::canonical fills the record group by group and takes its union from
 * all_supported_sorted, and to_json writes the same five lists.
 */
#include "filesystem/supported_extensions.hpp"

#include <algorithm>
#include <utility>

namespace tavvel_lib::filesystem::supported_extensions {
namespace {

const std::vector<std::string>& prose_group() {
    static const std::vector<std::string> v{"md", "markdown", "txt"};
    return v;
}
const std::vector<std::string>& data_group() {
    static const std::vector<std::string> v{"json", "yaml", "yml", "toml", "xml", "csv"};
    return v;
}
const std::vector<std::string>& code_group() {
    static const std::vector<std::string> v{"js",   "mjs",  "cjs",   "jsx", "ts", "tsx",   "css",
                                            "scss", "less", "rs",    "go",  "c",  "cpp",   "h",
                                            "hpp",  "py",   "rb",    "php", "sh", "bash",  "zsh",
                                            "java", "kt",   "scala", "sql", "r",  "swift", "lua"};
    return v;
}

}  // namespace

std::vector<std::string> all_supported_sorted(const std::vector<std::string>& import) {
    std::vector<std::string> all;
    for (const auto* group : {&prose_group(), &import, &data_group(), &code_group()}) {
        all.insert(all.end(), group->begin(), group->end());
    }
    // unique drops only neighbouring repeats, so the sort has to come first. An import list that
    // holds "csv" again leaves a single "csv" in the result.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

SupportedExtensions SupportedExtensions::canonical(std::vector<std::string> import) {
    // Built before import is moved from: the braces below are evaluated left to right, so a call
    // placed there would read an emptied list.
    std::vector<std::string> all = all_supported_sorted(import);
    return {prose_group(), std::move(import), data_group(), code_group(), std::move(all)};
}

void to_json(Json& j, const SupportedExtensions& e) {
    j = Json::object();
    j["prose"] = e.prose;
    j["import"] = e.import;
    j["data"] = e.data;
    j["code"] = e.code;
    j["all"] = e.all;
}

}  // namespace tavvel_lib::filesystem::supported_extensions
