/*
 * Gathers what one chat turn needs and runs it. start_turn registers the turn for cancellation,
 * gather_turn fills a DocumentChatRequest from the database, the files and the page's input, and
 * execute_document_chat takes it from there. A failed history read, an unknown document or a
 * provider that cannot be built ends the turn early, while a missing memory block or workspace
 * root only leaves its field empty. The TurnStart is moved from piece by piece, so the order of
 * the steps matters.
 */
#include "services/chat/start_turn.hpp"

#include <filesystem>
#include <utility>

#include "cancellation/cancel_registry.hpp"
#include "database/database.hpp"
#include "database/document_rows.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "services/chat/turn_inputs.hpp"
#include "services/chat_history/message_store.hpp"

namespace tavvel_lib::services::chat {

namespace {

namespace fs = std::filesystem;
using providers::ProviderType;

// A missing or unreadable configuration gives no root rather than an error, so the turn goes on
// without one.
std::optional<fs::path> workspace_root_of(const filesystem::TavvelConfig* config,
                                          const std::string& file_path) {
    if (!config) return std::nullopt;
    auto user = config->load_user_config();
    if (!user) return std::nullopt;
    std::vector<fs::path> roots;
    for (const auto& root : user->workspaces.roots) roots.emplace_back(root.path);
    return filesystem::paths::owning_root(file_path, roots);
}

Result<std::vector<providers::ChatMessage>> conversation_before(const database::Database& db,
                                                                const TurnStart& start) {
    auto history = TRY(chat_history::load_chat_history(db, start.document_id));
    // The current message may already be stored as the last entry; left in, it would reach the
    // model both as history and as the new message. With a history of A, B, "go on" and the
    // message "go on", A and B remain. Only the last entry is looked at, so the same words earlier
    // in the conversation stay.
    if (!history.empty() && history.back().role == "user" &&
        history.back().content == start.message)
        history.pop_back();
    return history;
}

// The document as its index row knows it, else under the title the page sent; with the row's
// path, if any.
Result<std::pair<types::DocumentContext, std::optional<std::string>>> document_of(
    const database::Database& db, const TurnStart& start) {
    types::DocumentContext document;
    std::optional<std::string> index_path;
    // A failed read counts as no row.
    auto row = database::document_rows::chat_entry_of(db, start.document_id);
    if (row && *row) {
        auto& entry = **row;
        document.id = std::move(entry.id);
        document.title = std::move(entry.title);
        document.summary =
            entry.summary.empty() ? std::string(kNoSummary) : std::move(entry.summary);
        index_path = std::move(entry.path);
    } else if (start.document_title) {
        // Without a row there is no index path either, so only a path sent by the page can lead to
        // a file.
        document.id = start.document_id;
        document.title = *start.document_title;
        document.summary = std::string(kNoSummary);
    } else {
        return fail(std::string(kDocumentNotFound));
    }
    return std::pair{std::move(document), std::move(index_path)};
}

Result<std::unique_ptr<providers::LLMProvider>> provider_of(const TurnServices& services,
                                                            TurnStart& start) {
    // The token is moved out in whichever branch runs, which is why start is not const here; it
    // must not be read again afterwards.
    if (services.build_provider)
        return services.build_provider(start.provider, std::move(start.auth_token));
    return providers::create_provider(start.provider, std::move(start.auth_token),
                                      services.database.get(), services.provider_sources);
}

}  // namespace

// Needs a non-null services.database. The shared cancel flag is only stored in the request, not
// checked while gathering.
Result<DocumentChatRequest> gather_turn(const TurnServices& services, TurnStart start,
                                        std::shared_ptr<const std::atomic<bool>> cancel) {
    const auto& db = *services.database;
    const bool cloud = start.provider == ProviderType::Cloud;
    const fs::path& app_data = services.app.folders().app_data;

    auto history = TRY(conversation_before(db, start));
    auto attachments = turn_inputs::message_attachments(app_data, start.attachments, cloud);
    // Runs on the history already stripped of the repeated message, and only for the cloud
    // provider.
    if (cloud) turn_inputs::load_history_images(app_data, attachments, history);

    auto [document, index_path] = TRY(document_of(db, start));
    // The page's path wins over the one in the index row, and both the memory block and the
    // workspace root follow this choice.
    std::optional<std::string> file_path = start.file_path ? start.file_path : index_path;

    std::optional<memory_block::DocumentMemoryBlock> memory;
    if (file_path) {
        // Called just before the read, so a caller can act on the file at exactly that point.
        if (services.before_memory_head) services.before_memory_head(*file_path);
        memory = turn_inputs::read_memory_block_head(*file_path);
    }
    // Content the page did not send becomes an empty string; the file is not read in its place.
    document.content = start.document_content ? std::move(*start.document_content) : std::string();

    auto provider = TRY(provider_of(services, start));
    std::optional<fs::path> root;
    // Must come before file_path is moved into the request below.
    if (file_path) root = workspace_root_of(services.config.get(), *file_path);

    DocumentChatRequest request{services.app};
    request.provider = std::shared_ptr<providers::LLMProvider>(std::move(provider));
    request.provider_type = start.provider;
    request.document = std::move(document);
    // Moved only now, because conversation_before compares the stored history with it.
    request.message = std::move(start.message);
    request.history = std::move(history);
    request.attachments = std::move(attachments);
    request.database = services.database;
    request.model = std::move(start.model);
    request.tavvels = services.tavvels;
    request.user_context = std::move(start.user_context);
    request.prompts = services.prompts;
    request.memory_block = std::move(memory);
    request.file_path = std::move(file_path);
    request.owning_root = std::move(root);
    request.cancel = std::move(cancel);
    // Passed on as received; nothing in this function redeems it or decides about the search.
    request.workspace_search_consent = std::move(start.workspace_search_consent);
    return request;
}

Result<types::ChatWithToolsResponse> start_turn(const TurnServices& services, TurnStart start) {
    // Released on every way out.
    auto registration = services.cancels->begin(start.document_id);
    // Moves start away, so the registration above has to read the document id first. Registering
    // before gathering also means the flag already exists while the database and files are read.
    auto request = TRY(gather_turn(services, std::move(start), registration.flag()));
    auto reply = execute_document_chat(std::move(request));
    registration.release();
    return reply;
}

}  // namespace tavvel_lib::services::chat
