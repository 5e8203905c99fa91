/*
 * Turns the metadata of one GGUF header into a preview record and its JSON form. preview_file
 * reads the header from the hub and adds this machine's memory size, then preview_of classifies
 * the metadata and fills the record. Only the header read can return an error; what preview_of
 * can't determine stays unset, and to_json writes it as null.
 */
#include "engine/hub_preview.hpp"

#include <limits>

#include "engine/download_names.hpp"
#include "engine/hub_repo.hpp"
#include "engine/remote_gguf.hpp"

namespace tavvel_lib::engine::hf_search {

Json to_json(const HfPreview& p) {
    auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["kind"] = p.kind;
    j["display_name"] = p.display_name;
    j["architecture"] = p.architecture;
    j["quant"] = p.quant;
    j["context_length"] = or_null(p.context_length);
    j["dimensions"] = or_null(p.dimensions);
    j["pooling"] = or_null(p.pooling);
    j["prefixes_known"] = or_null(p.prefixes_known);
    j["reason"] = or_null(p.reason);
    j["compat"] = p.compat ? compat::to_json(*p.compat) : Json(nullptr);
    return j;
}

HfPreview preview_of(const gguf_meta::GgufMetadata& meta, const std::string& repo,
                     const std::string& file, std::optional<uint64_t> size_bytes, float ram_gb) {
    using Kind = gguf_meta::ModelClass::Kind;
    const auto model_class = gguf_meta::classify(meta, repo);
    HfPreview p;
    p.kind = gguf_meta::wire_name(model_class.kind);
    // An Embedding kind without its detail record leaves these three fields unset instead of
    // dereferencing nothing.
    if (model_class.kind == Kind::Embedding && model_class.embedding) {
        p.pooling = model_class.embedding->pooling;
        p.dimensions = model_class.embedding->dimensions;
        p.prefixes_known = model_class.embedding->prefixes_known;
    }
    if (model_class.kind == Kind::EmbeddingUnusable) p.reason = model_class.reason;
    p.quant = downloader::quant_from_filename(file);
    p.display_name = downloader::hf_display_name(meta.name, repo);
    p.architecture = meta.architecture;
    // The cast to 32 bits would wrap a larger value, 4294967296 becoming 0, so such a length
    // counts as unknown, and so does a zero.
    if (meta.context_length && *meta.context_length > 0 &&
        *meta.context_length <= std::numeric_limits<uint32_t>::max()) {
        p.context_length = static_cast<uint32_t>(*meta.context_length);
    }
    // The header's own KV figure goes into this badge, while repo_files passes none, so the two
    // badges of one file can differ.
    if (size_bytes) p.compat = file_compat(*size_bytes, p.quant, meta.kv_bytes_per_token(), ram_gb);
    return p;
}

Result<HfPreview> preview_file(const HubSettings& hub, const compat::MemoryReader& memory,
                               const std::string& repo, const std::string& revision,
                               const std::string& file, std::optional<uint64_t> size_bytes,
                               const std::optional<std::string>& token) {
    const auto meta = TRY(gguf_meta::fetch_metadata(hub, repo, revision, file, token));
    return preview_of(meta, repo, file, size_bytes, compat::total_ram_gb(memory));
}

}  // namespace tavvel_lib::engine::hf_search
