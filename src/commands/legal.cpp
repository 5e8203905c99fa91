/*
 * Tells the frontend which legal documents still need accepting, records acceptances and hands out
 * the texts. The manifest is the reference throughout: it says which documents are required, which
 * version is current and which ids exist. Recording checks an input against it and then stores a
 * row with the version, the time, the device hash and the way the user agreed. The accepted
 * version is read back from the database when the pending documents are next worked out.
 */
#include "commands/legal.hpp"

#include <algorithm>

#include "commands/args.hpp"
#include "filesystem/config.hpp"
#include "legal/acceptances.hpp"
#include "legal/legal.hpp"
#include "shell/manifest.hpp"
#include "util/time.hpp"

namespace tavvel_lib::commands::legal {

namespace {

// One table for both directions: from_json looks up the value for a name, method_name the name for
// a value. A new method needs an entry here, or its name is refused as input and its value is
// stored as "modal_initial".
constexpr std::pair<AcceptanceMethod, std::string_view> kMethods[] = {
    {AcceptanceMethod::ModalInitial, "modal_initial"},
    {AcceptanceMethod::ModalReaccept, "modal_reaccept"},
    {AcceptanceMethod::SettingsActivation, "settings_activation"},
    {AcceptanceMethod::SettingsRevocation, "settings_revocation"},
    {AcceptanceMethod::InAppSetting, "in_app_setting"},
};

// The only version accepted for the id "marketing", which is checked against this constant and not
// against the manifest.
constexpr std::string_view kMarketingVersion = "1.0.0";

// RFC 3339 in UTC with the offset written "+00:00", as the rows have always carried it.
std::string acceptance_time() {
    auto text = util::format_rfc3339_precise(std::chrono::system_clock::now());
    // Swaps just the final letter, so a text ending in "10:00:00Z" ends in "10:00:00+00:00"; one
    // without the Z is left alone.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

}  // namespace

std::string_view method_name(AcceptanceMethod m) {
    for (const auto& [value, name] : kMethods)
        if (value == m) return name;
    // Reached only by a value that is not in kMethods; from_json cannot produce one, as it takes
    // its values from that table.
    return "modal_initial";
}

Result<AcceptanceInput> AcceptanceInput::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value, "struct AcceptanceInput"));
    AcceptanceInput in;
    in.id = TRY(r.required<std::string>("id"));
    in.version = TRY(r.required<std::string>("version"));
    in.locale = TRY(r.required<std::string>("locale"));
    auto method = TRY(r.required<std::string>("acceptance_method"));
    for (const auto& [m, name] : kMethods) {
        if (name == method) {
            in.acceptance_method = m;
            return in;
        }
    }
    // Reached when no name matched. The list for the error is built from the table, so it follows
    // any change made there.
    std::vector<std::string_view> names;
    for (const auto& entry : kMethods) names.push_back(entry.second);
    return fail(util::json::unknown_variant(method, names));
}

// Returns the reason for refusing the input, and nothing when it is valid, so a filled result
// means failure.
std::optional<std::string> validate_input(const AcceptanceInput& in) {
    if (in.id.empty()) return "document id is empty";
    if (in.version.empty()) return "document '" + in.id + "' version is empty";
    if (in.locale.empty()) return "document '" + in.id + "' locale is empty";
    // Decided before the manifest is loaded, so this consent can be checked even if the manifest
    // cannot be read.
    if (in.id == "marketing") {
        if (in.version == kMarketingVersion) return std::nullopt;
        return "marketing version must be " + std::string(kMarketingVersion) + ", got " +
               in.version;
    }
    auto m = tavvel_lib::legal::manifest();
    // A manifest that fails to load is itself a reason to refuse: a version that cannot be
    // compared is not recorded.
    if (!m) return m.error().message();
    const auto* doc = (*m)->find(in.id);
    if (!doc) return "unknown document id '" + in.id + "'";
    // Compared for equality, not for order. With 1.3.0 in the manifest, 1.2.0 is refused and so is
    // 1.4.0, because the user must have agreed to exactly the current version.
    if (doc->version != in.version)
        return "stale version for '" + in.id + "': manifest=" + doc->version + ", frontend sent " +
               in.version;
    return std::nullopt;
}

}  // namespace tavvel_lib::commands::legal

namespace tavvel_lib::commands {
namespace {

using namespace tavvel_lib::commands::legal;

Json pending_acceptance(const tavvel_lib::legal::LegalDocument& doc,
                        const std::optional<std::string>& previous) {
    Json out = Json::object();
    out["id"] = doc.id;
    out["version"] = doc.version;
    out["title"] = doc.title;
    out["language"] = doc.language;
    out["order"] = doc.order;
    // Null when no accepted version was found, which lets the frontend tell a first acceptance
    // from a renewed one.
    out["previously_accepted_version"] = previous ? Json(*previous) : Json(nullptr);
    return out;
}

Result<Json> legal_get_required_acceptances(const Services& svc, shell::Invocation& inv) {
    auto db = svc.db.get();
    auto m = TRY(tavvel_lib::legal::manifest());
    // Holds the order beside the finished record, so that the sort does not have to read it back
    // out of the JSON.
    struct Pending {
        int32_t order;
        Json record;
    };
    std::vector<Pending> pending;
    for (const auto& doc : m->documents) {
        // Optional documents are skipped here and never show up as pending, accepted or not.
        if (!doc.required) continue;
        // A failed lookup or comparison ends the whole command; leaving the document out would
        // look as if it needed no acceptance.
        auto previous = TRY(tavvel_lib::legal::acceptances::accepted_version(*db, doc.id));
        if (TRY(tavvel_lib::legal::needs_reaccept(doc, previous)))
            pending.push_back({doc.order, pending_acceptance(doc, previous)});
    }
    // A stable sort keeps the manifest's sequence among equal orders: documents with orders 2, 1,
    // 1 come out as the two 1s in their manifest sequence, then the 2.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending& a, const Pending& b) { return a.order < b.order; });
    Json out = Json::array();
    for (auto& p : pending) out.push_back(std::move(p.record));
    return out;
}

Result<Json> legal_record_acceptances(const Services& svc, shell::Invocation& inv) {
    auto documents = TRY(arg<std::vector<AcceptanceInput>>(inv, "documents"));
    auto db = svc.db.get();
    auto config = svc.config.get();
    // An empty list is an error, so a null reply means that at least one acceptance was stored.
    if (documents.empty()) return fail("documents list is empty");
    const std::string app_version = shell::build_manifest().version;
    // Worked out once and before the loop, so a failure here leaves no rows behind.
    auto device = tavvel_lib::legal::device::install_uuid_hash(config->app_data());
    if (!device)
        return fail("install_uuid hash failed: " + device.error().message(), device.error());
    // Taken once for the call, so all rows written by it carry the same time.
    const std::string accepted_at = acceptance_time();
    // No transaction: rows before a failing input stay, as an audit trail should.
    for (const auto& in : documents) {
        // Each input is checked just before its own row is written. If the second of three is
        // invalid, the first stays recorded and the third is never looked at.
        if (auto why = validate_input(in)) return fail(*why);
        auto st = tavvel_lib::legal::acceptances::record(
            *db, {in.id, in.version, accepted_at, in.locale, app_version, "linux", *device,
                  std::string(method_name(in.acceptance_method))});
        if (!st) return fail("record " + in.id + " failed: " + st.error().message(), st.error());
    }
    return Json(nullptr);
}

// Takes no Services, unlike the other two handlers: the manifest and the bundled texts are all it
// needs.
Result<Json> legal_get_document_content(shell::Invocation& inv) {
    auto id = TRY(arg<std::string>(inv, "id"));
    auto m = TRY(tavvel_lib::legal::manifest());
    const auto* doc = m->find(id);
    if (!doc) return fail("unknown legal document id: " + id);
    // The manifest and the bodies are looked up separately, so an id can be known to the first and
    // still have no text; that is reported as its own error.
    auto body = tavvel_lib::legal::document_body(id);
    if (!body) return fail("no bundled body registered for id: " + id);
    Json out = Json::object();
    out["id"] = doc->id;
    out["version"] = doc->version;
    out["title"] = doc->title;
    out["language"] = doc->language;
    // The front matter is cut off because the frontend gets the details about the document from
    // the manifest fields above.
    out["body_markdown"] = std::string(tavvel_lib::legal::strip_frontmatter(*body));
    return out;
}

}  // namespace

void register_legal_commands(CommandTable& table) {
    table.add("legal_get_required_acceptances", Subsystem::Shell, CommandMode::Async,
              legal_get_required_acceptances);
    table.add("legal_record_acceptances", Subsystem::Shell, CommandMode::Async,
              legal_record_acceptances);
    table.add("legal_get_document_content", Subsystem::Shell, CommandMode::Async,
              legal_get_document_content);
}

}  // namespace tavvel_lib::commands
