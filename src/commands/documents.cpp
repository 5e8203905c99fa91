/*
 * Turns document requests into calls on the document index and the parser. A handler reads its
 * arguments first, then takes the services it needs, and TRY ends it at the first failure, so a
 * malformed argument stops it before the index is called. Fetching, updating and parsing a file
 * share the predicate from `readable_paths`, which decides whether a path may be read. Commands
 * with nothing to report answer null.
 */
#include "commands/documents.hpp"

#include "commands/args.hpp"
#include "commands/file_first.hpp"
#include "database/database.hpp"
#include "filesystem/config.hpp"
#include "filesystem/write_guard.hpp"
#include "services/index/document_parser.hpp"
#include "services/workspace/document_index.hpp"
#include "services/workspace/trash.hpp"

namespace tavvel_lib::commands {

namespace {

namespace docs = services::document_index;
namespace ff = file_first;
using database::Database;
using filesystem::TavvelConfig;
using filesystem::write_guard::WriteGuard;

// The program's private files are never handed out as a document's text.
docs::ReadablePath readable_paths(const shell::Invocation& inv,
                                  std::shared_ptr<TavvelConfig> config) {
    // Worked out once here, because the predicate is called later and holds no reference to the
    // invocation.
    std::filesystem::path user_config = ff::private_user_config(inv);
    // Both captures are owned by the lambda: it shares ownership of the config, so it stays valid
    // after the command that built it returns.
    return [config = std::move(config), user_config](const std::filesystem::path& path) {
        // Dereferences the config on each call, so callers must pass a non-null one. The result is
        // inverted: a refused path gives false.
        return !ff::is_refused_for_reading(path, ff::ReadScope{*config, user_config});
    };
}

Result<Json> get_document_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "id"));
    auto db = svc.db.get();
    auto config = svc.config.maybe();
    // With no config there is nothing for `readable_paths` to dereference, so a
    // default-constructed predicate takes its place and the document can still be fetched.
    const docs::ReadablePath readable = config ? readable_paths(inv, config) : docs::ReadablePath{};
    return Json(TRY(docs::get_document(*db, id, readable)));
}

Result<Json> list_documents_command(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    return Json(TRY(docs::list_documents(*db)));
}

Result<Json> create_document_command(const Services& svc, shell::Invocation& inv) {
    auto input = TRY(arg<docs::CreateDocument>(inv, "input"));
    // The path sits inside the parsed struct, out of reach of `path_arg`, so it is checked by hand
    // and reported under the argument name `input`.
    TRY(check_path_text(inv, "input", input.root_path));
    auto db = svc.db.get();
    auto config = svc.config.get();
    return Json(TRY(docs::create_document(*db, *config, input)));
}

Result<Json> update_document_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "id"));
    auto input = TRY(arg<docs::UpdateDocument>(inv, "input"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // Kept as a Result instead of going straight through TRY, because the kind of the error has to
    // be looked at first.
    auto updated =
        docs::update_document(*db, *config, *guard, id, input, readable_paths(inv, config));
    // Keeps the error kind but swaps the text for the shared changed-on-disk message. Other errors
    // leave unchanged through the TRY below.
    if (!updated && updated.error().is(ErrorKind::ChangedOnDisk)) {
        return fail(ErrorKind::ChangedOnDisk, std::string(ff::kChangedOnDiskMessage));
    }
    return Json(TRY(std::move(updated)));
}

Result<Json> delete_document_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "id"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();
    // How the file is disposed of is handed in as a function, here the move to the system trash.
    TRY(docs::delete_document(*db, *config, *guard, id,
                              services::workspace_files::move_to_system_trash));
    return Json(nullptr);
}

// Takes neither the write guard nor a trash function, unlike `delete_document_command`.
Result<Json> discard_ephemeral_document_command(const Services& svc, shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "documentId"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    TRY(docs::discard_ephemeral_document(*db, *config, id));
    return Json(nullptr);
}

Result<Json> parse_document_file_command(const Services& svc, shell::Invocation& inv) {
    auto path = TRY(path_arg(inv, "filePath"));
    if (const auto& config = svc.config.maybe()) {
        // The path comes straight from the caller and not from the index, so it is tested before
        // the parser opens it. Without a config this test is skipped.
        if (!readable_paths(inv, config)(path)) return fail(std::string(ff::kAppPrivateMessage));
    }
    return Json(TRY(services::document_parser::parse_file(path)));
}

Result<Json> parse_document_content_command(shell::Invocation& inv) {
    auto content = TRY(arg<std::string>(inv, "content"));
    // No TRY here: `parse_content` gives a value and not a Result, so a missing or mistyped
    // argument is the one failure this handler reports itself.
    return Json(services::document_parser::parse_content(content));
}

}  // namespace

void register_document_commands(CommandTable& table) {
    const auto async = CommandMode::Async;
    const auto ws = Subsystem::Workspace;
    table.add("get_document", ws, async, get_document_command);
    table.add("list_documents", ws, async, list_documents_command);
    table.add("create_document", ws, async, create_document_command);
    table.add("update_document", ws, async, update_document_command);
    table.add("delete_document", ws, async, delete_document_command);
    table.add("discard_ephemeral_document", ws, async, discard_ephemeral_document_command);
    table.add("parse_document_file", ws, async, parse_document_file_command);
    table.add("parse_document_content", ws, async, parse_document_content_command);
}

}  // namespace tavvel_lib::commands
