/*
 * Downloads GGUF models, records them and cancels downloads. `download_model` takes the file and
 * its description from the curated catalogue, while `download_hf_model` accepts a Hugging Face
 * repository and learns the kind of model from the file's header first. Both give `install_gguf` a
 * request and a callback that makes the model's record, then register an embedding model for
 * search. A cancel names its download by model id and quant, so both must equal the values the
 * download was started with.
 */
#include "commands/model_downloads.hpp"

#include <algorithm>
#include <cmath>

#include "commands/args.hpp"
#include "engine/compat.hpp"
#include "engine/downloader.hpp"
#include "engine/gguf_meta.hpp"
#include "engine/hub_names.hpp"
#include "engine/hub_repo.hpp"
#include "engine/installed.hpp"
#include "engine/launch_config.hpp"
#include "engine/model_registry.hpp"
#include "engine/remote_gguf.hpp"
#include "secrets/secret_manager.hpp"
#include "services/index/embedding_models.hpp"
#include "shell/app.hpp"

namespace tavvel_lib::commands {
namespace {

namespace dl = engine::downloader;
namespace hf = engine::hf_search;
namespace gm = engine::gguf_meta;
namespace registry = engine::model_registry;
using engine::installed::ModelMetadata;
using engine::installed::ModelRole;

// Stands when the header gives no context length or gives zero.
constexpr uint32_t kDefaultContext = 8192;

hf::HubSettings hub_settings(const shell::Invocation& inv) {
    const auto managed = inv.app().try_state<hf::HubSettings>();
    return managed ? *managed : hf::HubSettings{};
}

// What the header says about the model, before any of the file is stored.
struct HubModel {
    ModelRole role = ModelRole::Chat;
    // Filled only for the embedding role; `hub_record` takes its presence as the sign to copy the
    // pooling, dimensions and prefixes.
    std::optional<gm::EmbeddingParams> embedding;
    std::string display_name;
    uint32_t context_length = kDefaultContext;
};

// Sorts the model by its header and refuses everything but a chat model or a usable embedding
// model. The caller runs this before the install, so a refused model costs only the reading of its
// header.
Result<HubModel> classify_header(const gm::GgufMetadata& meta, const std::string& repo) {
    const gm::ModelClass kind = gm::classify(meta, repo);
    HubModel out;
    switch (kind.kind) {
        case gm::ModelClass::Kind::Chat:
            out.role = ModelRole::Chat;
            break;
        case gm::ModelClass::Kind::Embedding:
            out.role = ModelRole::Embedding;
            out.embedding = kind.embedding;
            break;
        case gm::ModelClass::Kind::EmbeddingUnusable:
            return fail("can't install this as an embedding model: " + kind.reason);
        case gm::ModelClass::Kind::Unknown:
            return fail(
                "couldn't tell from its GGUF header whether this is a chat or embedding model — "
                "Tavvel supports only those two kinds");
    }
    out.display_name = dl::hf_display_name(meta.name, repo);
    // The minimum is taken in 64 bits before the cast. Cast first, a header figure of 4294967296
    // would wrap to 0 instead of being held to the ceiling.
    if (meta.context_length && *meta.context_length >= 1) {
        // A header's figure past what the engine ever starts a server with is no figure to keep.
        out.context_length = static_cast<uint32_t>(
            std::min<uint64_t>(*meta.context_length, engine::tuning::kContextCeiling));
    }
    return out;
}

ModelMetadata hub_record(const HubModel& model, const std::string& id, const std::string& quant,
                         const std::string& license, uint64_t size) {
    ModelMetadata m;
    m.id = id;
    m.display_name = model.display_name;
    m.role = model.role;
    m.quant = quant;
    m.context_length = model.context_length;
    const double bits = engine::compat::bits_per_weight(quant);
    // Estimates the parameter count from the file size, as bytes times 8 over the bits per weight.
    // A file of 4,000,000,000 bytes at 4 bits per weight gives 8.0 billion. When the bits are not
    // above zero the division is skipped and the estimate is 0.
    const double billions = bits > 0 ? double(size) * 8.0 / bits / 1e9 : 0.0;
    // The floor of 0.1 keeps the count above zero for tiny files and for a quant without a known
    // width: an estimate of 0.05 or 0 is stored as 0.1.
    m.param_billions = static_cast<float>(std::max(billions, 0.1));
    // Neither flag comes from the header: tool support follows from the chat role alone, and
    // thinking is recorded as off.
    m.supports_tools = model.role == ModelRole::Chat;
    m.supports_thinking = false;
    if (model.embedding) {
        m.pooling = model.embedding->pooling;
        m.dimensions = model.embedding->dimensions;
        m.query_prefix = model.embedding->query_prefix;
        m.document_prefix = model.embedding->document_prefix;
    }
    m.license = license;
    return m;
}

Status register_embedding(const Services& svc, const shell::Invocation& inv,
                          const ModelMetadata& m) {
    // Chat models need no registration, and an embedding model without dimensions is passed over
    // because the registration requires the number.
    if (m.role != ModelRole::Embedding || !m.dimensions) return ok();
    auto done = services::embedding_models::register_installed(*svc.db.get(), m.id, *m.dimensions);
    // The model is already installed at this point and nothing here removes it, so the message
    // says that the download itself succeeded.
    if (!done) {
        return fail(done.error().prefixed(
            "downloaded, but failed to register the embedding model for search: "));
    }
    return ok();
}

Result<Json> download_hf_model(const Services& svc, shell::Invocation& inv) {
    const auto repo = TRY(arg<std::string>(inv, "repo"));
    const auto revision = TRY(opt_arg<std::string>(inv, "revision")).value_or("main");
    const auto file = TRY(path_arg(inv, "file"));
    const auto license = TRY(opt_arg<std::string>(inv, "license")).value_or("");
    // The secret manager may be absent, in which case `hf_token` is given a null pointer.
    const auto& manager = svc.secrets.maybe();
    const auto token = TRY(hf::hf_token(manager.get()));
    const auto models = TRY(engine::models_dir(inv.app()));
    // All three values come from the caller, so they are checked before they go into a request, a
    // model id or a claim.
    if (!hf::is_valid_repo(repo) || !hf::is_valid_revision(revision) ||
        !hf::is_valid_gguf_file(file)) {
        return fail("invalid Hugging Face repo / revision / file: " + repo + " @ " + revision +
                    " / " + file);
    }
    // A single part of a split model is refused before anything is claimed or fetched.
    if (hf::detect_split(file)) {
        return fail(
            "multi-part (split) GGUF models are not supported yet — pick a single-file quant");
    }
    const hf::HubSettings hub = hub_settings(inv);
    const std::string id = hf::hub_model_id(repo);
    const std::string quant = dl::quant_from_filename(file);
    // Claimed before the header is read: a cancel asked meanwhile is kept for the download.
    const dl::DownloadClaim claim = TRY(dl::DownloadClaim::take(inv.app(), id, quant));
    auto meta = gm::fetch_metadata(hub, repo, revision, file, token);
    if (!meta) return fail(meta.error());
    const HubModel model = TRY(classify_header(*meta, repo));

    const dl::DownloadRequest request{id, quant, repo, revision, file, token};
    // The callback is given the file's size, from which `hub_record` estimates the parameter
    // count. It captures locals by reference, so it must not be kept beyond this call.
    auto installed = dl::install_gguf(
        claim, inv.app(), models, request,
        [&](uint64_t size) { return hub_record(model, id, quant, license, size); }, hub);
    if (!installed) return fail(installed.error());
    TRY(register_embedding(svc, inv, installed->metadata));
    return engine::installed::to_json(installed->metadata);
}

// The catalogue's descriptive fields; the pipeline adds what it measures and verifies.
ModelMetadata catalogue_record(const registry::CuratedModel& model,
                               const registry::CuratedQuant& quant) {
    ModelMetadata m;
    m.id = model.id;
    m.display_name = model.display_name;
    m.role = model.role;
    m.quant = quant.quant;
    m.context_length = model.context_length;
    m.param_billions = model.param_billions;
    m.active_param_billions = model.active_param_billions;
    m.supports_tools = model.supports_tools;
    m.supports_thinking = model.supports_thinking;
    m.pooling = model.pooling;
    m.dimensions = model.dimensions;
    m.query_prefix = model.query_prefix;
    m.document_prefix = model.document_prefix;
    m.license = model.license;
    return m;
}

Result<Json> download_model(const Services& svc, shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "modelId"));
    const auto quant = TRY(arg<std::string>(inv, "quant"));
    const registry::CuratedModel* model = registry::find_model(id);
    if (!model) return fail("unknown model '" + id + "'");
    // The quant has to match the catalogue's spelling exactly; an unlisted one is refused before
    // any download starts.
    const auto entry =
        std::find_if(model->quants.begin(), model->quants.end(),
                     [&](const registry::CuratedQuant& q) { return q.quant == quant; });
    if (entry == model->quants.end()) return fail("unknown quant '" + quant + "' for '" + id + "'");
    const auto models = TRY(engine::models_dir(inv.app()));
    // The catalogue's files are public: no token goes with them.
    const dl::DownloadRequest request{model->id,       entry->quant, model->repo,
                                      model->revision, entry->file,  std::nullopt};
    // The size is ignored here because the catalogue already states the parameter counts, which
    // `hub_record` has to estimate.
    auto installed = dl::install_gguf(
        inv.app(), models, request, [&](uint64_t) { return catalogue_record(*model, *entry); },
        hub_settings(inv));
    if (!installed) return fail(installed.error());
    TRY(register_embedding(svc, inv, installed->metadata));
    return engine::installed::to_json(installed->metadata);
}

// For a model from `download_hf_model` the id is the one `hub_model_id` made from the repository,
// and the quant is the one read from the file name. The reply is null whether or not such a
// download was running.
Result<Json> cancel_model_download(shell::Invocation& inv) {
    const auto id = TRY(arg<std::string>(inv, "modelId"));
    const auto quant = TRY(arg<std::string>(inv, "quant"));
    dl::request_cancel(inv.app(), id, quant);
    return Json(nullptr);
}

}  // namespace

void register_model_download_commands(CommandTable& table) {
    table.add("download_model", Subsystem::Engine, CommandMode::Async, download_model);
    table.add("download_hf_model", Subsystem::Engine, CommandMode::Async, download_hf_model);
    table.add("cancel_model_download", Subsystem::Engine, CommandMode::Async,
              cancel_model_download);
}

}  // namespace tavvel_lib::commands
