#pragma once
// A look into one hub repository before anything is downloaded: its gated state and license,
// its GGUF files (sizes from large-file storage, split parts marked), a memory badge for each
// file on this machine, and whether each is installed already.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compat.hpp"
#include "engine/hub_client.hpp"
#include "engine/hub_names.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::hf_search {

struct RawTreeLfs {
    std::string oid;
    uint64_t size = 0;
};

struct RawTreeEntry {
    std::string path;
    uint64_t size = 0;
    std::optional<RawTreeLfs> lfs;
};

struct GgufFile {
    std::string path;
    uint64_t size = 0;
    std::optional<SplitInfo> split;
};

struct RepoDetail {
    GatedState gated = GatedState::No;
    std::optional<std::string> license;
    std::vector<GgufFile> files;
};

// The tree answer: an array of entries, each with a `path`.
Result<std::vector<RawTreeEntry>> parse_tree(std::string_view body);
// The model information answer: its gated state and license.
Result<std::pair<GatedState, std::optional<std::string>>> parse_model_info(std::string_view body);

// The entries ending in ".gguf" (any case), sorted by path bytes.
std::vector<GgufFile> gguf_files_from_tree(const std::vector<RawTreeEntry>& entries);

Result<RepoDetail> fetch_repo_detail(const HubClient& client, std::string_view repo,
                                     std::string_view revision,
                                     const std::optional<std::string>& token);

// The badge of a file of `size` bytes in `quant` for 8192 tokens of context.
compat::Compatibility file_compat(uint64_t size, std::string_view quant,
                                  std::optional<uint64_t> kv_bytes_per_token, float ram_gb);

struct HfRepoFile {
    std::string path;
    uint64_t size_bytes = 0;
    std::string quant;
    compat::Compatibility compat;
    std::optional<SplitInfo> split;
    bool downloaded = false;
};

struct HfRepoFilesResponse {
    std::string repo;
    std::string model_id;
    GatedState gated = GatedState::No;
    std::optional<std::string> license;
    std::vector<HfRepoFile> files;
};
Json to_json(const HfRepoFile& f);
Json to_json(const HfRepoFilesResponse& r);

// The id a download of `repo` is installed under: owner__name, made safe.
std::string hub_model_id(std::string_view repo);

// The listing of `repo` at `revision`. `models` finds the models folder; it is asked only
// after the hub answered.
Result<HfRepoFilesResponse> repo_files(const HubSettings& hub,
                                       const std::function<Result<std::filesystem::path>()>& models,
                                       const compat::MemoryReader& memory, const std::string& repo,
                                       const std::string& revision,
                                       const std::optional<std::string>& token);

}  // namespace tavvel_lib::engine::hf_search
