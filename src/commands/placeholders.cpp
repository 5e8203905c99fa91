/*
 * Answers the commands that work on one text with placeholders: detect them, list them, fill them
 * in, or fill and save a copy. sized_work decides by the length of the text whether the work runs
 * at once or on the blocking pool, and the handlers are written the same way for both. Values go
 * through check_values before any filling, so a value of the wrong type ends the command before a
 * result exists. Saving adds the folder and name checks ahead of the fill, and the write guard
 * after it.
 */
#include "commands/placeholders.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include "commands/args.hpp"
#include "commands/placeholder_fill.hpp"
#include "commands/placeholder_output.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "filesystem/write_guard.hpp"
#include "placeholders/parser.hpp"
#include "placeholders/replace.hpp"
#include "placeholders/value_check.hpp"

namespace tavvel_lib::commands::placeholders {

namespace {

namespace parser = tavvel_lib::placeholders::parser;
namespace types = tavvel_lib::placeholders::types;
using tavvel_lib::placeholders::replace::replace_placeholders;
using tavvel_lib::placeholders::replace::Values;
namespace value_check = tavvel_lib::placeholders::value_check;

// `work` in the command's own task for a short text, else on the blocking pool, awaited.
template <class F>
auto sized_work(shell::Invocation& inv, std::string_view command, std::size_t size, F work)
    -> Result<std::invoke_result_t<F>> {
    // A text of exactly 500,000 bytes still runs directly. An exception thrown on this path leaves
    // through the command itself, whereas the pool turns it into a " join failed: " message.
    if (size <= kDirectWorkBytes) return work();
    return on_blocking_pool(inv, command, std::move(work));
}

Result<Json> has_placeholders(shell::Invocation& inv) {
    // Held by a shared pointer that the lambda copies, because a pooled job can go on after the
    // command has stopped waiting for it.
    auto text = std::make_shared<const std::string>(TRY(arg<std::string>(inv, "text")));
    const bool found = TRY(sized_work(inv, "has_placeholders", text->size(),
                                      [text] { return parser::has_placeholders(*text); }));
    return Json(found);
}

Result<Json> extract_placeholders(shell::Invocation& inv) {
    auto text = std::make_shared<const std::string>(TRY(arg<std::string>(inv, "text")));
    auto found = TRY(sized_work(inv, "extract_placeholders", text->size(),
                                [text] { return parser::extract_placeholders(*text); }));
    Json out = Json::array();
    for (const auto& p : found) out.push_back(placeholder_dto(p));
    return out;
}

Result<Json> apply_placeholders(shell::Invocation& inv) {
    auto text = std::make_shared<const std::string>(TRY(arg<std::string>(inv, "text")));
    auto values = std::make_shared<const Values>(TRY(arg<Values>(inv, "values")));
    // The lambda returns a Result of its own, so sized_work yields one Result inside another. This
    // TRY removes the outer one, a failure to run the work; the TRY in the return statement
    // removes the inner one, a value that was refused.
    auto filled = TRY(sized_work(inv, "apply_placeholders", text->size(),
                                 [text, values]() -> Result<std::string> {
                                     TRY(check_values(*text, *values));
                                     return replace_placeholders(*text, *values);
                                 }));
    return Json(TRY(std::move(filled)));
}

Result<Json> generate_filled_document(const Services& svc, shell::Invocation& inv) {
    auto source = std::make_shared<const std::string>(TRY(arg<std::string>(inv, "sourceText")));
    auto values = std::make_shared<const Values>(TRY(arg<Values>(inv, "values")));
    const std::string directory = TRY(path_arg(inv, "directory"));
    // A name, not a path: check_file_name refuses a NUL like every control character.
    const std::string requested = TRY(arg<std::string>(inv, "filename"));
    auto config = svc.config.get();
    auto guard = svc.write_guard.get();

    // The folder and the name are checked before the fill, so a bad target is reported without
    // spending time on a large document.
    TRY(check_output_dir(directory));
    const std::string name = TRY(check_file_name(requested));
    const std::filesystem::path target = std::filesystem::path(directory) / name;
    if (source->size() > kMaxSourceBytes) return fail("The document is too large to fill.");
    // The choice between direct work and the pool looks at the source alone; the size of the
    // values plays no part.
    auto filling = TRY(sized_work(inv, "generate_filled_document", source->size(),
                                  [source, values]() -> Result<std::string> {
                                      TRY(check_values(*source, *values));
                                      return fill(*source, *values);
                                  }));
    const std::string filled = TRY(std::move(filling));
    // The source limit above does not bound the result, since values can be longer than the
    // placeholders they replace.
    if (filled.size() > kMaxFilledBytes) return fail("The filled document is too large to save.");
    // The name itself is judged and written, never what a link there would lead to; the
    // folder is held open from the judgement to the write.
    const auto resolved = TRY(guard->resolve_write(target, *config, /*follow_leaf=*/false));
    if (resolved.parent_missing) return fail("Output folder does not exist");
    TRY(write_new_bytes_at(resolved.parent.get(), resolved.leaf, target, filled));
    // Reached only after the write succeeded, because a failed one returns at the TRY above. A
    // refused or failed save therefore leaves no allowance behind for the path.
    guard->allow_path(target);
    return Json(GeneratedDocument{filesystem::paths::norm(target), name});
}

}  // namespace

Status check_values(std::string_view text, const Values& values) {
    // An empty optional means that the values fit; otherwise it holds the message for the user,
    // which becomes the error unchanged.
    if (auto why = value_check::check_values(parser::extract_placeholders(text), values))
        return fail(std::move(*why));
    return ok();
}

Json placeholder_dto(const types::Placeholder& placeholder) {
    Json occurrences = Json::array();
    for (const auto& o : placeholder.occurrences) {
        Json occ = Json::object();
        occ["format"] = types::format_word(o.format);
        occ["start"] = o.start;
        occ["end"] = o.end;
        occurrences.push_back(std::move(occ));
    }
    Json out = Json::object();
    out["name"] = placeholder.name;
    out["placeholderType"] = types::type_word(placeholder.placeholder_type);
    // For other types the "options" key is left out, not sent as an empty list, so a reader has to
    // test for its presence.
    if (placeholder.placeholder_type == types::PlaceholderType::Choice)
        out["options"] = placeholder.options;
    out["occurrences"] = std::move(occurrences);
    return out;
}

}  // namespace tavvel_lib::commands::placeholders

namespace tavvel_lib::commands {

void register_placeholder_commands(CommandTable& table) {
    using namespace placeholders;
    table.add("has_placeholders", Subsystem::Export, CommandMode::Async, has_placeholders);
    table.add("extract_placeholders", Subsystem::Export, CommandMode::Async, extract_placeholders);
    table.add("apply_placeholders", Subsystem::Export, CommandMode::Async, apply_placeholders);
    table.add("generate_filled_document", Subsystem::Export, CommandMode::Async,
              generate_filled_document);
}

}  // namespace tavvel_lib::commands
