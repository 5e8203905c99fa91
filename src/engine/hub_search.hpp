#pragma once
// One page of GGUF models from the hub's search, in the hub's order, with the cursor of the
// next page (the hub's own next-page URL, sent back unchanged).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/hub_client.hpp"
#include "engine/hub_names.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::engine::hf_search {

struct SearchParams {
    std::string query;
    std::optional<std::string> sort;    // "downloads", "likes" or "lastModified"
    std::optional<std::string> cursor;  // a next page's full URL
    uint32_t page_size = 30;            // clamped to 1..100
};

struct HfModelSummary {
    std::string id;
    uint64_t downloads = 0;
    uint64_t likes = 0;
    std::optional<std::string> pipeline_tag;
    GatedState gated = GatedState::No;
    std::optional<std::string> last_modified;
};

struct HfSearchPage {
    std::vector<HfModelSummary> models;
    std::optional<std::string> next_cursor;
};

Json to_json(const HfModelSummary& m);
Json to_json(const HfSearchPage& page);

// The first page's URL for these parameters, or the cursor when there is one.
std::string search_url(const std::string& base_url, const SearchParams& params);

// The hub's search answer as read: every item needs an `id`.
Result<std::vector<HfModelSummary>> parse_search_answer(std::string_view body);

Result<HfSearchPage> search(const HubSettings& settings, const std::optional<std::string>& token,
                            const SearchParams& params);

}  // namespace tavvel_lib::engine::hf_search
