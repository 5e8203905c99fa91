/*
 * Builds a search address, sends it to the hub and reads the answer into one page of models.
 * search takes the next cursor from the Link header and the models from the body. A caller walks
 * the pages by passing each next_cursor back in SearchParams, until a page comes without one.
 */
#include "engine/hub_search.hpp"

#include <algorithm>

namespace tavvel_lib::engine::hf_search {
namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

Json to_json(const HfModelSummary& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["downloads"] = m.downloads;
    j["likes"] = m.likes;
    j["pipeline_tag"] = text_or_null(m.pipeline_tag);
    j["gated"] = wire_name(m.gated);
    j["last_modified"] = text_or_null(m.last_modified);
    return j;
}

Json to_json(const HfSearchPage& page) {
    Json models = Json::array();
    for (const auto& m : page.models) models.push_back(to_json(m));
    Json j = Json::object();
    j["models"] = std::move(models);
    j["next_cursor"] = text_or_null(page.next_cursor);
    return j;
}

std::string search_url(const std::string& base_url, const SearchParams& params) {
    // The cursor is already a complete address, so query, sort and page_size are ignored when it
    // is set.
    if (params.cursor) return *params.cursor;
    // An unknown sort word falls back to "downloads" without an error. It also means that only
    // these three fixed words enter the address, which is why sort isn't percent-encoded as the
    // query is.
    const std::string sort =
        params.sort && (*params.sort == "downloads" || *params.sort == "likes" ||
                        *params.sort == "lastModified")
            ? *params.sort
            : "downloads";
    // A page size of 0 becomes 1 and 500 becomes 100.
    const uint32_t limit = std::clamp<uint32_t>(params.page_size, 1, 100);
    return base_url + "/api/models?filter=gguf&search=" + urlencode(params.query) +
           "&sort=" + sort + "&direction=-1&limit=" + std::to_string(limit);
}

Result<std::vector<HfModelSummary>> parse_search_answer(std::string_view body) {
    const Json answer = TRY(util::json::parse_strict(body));
    if (!answer.is_array()) return fail(util::json::invalid_type(answer, "a sequence"));
    std::vector<HfModelSummary> out;
    for (const Json& item : answer) {
        const auto in = TRY(util::json::ObjectReader::open(item, "struct RawSearchModel"));
        HfModelSummary m;
        // A missing id fails the whole answer, while missing counts become 0 and missing texts
        // stay unset.
        m.id = TRY(in.required<std::string>("id"));
        m.downloads = TRY(in.or_default<uint64_t>("downloads", 0));
        m.likes = TRY(in.or_default<uint64_t>("likes", 0));
        m.pipeline_tag = TRY(in.optional<std::string>("pipeline_tag"));
        m.gated = TRY(read_gated(in.find("gated")));
        m.last_modified = TRY(in.optional<std::string>("lastModified"));
        out.push_back(std::move(m));
    }
    return out;
}

Result<HfSearchPage> search(const HubSettings& settings, const std::optional<std::string>& token,
                            const SearchParams& params) {
    const HubClient client = TRY(hf_client(settings));
    const std::string url = search_url(client.base_url, params);
    const net::Response response = TRY(hf_get(client, url, token));
    HfSearchPage page;
    // A header with control or non-ASCII bytes is treated as absent: the page keeps its models but
    // has no cursor, so paging ends there.
    if (auto link = response.header("Link"); link && visible_ascii(*link)) {
        page.next_cursor = parse_next_link(*link);
    }
    auto models = parse_search_answer(response.body);
    if (!models) return fail("parsing HF search JSON", models.error());
    page.models = std::move(*models);
    return page;
}

}  // namespace tavvel_lib::engine::hf_search
