/*
 * Reads and updates the details of a Markdown file, and fills its memory block from a model's
 * classification. The bootstrap goes in a fixed order: write permission, a first reading, the
 * prompt, the model's answer within a time limit, then a second reading into which the answer is
 * merged and written. The first reading feeds only the prompt; what is written derives from the
 * second. The helpers at the end check the encoding, drop a byte-order mark and word the failures.
 */
#include "commands/document_details.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "commands/inline_insert.hpp"
#include "commands/llm.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/file_io.hpp"
#include "filesystem/frontmatter.hpp"
#include "filesystem/frontmatter_edit.hpp"
#include "filesystem/frontmatter_update.hpp"
#include "filesystem/write_guard.hpp"
#include "prompts/registry.hpp"
#include "providers/records.hpp"
#include "runtime/runtime.hpp"
#include "services/documents/document_details.hpp"
#include "services/documents/memory_block.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands {

namespace {

namespace details = services::document_details;
namespace fm = filesystem::frontmatter;
namespace mb = services::memory_block;
using document_details::BootstrapMemoryHooks;
using providers::ProviderType;

constexpr uint32_t kClassificationTokens = 300;
constexpr float kClassificationTemperature = 0.1f;

Result<Json> get_document_details_command(shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    return details::to_json(TRY(details::get_document_details(path)));
}

Result<Json> update_document_details_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "path"));
    auto updates = TRY(arg<details::DocumentDetailsUpdate>(inv, "updates"));
    auto guard = svc.write_guard.get();
    auto config = svc.config.get();
    return Json(TRY(details::update_document_details(path, updates, *guard, *config)));
}

Result<Json> bootstrap_document_memory(const Services& svc, shell::Invocation& inv) {
    const std::string path_text = TRY(path_arg(inv, "path"));
    const ProviderType provider = TRY(llm::provider_arg(inv));
    auto token = TRY(opt_arg<std::string>(inv, "authToken"));
    auto prompts = svc.prompts.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    auto db = svc.db.get();
    const auto hooks = inv.app().try_state<BootstrapMemoryHooks>();
    const std::filesystem::path path(path_text);

    // Checked before the file is read and the model is called, so a path that may not be written
    // costs no model request.
    TRY(guard->check_writes({path}, *config));
    auto first = document_details::read_document(path);
    if (!first) return fail(first.error().prefixed("Failed to read file: "));
    auto parsed = fm::parse_frontmatter(*first);
    // Without parsed frontmatter the whole text counts as the body. The view points into `parsed`
    // or `first`, so both must stay alive and unchanged while it is used.
    const std::string_view body = parsed ? std::string_view(parsed->second) : *first;
    const std::string excerpt =
        inline_insert::clamp_context(body, document_details::kExcerptChars, /*keep_end=*/false);
    // The test is on the excerpt, not the body: a document with nothing but white space in its
    // first 3000 characters counts as empty even if text follows.
    if (text::trim_space(excerpt).empty()) return fail("Document is empty");

    const Json data = {{"content", excerpt}};
    auto system = prompts->render(prompts::PromptId::BootstrapMemory, data);
    if (!system) return fail(system.error().prefixed("Failed to render system prompt: "));
    auto user = prompts->render_user(prompts::PromptId::BootstrapMemory, data);
    if (!user) return fail(user.error().prefixed("Failed to render user prompt: "));
    // The render can succeed and still hold no user text, so there are two checks: one for an
    // error, one for a missing template.
    if (!*user) return fail("bootstrap-memory prompt has no user template");

    // The provider's callback holds its own share of the flag, so the flag lives as long as the
    // provider does, even if that is longer than this handler.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<providers::LLMProvider> model = TRY(llm::create_provider(
        provider, std::move(token), db.get(), svc, [stop] { return stop->load(); }));

    providers::CompletionRequest request;
    request.messages.push_back(providers::ChatMessage{"user", std::move(**user), {}});
    // Other providers keep the request's default mode.
    if (provider == ProviderType::Cloud) request.base.model_mode = "fast";
    request.base.system = std::move(*system);
    request.base.max_tokens = kClassificationTokens;
    request.base.temperature = kClassificationTemperature;
    request.base.workload_kind = providers::WorkloadKind::BatchTransform;
    const auto limit = hooks ? hooks->timeout : document_details::kClassificationLimit;
    auto response = llm::complete_within(inv.app().runtime(), std::move(model), stop,
                                         std::move(request), limit, "Classification timed out");
    if (!response) {
        // Once the flag is set the message is passed on as it is, so a timeout reads
        // "Classification timed out" without "Classification failed: " before it.
        if (stop->load()) return fail(response.error());
        return fail(response.error().prefixed("Classification failed: "));
    }
    auto answer = mb::parse_classification_json(response->content);
    if (!answer) return fail(answer.error().prefixed("Invalid classification response: "));

    // The edits made while the model worked are the text the classification merges into: the
    // file is read again under its folder's lock and written while it is still that file.
    details::DocumentMemoryDetails result;
    auto done = fm::update_frontmatter(
        path, {*guard, *config},
        [&](const fm::ReadDocument& read) -> Result<std::optional<std::string>> {
            // A view into `read.text`, used for parsing only; the edit further down gets
            // `read.text` itself, with any byte-order mark still in place.
            const std::string_view text = TRY(document_details::reread_text(read.text));
            auto document = TRY(details::parse_or_start(text, path));
            auto applied = mb::apply_classification_json(
                *answer, document.memory.value_or(mb::DocumentMemoryBlock{}), /*fill_only=*/false);
            // The block as read, its memory in the form the merged one is written in.
            fm::DocumentFrontmatter before = document.frontmatter;
            if (before.tavvel && document.memory) before.tavvel = mb::to_yaml(*document.memory);
            auto& record = document.frontmatter;
            // A summary already in the file stays; the model's fills only a gap.
            if (!record.summary && applied.summary) record.summary = std::move(applied.summary);
            const mb::DocumentMemoryBlock& block = applied.block;
            // Filled by position, so the order must follow the fields of DocumentMemoryDetails. It
            // is set before the write, but reaches the caller only if the update succeeds.
            result = {block.document_type, block.language, block.tone, block.constraints,
                      block.focus};
            // An empty block removes the entry from the frontmatter instead of writing one with no
            // content.
            if (block.nothing_to_store()) {
                record.tavvel.reset();
            } else {
                record.tavvel = mb::to_yaml(block);
            }
            // Set on every run that gets this far, even when the merge leaves the memory as it
            // was.
            record.modified = std::chrono::system_clock::now();
            auto written = fm::edit_frontmatter_record(read.text, before, record);
            if (!written) return fail(written.error());
            if (hooks && hooks->before_write) hooks->before_write(path);
            return std::optional<std::string>(std::move(*written));
        });
    if (!done) return fail(document_details::reread_failure(done.error()));
    log::info("[DocumentDetails] Memory bootstrap complete for: {}", path_text);
    return details::to_json(result);
}

}  // namespace

void register_document_details_commands(CommandTable& table) {
    // Only the bootstrap is asynchronous: it waits for a model, by default up to 15 seconds.
    table.add("get_document_details", Subsystem::Workspace, CommandMode::Sync,
              get_document_details_command);
    table.add("update_document_details", Subsystem::Workspace, CommandMode::Sync,
              update_document_details_command);
    table.add("bootstrap_document_memory", Subsystem::Workspace, CommandMode::Async,
              bootstrap_document_memory);
}

}  // namespace tavvel_lib::commands

namespace tavvel_lib::commands::document_details {

Result<std::string> read_document(const std::filesystem::path& path, bool* mark) {
    auto text = filesystem::read_whole_file(path, filesystem::kMaxDocumentBytes);
    if (!text) return fail(text.error());
    return document_text(std::move(*text), mark);
}

// `mark` is written only once the bytes have passed the UTF-8 check; on an error it keeps its old
// value. The four bytes EF BB BF 41 come back as "A" with `mark` true.
Result<std::string> document_text(std::string bytes, bool* mark) {
    if (!util::valid_utf8(bytes)) return fail(std::string("The file is not valid UTF-8 text."));
    const bool marked = std::string_view(bytes).starts_with(kByteOrderMark);
    if (mark) *mark = marked;
    if (marked) bytes.erase(0, kByteOrderMark.size());
    return bytes;
}

// The result points into the caller's text, which must outlive it. The error carries its own
// "Failed to re-read file: " because reread_failure adds no prefix to a failed change.
Result<std::string_view> reread_text(std::string_view text) {
    if (!util::valid_utf8(text)) {
        return fail(std::string("Failed to re-read file: The file is not valid UTF-8 text."));
    }
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

std::string reread_failure(const fm::UpdateFailure& failure) {
    const auto& [step, error] = failure;
    switch (step) {
        case fm::UpdateStep::Resolve:
        case fm::UpdateStep::Change:
            break;
        case fm::UpdateStep::Read:
        case fm::UpdateStep::TooLarge:
            return "Failed to re-read file: " + error.message();
        case fm::UpdateStep::Lock:
        case fm::UpdateStep::Write:
            // This message is left as it is; other lock and write errors get the prefix. A `break`
            // here leads to the plain message after the switch.
            if (error.is(ErrorKind::ChangedOnDisk)) break;
            return "Failed to write: " + error.message();
    }
    return error.message();
}

}  // namespace tavvel_lib::commands::document_details
