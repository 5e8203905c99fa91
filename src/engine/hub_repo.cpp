/*
 * Asks the hub for a repository's model information and file tree and turns the two answers into a
 * listing with a memory badge and an installed mark for each GGUF file. repo_files drives the
 * flow: it checks the names, gets a client, calls fetch_repo_detail for the parsed answers, and
 * then compares the files with the installed records on disk. An error in either answer ends the
 * listing, so no partial result is returned.
 */
#include "engine/hub_repo.hpp"

#include <algorithm>
#include <set>

#include "engine/download_names.hpp"
#include "engine/installed.hpp"
#include "util/text.hpp"

namespace tavvel_lib::engine::hf_search {
namespace {

using util::json::ObjectReader;

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string_view last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == path.npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::vector<RawTreeEntry>> parse_tree(std::string_view body) {
    const Json answer = TRY(util::json::parse_strict(body));
    if (!answer.is_array()) return fail(util::json::invalid_type(answer, "a sequence"));
    std::vector<RawTreeEntry> out;
    out.reserve(answer.size());
    for (const Json& item : answer) {
        const auto in = TRY(ObjectReader::open(item, "struct RawTreeEntry"));
        RawTreeEntry e;
        // The path is the one field an entry must have. A single bad entry fails the whole tree
        // instead of being skipped.
        e.path = TRY(in.required<std::string>("path"));
        e.size = TRY(in.or_default<uint64_t>("size", 0));
        if (const Json* lfs = in.find("lfs"); lfs && !lfs->is_null()) {
            const auto l = TRY(ObjectReader::open(*lfs, "struct RawTreeLfs"));
            e.lfs = RawTreeLfs{TRY(l.required<std::string>("oid")),
                               TRY(l.or_default<uint64_t>("size", 0))};
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::pair<GatedState, std::optional<std::string>>> parse_model_info(std::string_view body) {
    const Json answer = TRY(util::json::parse_strict(body));
    const auto in = TRY(ObjectReader::open(answer, "struct RawModelInfo"));
    std::optional<std::string> license;
    if (const Json* card = in.find("cardData"); card && !card->is_null()) {
        const auto c = TRY(ObjectReader::open(*card, "struct RawCardData"));
        license = TRY(c.optional<std::string>("license"));
    }
    // An absent `gated` key reaches read_gated as a null pointer, which it reads as No.
    const GatedState gated = TRY(read_gated(in.find("gated")));
    return std::pair{gated, std::move(license)};
}

std::vector<GgufFile> gguf_files_from_tree(const std::vector<RawTreeEntry>& entries) {
    std::vector<GgufFile> out;
    for (const auto& e : entries) {
        const std::string lower = util::ascii_lower(e.path);
        // The length test has to come first: the size is unsigned, so for a 4-byte path size() - 5
        // would wrap to a huge offset and compare would throw.
        if (lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".gguf") != 0) continue;
        // The large-file size wins unless it is 0. An entry of 135 bytes with an lfs size of
        // 4000000000 gives 4000000000; with an lfs size of 0 it gives 135.
        const uint64_t size = e.lfs && e.lfs->size != 0 ? e.lfs->size : e.size;
        out.push_back({e.path, size, detect_split(e.path)});
    }
    // The order is by bytes, so upper case sorts before lower case, and zero-padded split parts of
    // one file come out in part order.
    std::stable_sort(out.begin(), out.end(),
                     [](const GgufFile& a, const GgufFile& b) { return a.path < b.path; });
    return out;
}

// Puts `repo` and `revision` into the addresses unescaped, so the caller must have checked both,
// as repo_files does. The first request doesn't name the revision: gated state and license are
// asked for the repository, the files for the revision.
Result<RepoDetail> fetch_repo_detail(const HubClient& client, std::string_view repo,
                                     std::string_view revision,
                                     const std::optional<std::string>& token) {
    const std::string base = client.base_url + "/api/models/" + std::string(repo);
    const auto info_response = TRY(hf_get(client, base, token));
    auto info = parse_model_info(info_response.body);
    if (!info) return fail("parsing HF model info", info.error());

    const auto tree_response =
        TRY(hf_get(client, base + "/tree/" + std::string(revision) + "?recursive=true", token));
    auto tree = parse_tree(tree_response.body);
    if (!tree) return fail("parsing HF tree", tree.error());

    RepoDetail detail{info->first, std::move(info->second), gguf_files_from_tree(*tree)};
    // An empty list is an error, so a successful detail has at least one file.
    if (detail.files.empty()) return fail("no GGUF files found in " + std::string(repo));
    return detail;
}

compat::Compatibility file_compat(uint64_t size, std::string_view quant,
                                  std::optional<uint64_t> kv_bytes_per_token, float ram_gb) {
    const float b = compat::bits_per_weight(quant);
    // Works back from file size to billions of weights: 4000000000 bytes at 4 bits per weight are
    // 32e9 bits, so 8 billion. The division is done in double before narrowing, and the floor of
    // 0.1 also covers a size of 0.
    const float p = std::max(static_cast<float>(static_cast<double>(size) * 8.0 / b / 1e9), 0.1f);
    compat::EstimateInput in;
    in.param_billions = p;
    in.kv_bytes_per_token = kv_bytes_per_token;
    in.quant = quant;
    in.context = 8192;
    return compat::badge_for(compat::estimate_gb(in), ram_gb);
}

Json to_json(const HfRepoFile& f) {
    Json j = Json::object();
    j["path"] = f.path;
    j["size_bytes"] = f.size_bytes;
    j["quant"] = f.quant;
    j["compat"] = compat::to_json(f.compat);
    j["split"] = f.split ? to_json(*f.split) : Json(nullptr);
    j["downloaded"] = f.downloaded;
    return j;
}

Json to_json(const HfRepoFilesResponse& r) {
    Json files = Json::array();
    for (const auto& f : r.files) files.push_back(to_json(f));
    Json j = Json::object();
    j["repo"] = r.repo;
    j["model_id"] = r.model_id;
    j["gated"] = wire_name(r.gated);
    j["license"] = text_or_null(r.license);
    j["files"] = std::move(files);
    return j;
}

// The slash is replaced before the cleaning step, so the id doesn't depend on how
// sanitize_component treats a separator. repo_files compares this id with the installed records,
// so changing the form would stop existing downloads from being recognized.
std::string hub_model_id(std::string_view repo) {
    std::string joined;
    for (char c : repo) {
        if (c == '/') {
            joined += "__";
        } else {
            joined += c;
        }
    }
    return downloader::sanitize_component(joined);
}

Result<HfRepoFilesResponse> repo_files(const HubSettings& hub,
                                       const std::function<Result<std::filesystem::path>()>& models,
                                       const compat::MemoryReader& memory, const std::string& repo,
                                       const std::string& revision,
                                       const std::optional<std::string>& token) {
    if (!is_valid_repo(repo)) return fail("invalid repo id: " + repo);
    if (!is_valid_revision(revision)) return fail("invalid revision: " + revision);
    const HubClient client = TRY(hf_client(hub));
    RepoDetail detail = TRY(fetch_repo_detail(client, repo, revision, token));
    const auto folder = TRY(models());

    HfRepoFilesResponse out{repo, hub_model_id(repo), detail.gated, std::move(detail.license), {}};
    // Two ways to recognize a download: by id and quant, or by the file name in the source URL.
    // The names are collected only from records of this repository, since another one may hold a
    // file of the same name.
    std::set<std::pair<std::string, std::string>> installed_pairs;
    std::set<std::string> installed_names;
    for (const auto& m : installed::read_installed(folder)) {
        installed_pairs.emplace(m.metadata.id, m.metadata.quant);
        if (m.metadata.id != out.model_id) continue;
        const std::string_view name = last_segment(m.metadata.source_url);
        // Cuts the query off: "model-Q4.gguf?download=true" gives "model-Q4.gguf". Without a '?',
        // find returns npos and the whole name is kept.
        installed_names.emplace(name.substr(0, name.find('?')));
    }
    const float ram = compat::total_ram_gb(memory);
    for (auto& f : detail.files) {
        HfRepoFile file;
        file.quant = downloader::quant_from_filename(f.path);
        file.size_bytes = f.size;
        file.compat = file_compat(f.size, file.quant, std::nullopt, ram);
        file.split = f.split;
        // Either match is enough. Files whose names give the same quant are therefore marked
        // together once one record has that id and quant.
        file.downloaded = installed_pairs.count({out.model_id, file.quant}) != 0 ||
                          installed_names.count(std::string(last_segment(f.path))) != 0;
        // Moved last, because the quant and the name lookup above still read f.path.
        file.path = std::move(f.path);
        out.files.push_back(std::move(file));
    }
    return out;
}

}  // namespace tavvel_lib::engine::hf_search
