/*
 * Keeps a JSON record beside each installed GGUF file, in folders one level below the models
 * folder. read_installed is the central scan: it pairs records with their model files, and
 * find_installed and backfill_kv_bytes work on its result. write_metadata replaces a record
 * through a temporary file and a rename, and the backfill uses it to store a figure taken from the
 * model's header. Nothing is cached, so each scan reads the disk again.
 */
#include "engine/installed.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "engine/gguf_meta.hpp"
#include "filesystem/file_io.hpp"
#include "shell/app.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"

namespace tavvel_lib::engine {

namespace fs = std::filesystem;

// Only builds the path and creates nothing. Without the check, an empty data folder would give the
// relative path "models", which depends on the working directory.
Result<fs::path> models_dir(const shell::App& app) {
    const fs::path& data = app.folders().app_data;
    if (data.empty()) {
        return fail("resolving app data dir", Error("no application data folder is known"));
    }
    return data / "models";
}

}  // namespace tavvel_lib::engine

namespace tavvel_lib::engine::installed {

namespace fs = std::filesystem;
using util::json::ObjectReader;

const char* wire_name(ModelRole role) { return role == ModelRole::Chat ? "chat" : "embedding"; }

Result<ModelRole> parse_role(std::string_view word) {
    if (word == "chat") return ModelRole::Chat;
    if (word == "embedding") return ModelRole::Embedding;
    return fail(util::json::unknown_variant(word, {"chat", "embedding"}));
}

namespace {

// A JSON number narrowed to a 32-bit float; one past its range is out of range, not infinity.
Result<std::optional<float>> optional_f32(const ObjectReader& r, std::string_view key) {
    auto wide = TRY(r.optional<double>(key));
    if (!wide) return std::optional<float>{};
    // 1e39 is a valid double but lies past the largest float, about 3.4e38, so it narrows to
    // infinity and is refused. A tiny value such as 1e-60 becomes 0 and passes.
    const float narrow = static_cast<float>(*wide);
    if (!std::isfinite(narrow)) {
        return fail(fmt::format("invalid value: floating point `{}`, expected f32", *wide));
    }
    return std::optional<float>{narrow};
}

// JSON has no infinity or NaN, so a value that isn't finite is written as null, just like an unset
// one.
Json number_or_null(const std::optional<float>& v) {
    if (!v || !std::isfinite(*v)) return Json(nullptr);
    return util::json::f32(*v);
}

}  // namespace

// A missing required field or one of the wrong type fails the whole record, and read_installed
// then skips that model. A new field should therefore be optional or have a default, or the
// records already on disk stop loading.
Result<ModelMetadata> ModelMetadata::from_json(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct ModelMetadata"));
    ModelMetadata m;
    m.id = TRY(r.required<std::string>("id"));
    m.display_name = TRY(r.required<std::string>("display_name"));
    m.role = TRY(parse_role(TRY(r.required<std::string>("role"))));
    m.quant = TRY(r.required<std::string>("quant"));
    m.size_bytes = TRY(r.required<uint64_t>("size_bytes"));
    m.context_length = TRY(r.required<uint32_t>("context_length"));
    m.param_billions = TRY(optional_f32(r, "param_billions"));
    m.active_param_billions = TRY(optional_f32(r, "active_param_billions"));
    m.kv_bytes_per_token = TRY(r.optional<uint64_t>("kv_bytes_per_token"));
    // The two defaults differ: a record that says nothing about either counts as supporting tools
    // but not thinking.
    m.supports_tools = TRY(r.or_default<bool>("supports_tools", true));
    m.supports_thinking = TRY(r.or_default<bool>("supports_thinking", false));
    m.pooling = TRY(r.optional<std::string>("pooling"));
    m.dimensions = TRY(r.optional<uint32_t>("dimensions"));
    m.query_prefix = TRY(r.optional<std::string>("query_prefix"));
    m.document_prefix = TRY(r.optional<std::string>("document_prefix"));
    m.sha256 = TRY(r.required<std::string>("sha256"));
    m.source_url = TRY(r.required<std::string>("source_url"));
    m.license = TRY(r.required<std::string>("license"));
    m.downloaded_at = TRY(r.required<std::string>("downloaded_at"));
    return m;
}

// Must stay in step with from_json, which reads the same keys. A key that from_json doesn't read
// is lost when the backfill rewrites a record.
Json to_json(const ModelMetadata& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["display_name"] = m.display_name;
    j["role"] = wire_name(m.role);
    j["quant"] = m.quant;
    j["size_bytes"] = m.size_bytes;
    j["context_length"] = m.context_length;
    j["param_billions"] = number_or_null(m.param_billions);
    // Unset optional values from here on are left out, whereas param_billions is written even when
    // it is null. from_json accepts both forms.
    if (m.active_param_billions)
        j["active_param_billions"] = number_or_null(m.active_param_billions);
    if (m.kv_bytes_per_token) j["kv_bytes_per_token"] = *m.kv_bytes_per_token;
    j["supports_tools"] = m.supports_tools;
    j["supports_thinking"] = m.supports_thinking;
    if (m.pooling) j["pooling"] = *m.pooling;
    if (m.dimensions) j["dimensions"] = *m.dimensions;
    if (m.query_prefix) j["query_prefix"] = *m.query_prefix;
    if (m.document_prefix) j["document_prefix"] = *m.document_prefix;
    j["sha256"] = m.sha256;
    j["source_url"] = m.source_url;
    j["license"] = m.license;
    j["downloaded_at"] = m.downloaded_at;
    return j;
}

std::string to_pretty_text(const ModelMetadata& m) {
    // Texts in a record come from the hub and may hold any bytes; never throw on them.
    return to_json(m).dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<ModelMetadata> parse_metadata(std::string_view text) {
    return ModelMetadata::from_json(TRY(util::json::parse_strict(text)));
}

namespace {

// Puts the path into both errors, since the scan logs only the error text and the file couldn't be
// told from it otherwise.
Result<ModelMetadata> read_record(const fs::path& path) {
    auto text = util::read_regular_file(path, util::kMaxAppFileBytes);
    if (!text) return fail("reading " + path.string(), text.error());
    auto record = parse_metadata(*text);
    if (!record) return fail("parsing " + path.string(), record.error());
    return record;
}

bool is_regular(const fs::path& p) {
    // With an error code the test doesn't throw on a file system error; a path that can't be
    // examined counts as not regular.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The entries of a folder in the order the file system gives; empty when it cannot be listed.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error partway ends the loop and keeps the entries found so far. The list is complete
    // before a caller works on it, so files created or replaced later don't disturb the iteration.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    return out;
}

}  // namespace

std::vector<InstalledModel> read_installed(const fs::path& models) {
    std::vector<InstalledModel> out;
    for (const auto& model_folder : list_folder(models)) {
        std::error_code ec;
        // Files lying directly in the models folder are passed over, and so is a folder that can't
        // be examined.
        if (!model_folder.is_directory(ec) || ec) continue;
        for (const auto& file : list_folder(model_folder.path())) {
            const fs::path& path = file.path();
            // The comparison is exact, so "model.JSON" isn't taken for a record.
            if (path.extension() != ".json") continue;
            auto record = read_record(path);
            if (!record) {
                log::warn("[engine] skipping bad model metadata: {}",
                          record.error().full_message());
                continue;
            }
            fs::path gguf = path;
            // Only the last extension changes: "v1.5-Q4.json" looks for "v1.5-Q4.gguf" in the same
            // folder. A record without its model file isn't reported as installed.
            gguf.replace_extension("gguf");
            if (!is_regular(gguf)) {
                log::warn("[engine] metadata {} has no matching GGUF — skipping", path.string());
                continue;
            }
            out.push_back({std::move(*record), std::move(gguf)});
        }
    }
    return out;
}

// An exact quant wins wherever it stands in the scan; otherwise the first record with the id is
// returned. With Q4 and Q8 installed, asking for Q5 gives whichever the file system lists first,
// so a caller that needs an exact quant must check the result.
std::optional<InstalledModel> find_installed(const fs::path& models, std::string_view id,
                                             std::optional<std::string_view> quant) {
    std::optional<InstalledModel> first;
    for (auto& m : read_installed(models)) {
        if (m.metadata.id != id) continue;
        if (!quant || m.metadata.quant == *quant) return std::move(m);
        if (!first) first = std::move(m);
    }
    return first;
}

Status write_metadata(const fs::path& path, const ModelMetadata& m) {
    // The temporary file has to be in the target's own folder, because rename doesn't work across
    // file systems. A bare file name has no parent path, so "." stands in for it.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail("creating model dir " + folder.string(), Error(ec.message()));
    }
    const std::string text = to_pretty_text(m);
    // A fresh name per writer: two writers of one record never share a temporary file.
    fs::path tmp;
    const int fd = filesystem::create_temp_file(folder, tmp);
    // A failure comes back as a negated errno value, so the sign is turned again for the message.
    if (fd < 0) {
        return fail("writing metadata " + tmp.string(), Error(filesystem::system_error_text(-fd)));
    }
    // Nothing has touched the old record yet; only the temporary file has to be removed.
    if (const int err = filesystem::write_all_and_close(fd, text); err != 0) {
        ::unlink(tmp.c_str());
        return fail("writing metadata " + tmp.string(), Error(filesystem::system_error_text(err)));
    }
    // The record itself is replaced, a link in its place included, never what a link names.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno and hide why the rename failed.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail("finalizing metadata " + path.string(),
                    Error(filesystem::system_error_text(err)));
    }
    return ok();
}

// Returns how many records were rewritten. Records that already have the figure are skipped, so
// running it again only retries those that still lack it. One failure is logged and doesn't stop
// the others.
std::size_t backfill_kv_bytes(const fs::path& models) {
    std::size_t count = 0;
    for (auto& m : read_installed(models)) {
        ModelMetadata& record = m.metadata;
        if (record.role != ModelRole::Chat || record.kv_bytes_per_token) continue;
        auto header = gguf_meta::read_local_metadata(m.gguf_path);
        if (!header) {
            log::warn("[engine] kv backfill: cannot read the header of '{}' {}: {}", record.id,
                      record.quant, header.error().full_message());
            continue;
        }
        const auto kv = header->kv_bytes_per_token();
        if (!kv) {
            log::info(
                "[engine] kv backfill: '{}' {} has no usable attention shape in its header; "
                "keeping the heuristic",
                record.id, record.quant);
            continue;
        }
        record.kv_bytes_per_token = *kv;
        // The reverse of the pairing in read_installed: the record's path is the model's path with
        // the extension changed back.
        fs::path json = m.gguf_path;
        json.replace_extension("json");
        if (auto written = write_metadata(json, record); !written) {
            log::warn("[engine] kv backfill: cannot rewrite {}: {}", json.string(),
                      written.error().full_message());
            // The figure was set only in this copy, so after a failed write the record on disk
            // still lacks it and the next run tries again.
            continue;
        }
        log::info("[engine] kv backfill: '{}' {} = {} B/token", record.id, record.quant, *kv);
        ++count;
    }
    return count;
}

}  // namespace tavvel_lib::engine::installed
