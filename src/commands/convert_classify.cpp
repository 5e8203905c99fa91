// classify_imported_document: the memory block of a saved import filled from the cloud model's
// reading of the document's beginning. Only what the front matter lacks is filled; the file is
// read again after the answer, and written only while it is still the file read then.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "commands/args.hpp"
#include "commands/convert.hpp"
#include "commands/document_details.hpp"
#include "commands/inline_insert.hpp"
#include "commands/llm.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "prompts/registry.hpp"
#include "providers/records.hpp"
#include "services/documents/document_details.hpp"
#include "services/documents/memory_block.hpp"
#include "services/import/import_flow.hpp"
#include "shell/app.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::convert {

namespace fs = std::filesystem;
namespace fm = filesystem::frontmatter;
namespace mb = services::memory_block;

namespace {

constexpr uint32_t kClassifyTokens = 300;
constexpr float kClassifyTemperature = 0.1f;
constexpr std::chrono::seconds kRequestBackstop{2};

// The saved import read through the one judged open, without its byte-order mark.
Result<std::string> read_import(const fs::path& path, const filesystem::read_gate::ReadScope& scope,
                                bool* mark = nullptr) {
    const auto file = TRY(filesystem::read_gate::open_judged(path, scope));
    auto bytes = TRY(util::read_regular_fd(file.fd.get(), file.st, util::kMaxDocumentBytes));
    return document_details::document_text(std::move(bytes), mark);
}

}  // namespace

Result<Json> classify_imported_document_command(const Services& svc, shell::Invocation& inv) {
    const std::string path_text = TRY(path_arg(inv, "path"));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    auto prompts = svc.prompts.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    const auto hooks = inv.app().try_state<ClassifyHooks>();
    const fs::path path(path_text);

    TRY(guard->check_writes({path}, *config));
    const auto scope = services::import::import_read_scope(*config, *guard);
    auto first = read_import(path, scope);
    if (!first) return fail(first.error().prefixed("Failed to read file: "));
    auto document = services::document_details::parse_document(*first);
    if (!document) return fail(document.error());
    if (document->memory && document->memory->tone) return Json(nullptr);
    const std::string excerpt(text::trim_space(
        inline_insert::clamp_context(document->body, kClassifyExcerptChars, /*keep_end=*/false)));
    if (excerpt.empty()) return Json(nullptr);

    const Json data = {{"content", excerpt}};
    auto system = prompts->render(prompts::PromptId::BootstrapMemory, data);
    if (!system) return fail(system.error().prefixed("Failed to render system prompt: "));
    auto user = prompts->render_user(prompts::PromptId::BootstrapMemory, data);
    if (!user) return fail(user.error().prefixed("Failed to render user prompt: "));
    if (!*user) return fail("bootstrap-memory prompt has no user template");

    // The wait ends first and raises the stop flag, which ends the request; the request's own
    // limit, a little later, is the backstop. Were the two equal, the request's time-out could
    // win the race and be reported as a failure instead of the time-out it is.
    const auto limit = hooks ? hooks->timeout : kClassifyTimeout;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<providers::LLMProvider> model = TRY(llm::create_provider(
        providers::ProviderType::Cloud, std::move(token), nullptr, svc,
        [stop] { return stop->load(); }, limit + kRequestBackstop));
    providers::CompletionRequest request;
    request.messages.push_back(providers::ChatMessage{"user", std::move(**user), {}});
    request.base.model_mode = "fast";
    request.base.system = std::move(*system);
    request.base.max_tokens = kClassifyTokens;
    request.base.temperature = kClassifyTemperature;
    auto response = llm::complete_within(inv.app().runtime(), std::move(model), stop,
                                         std::move(request), limit, "Classification timed out");
    if (!response) {
        if (stop->load()) return fail(response.error());
        return fail(response.error().prefixed("Classification failed: "));
    }
    auto answer = mb::parse_classification_json(response->content);
    if (!answer) {
        log::warn("[Import] Layer 2 classification response was not valid JSON: {}",
                  util::escape_controls(answer.error().message()));
        return Json(nullptr);
    }

    // The edits saved while the model worked are what the answer is merged into: the file is
    // read again under its folder's lock and written while it is still that file.
    bool skipped = false;
    auto done = fm::update_frontmatter(
        path, {*guard, *config},
        [&](const fm::ReadDocument& read) -> Result<std::optional<std::string>> {
            const std::string_view text = TRY(document_details::reread_text(read.text));
            auto current = services::document_details::parse_document(text);
            if (!current) {
                log::warn("[Import] Frontmatter no longer parses; classification skipped");
                skipped = true;
                return std::optional<std::string>();
            }
            auto& record = current->frontmatter;
            // The block as read, its memory in the form a filled one is written in.
            fm::DocumentFrontmatter before = record;
            const mb::DocumentMemoryBlock held =
                current->memory.value_or(mb::DocumentMemoryBlock{});
            if (before.tavvel && current->memory) before.tavvel = mb::to_yaml(held);
            auto applied = mb::apply_classification_json(*answer, held, /*fill_only=*/true);
            bool changed = false;
            if (!record.summary && applied.summary) {
                record.summary = std::move(applied.summary);
                changed = true;
            }
            if (!applied.block.nothing_to_store() && applied.block != held) {
                record.tavvel = mb::to_yaml(applied.block);
                changed = true;
            }
            if (!changed) return std::optional<std::string>();
            auto written = fm::edit_frontmatter_record(read.text, before, record);
            if (!written) return fail(written.error());
            if (hooks && hooks->before_write) hooks->before_write(path);
            return std::optional<std::string>(std::move(*written));
        });
    if (!done) {
        const auto& [step, error] = done.error();
        if (!error.is(ErrorKind::ChangedOnDisk) || step != fm::UpdateStep::Write) {
            return fail(document_details::reread_failure(done.error()));
        }
        log::warn("[Import] The document changed during classification; skipped");
        return Json(nullptr);
    }
    if (skipped) return Json(nullptr);
    log::info("[Import] Layer 2 classification complete for: {}", util::escape_controls(path_text));
    return Json(nullptr);
}

}  // namespace tavvel_lib::commands::convert
