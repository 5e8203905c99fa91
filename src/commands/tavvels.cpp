/*
 * Serves the tavvel library to the front end: listing, storing, checking, previewing and
 * rendering, with the registry from Services doing the main work. Two handlers do more than pass a
 * call on. An update that changes the id moves the settings references and logs the chain tags
 * that still name the old one; a render first refuses oversized input and fills in the document
 * language. parse_provider and enrich_context_language are also open to other callers.
 */
#include "commands/tavvels.hpp"

#include <string>
#include <vector>

#include "commands/args.hpp"
#include "database/database.hpp"
#include "database/document_rows.hpp"
#include "filesystem/config.hpp"
#include "filesystem/frontmatter.hpp"
#include "services/documents/memory_block.hpp"
#include "services/execution/batch_inputs.hpp"
#include "services/execution/sizing.hpp"
#include "tavvels/chain.hpp"
#include "tavvels/registry.hpp"
#include "tavvels/tag_scanner.hpp"
#include "text/case_fold.hpp"
#include "text/trim.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands {
namespace {

using filesystem::ConfigEdit;
using filesystem::TavvelConfig;
using filesystem::UserConfig;
using providers::ProviderType;
using tavvels::registry::TavvelRegistry;
using tavvels::types::ExecutionContext;
using tavvels::types::OutputType;
using tavvels::types::Tavvel;

constexpr std::string_view kPlaybookRefusal =
    "Playbook Check runs only through its own launch window, on the whole document.";

// Front matter stands at the start of a document: its head is all the language read needs.
constexpr std::size_t kLanguageHeadBytes = filesystem::frontmatter::kIdHeadBytes;

// Fails in two ways: the argument cannot be read as JSON, or the JSON is no valid tavvel. The
// second is reported against the argument's name but keeps the kind of the conversion error, so a
// caller can still branch on it.
Result<Tavvel> tavvel_arg(const shell::Invocation& inv) {
    const auto value = TRY(arg<Json>(inv, "tavvel"));
    auto tavvel = tavvels::types::tavvel_from_json(value);
    if (!tavvel)
        return fail(
            invalid_args(inv, "tavvel", tavvel.error().message()).with_kind(tavvel.error().kind()));
    return tavvel;
}

// Returns the context by value, as render_tavvel changes its copy and then moves it into the
// registry.
Result<ExecutionContext> context_arg(const shell::Invocation& inv) {
    const auto value = TRY(arg<Json>(inv, "context"));
    auto context = tavvels::types::execution_context_from_json(value);
    if (!context)
        return fail(invalid_args(inv, "context", context.error().message())
                        .with_kind(context.error().kind()));
    return context;
}

// The front end shows the outermost message only.
template <class T>
Result<T> outermost(Result<T> r) {
    if (!r) return fail(r.error());
    return r;
}

Json tavvel_json(const Tavvel& tavvel) { return tavvels::types::tavvel_to_json(tavvel); }

Result<Json> list_tavvels(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    Json out = Json::array();
    for (const auto& t : TRY(outermost(registry->list()))) out.push_back(tavvel_json(t));
    return out;
}

Result<Json> get_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    return tavvel_json(TRY(outermost(registry->get(id))));
}

Result<Json> create_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    auto tavvel = TRY(tavvel_arg(inv));
    // Answers with the tavvel the registry returns, not the one that was sent, so the caller
    // should go on with this one.
    return tavvel_json(TRY(outermost(registry->create(std::move(tavvel)))));
}

// Moves the placements and the shortcut of a renamed tavvel to its new id, under the lock the
// settings commands take, so a placement saved meanwhile is kept. Nothing is written when no
// reference named the old id.
void move_settings_references(const TavvelConfig& config, const std::string& old_id,
                              const std::string& new_id) {
    auto moved = config.update_user_config([&](UserConfig& user) -> Result<ConfigEdit> {
        auto& ui = user.tavvels_ui;
        bool changed = false;
        // Walked by pointer so that the items change in place. The loops do not stop at a hit: an
        // id listed in several placements, or twice in one, is replaced everywhere.
        for (auto* placement : {&ui.quick_actions, &ui.selection_toolbar, &ui.file_context_menu}) {
            for (auto& item : placement->items) {
                if (item != old_id) continue;
                item = new_id;
                changed = true;
            }
        }
        if (auto it = ui.shortcuts.find(old_id); it != ui.shortcuts.end()) {
            // The text is moved out first because erase destroys the entry that the iterator
            // points to. With "a" renamed to "b", {"a": "Ctrl+1"} becomes {"b": "Ctrl+1"}; a
            // shortcut already held by "b" is overwritten.
            std::string shortcut = std::move(it->second);
            ui.shortcuts.erase(it);
            ui.shortcuts[new_id] = std::move(shortcut);
            changed = true;
        }
        return changed ? ConfigEdit::Changed : ConfigEdit::Unchanged;
    });
    // The registry has stored the rename by now, so a failure here is logged and not returned: an
    // error would tell the caller that the rename itself had failed.
    if (!moved) {
        log::warn(
            "[tavvels] renamed {} -> {}, but failed to update settings.yaml references: {} "
            "\xe2\x80\x94 placements/shortcuts may need a manual re-save",
            old_id, new_id, moved.error().full_message());
    }
}

// Chain tags are the user's text: they are named in the log, never rewritten.
void warn_of_chain_references(const TavvelRegistry& registry, const std::string& old_id,
                              const std::string& new_id) {
    auto all = registry.list();
    // The warning is only a help to the user, so a failed listing ends it quietly and the update
    // still succeeds.
    if (!all) return;
    std::string ids;
    for (const auto& t : *all) {
        if (t.id == new_id) continue;
        bool names_old = false;
        // One call can name several ids and a template can hold several calls. The flag gathers
        // over them all, so a tavvel that names the old id twice is listed once.
        for (const auto& spec : tavvels::chain::parse_chain_calls(t.template_)) {
            for (const auto& step : spec.ids) names_old = names_old || step == old_id;
        }
        if (!names_old) continue;
        if (!ids.empty()) ids += ", ";
        ids += t.id;
    }
    if (ids.empty()) return;
    // The formatter prints a doubled brace as one, so the four braces on each side come out as
    // "{{chain}}".
    log::warn(
        "[tavvels] renamed {} -> {}, but it is still referenced via {{{{chain}}}} in: {} "
        "\xe2\x80\x94 update those templates by hand",
        old_id, new_id, ids);
}

Result<Json> update_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    auto config = svc.config.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto tavvel = TRY(tavvel_arg(inv));
    auto stored = TRY(outermost(registry->update(id, std::move(tavvel))));
    // Compares with the id the registry stored. This runs only after a successful update, so a
    // refused rename leaves the settings as they were.
    if (stored.id != id) {
        move_settings_references(*config, id, stored.id);
        warn_of_chain_references(*registry, id, stored.id);
    }
    return tavvel_json(stored);
}

Result<Json> delete_tavvel_cmd(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    TRY(outermost(registry->delete_tavvel(id)));
    return Json(nullptr);
}

Result<Json> duplicate_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    return tavvel_json(TRY(outermost(registry->duplicate(id))));
}

Result<Json> reload_tavvels(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    TRY(outermost(registry->reload()));
    // Counted after the reload, so the front end gets the size of the library as it now stands.
    return Json(registry->count());
}

Result<Json> render_tavvel(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto registry = svc.tavvels.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto context = TRY(context_arg(inv));
    const auto provider_text = TRY(arg<std::string>(inv, "provider"));

    auto tavvel = registry->get(id);
    // A failed lookup is not reported here: it skips this test and the size check, and is left to
    // the render call below.
    if (tavvel && tavvel->output.type == OutputType::PlaybookVerdicts)
        return fail(std::string(kPlaybookRefusal));
    // An unknown provider is not this command's to refuse: it only skips the size check.
    if (auto provider = parse_provider(provider_text); provider && tavvel) {
        auto inputs =
            services::execution::measure_batch_inputs(inv.app(), *db, *registry, id, *provider);
        // Set after measuring, as it replaces the ratio in the measured inputs: this check works
        // with the neutral one.
        inputs.ratio_permille = services::execution::kNeutralRatio;
        if (auto refusal = services::execution::oversized_refusal(*tavvel, context.content.size(),
                                                                  *provider, inputs))
            return fail(std::move(*refusal));
    }
    // Placed after the size check, so that a refused render does not read the document's file, and
    // before the render, which takes the context by move. Nothing below may use the context again.
    enrich_context_language(*db, context);
    auto rendered = registry->render(id, std::move(context));
    // As the front end shows only the outermost message, the whole chain of messages is made into
    // one; returned as it was, the error would hide its causes there.
    if (!rendered) {
        const std::string full = rendered.error().full_message();
        log::error("[tavvel_lib::commands::tavvels] render_tavvel({}) failed: {}", id, full);
        return fail(full);
    }
    return tavvels::types::to_json(*rendered);
}

Result<Json> preview_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto template_text = TRY(arg<std::string>(inv, "template"));
    const auto context = TRY(context_arg(inv));
    // Renders the text as sent, so an unsaved template can be tried without an id. The language is
    // not filled in here as it is for render_tavvel: the template sees just what the context
    // carries. The cause of a failure is replaced by a fixed message.
    auto text = registry->preview(template_text, context);
    if (!text) return fail("Failed to render template string");
    return Json(std::move(*text));
}

Result<Json> validate_tavvel(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto tavvel = TRY(tavvel_arg(inv));
    // Problems found in the tavvel are the answer, not an error: the command succeeds and the
    // front end must read the report. Only an argument that cannot be turned into a tavvel fails
    // the call.
    return tavvels::schema::to_json(registry->validate_tavvel_value(tavvel));
}

Result<Json> validate_tavvel_yaml(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto content = TRY(arg<std::string>(inv, "content"));
    return tavvels::schema::to_json(registry->validate_yaml(content));
}

Result<Json> validate_tavvel_template(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto text = TRY(arg<std::string>(inv, "template"));
    // Unlike the two validators above, a bad template fails the call, so the answer is true or an
    // error and never false.
    if (!registry->validate_template(text)) return fail("Template validation failed");
    return Json(true);
}

Result<Json> get_output_types(const Services&, shell::Invocation&) {
    Json out = Json::array();
    for (auto type : tavvels::types::kOutputTypes)
        out.push_back(std::string(tavvels::types::serialized_name(type)));
    return out;
}

Result<Json> resolve_tavvel_chain(const Services& svc, shell::Invocation& inv) {
    auto registry = svc.tavvels.get();
    const auto id = TRY(arg<std::string>(inv, "id"));
    auto chain = TRY(outermost(tavvels::chain::ResolvedChain::resolve(id, *registry->tavvels())));
    // The form must be built before the next statement, which moves the chain away.
    auto form = TRY(outermost(chain.modal_schema(*registry->tavvels())));
    return tavvels::chain::to_json(
        tavvels::chain::ChainResolution{std::move(chain), std::move(form)});
}

// Turns a failed lookup into no value, since enrich_context_language has no way to report an
// error.
std::optional<std::string> document_path(const database::Database& db, const std::string& id) {
    auto path = database::document_rows::path_of(db, id);
    if (!path) return std::nullopt;
    return *path;
}

}  // namespace

Result<ProviderType> parse_provider(std::string_view text) {
    // " Cloud " becomes "cloud" and is accepted. Empty or blank text is refused like an unknown
    // word, with '' in the message.
    const std::string p = text::lower_full(text::trim_space(text));
    if (p == "local") return ProviderType::Local;
    if (p == "cloud") return ProviderType::Cloud;
    return fail("Unknown provider '" + p + "' (expected 'local' or 'cloud')");
}

void enrich_context_language(const database::Database& db, ExecutionContext& context) {
    auto& document = context.document;
    // A language the caller has set wins over the one in the file. The id "unknown" is treated
    // like an empty one and is not looked up.
    if (!document || document->language || document->id.empty() || document->id == "unknown")
        return;
    const auto path = document_path(db, document->id);
    // From here on each failed step returns with the context untouched, so a document that is
    // gone, unreadable or without the block is simply rendered without a language.
    if (!path) return;
    auto head = util::read_regular_file_head(*path, kLanguageHeadBytes, util::kMaxDocumentBytes);
    if (!head) return;
    // The head is cut at a byte count and may end inside a UTF-8 sequence, so it is made valid
    // text before it is parsed.
    auto parsed = filesystem::frontmatter::try_parse_frontmatter(util::lossy_utf8(*head));
    if (!parsed || !parsed->first.tavvel) return;
    auto block = services::memory_block::from_yaml(*parsed->first.tavvel);
    if (!block || !block->language) return;
    document->language = std::move(block->language);
}

void register_tavvel_commands(CommandTable& table) {
    // Pairs the name that the front end calls with its handler. The loop below gives every row the
    // same subsystem and the Sync mode, so a command that needs another mode must be added outside
    // this table.
    const std::pair<std::string_view, ServicesBody> commands[] = {
        {"list_tavvels", list_tavvels},
        {"get_tavvel", get_tavvel},
        {"create_tavvel", create_tavvel},
        {"update_tavvel", update_tavvel},
        {"delete_tavvel_cmd", delete_tavvel_cmd},
        {"duplicate_tavvel", duplicate_tavvel},
        {"reload_tavvels", reload_tavvels},
        {"render_tavvel", render_tavvel},
        {"preview_tavvel", preview_tavvel},
        {"validate_tavvel", validate_tavvel},
        {"validate_tavvel_yaml", validate_tavvel_yaml},
        {"validate_tavvel_template", validate_tavvel_template},
        {"get_output_types", get_output_types},
        {"resolve_tavvel_chain", resolve_tavvel_chain},
    };
    for (const auto& [name, body] : commands)
        table.add(name, Subsystem::Tavvels, CommandMode::Sync, body);
}

}  // namespace tavvel_lib::commands
