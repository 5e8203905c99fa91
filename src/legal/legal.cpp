/*
 * Reads the embedded manifest text, checks that the bundled bodies match its digests, and decides
 * from version numbers whether a document must be accepted again. Text goes through parse_manifest
 * into a LegalManifest; verify_documents then looks up each listed body, cuts its front matter and
 * compares hashes. The parsed embedded manifest is kept behind a mutex and shared as a const
 * object, so readers need no lock once they hold it. verify_bundle runs the same check on a
 * caller's text and bodies without touching that shared copy.
 */
#include "legal/legal.hpp"

#include <mutex>

#include "resources/resources.hpp"
#include "util/hash.hpp"
#include "util/semver.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::legal {

namespace detail {
// The extern matters: a const at namespace scope is otherwise private to its own source file and
// would not link with the generated definition.
extern const std::string_view kManifestText;  // generated at build time
}

namespace {

// Worded to follow both a dash (parse failure) and "To fix it, " (digest mismatch); a change must
// still read well after each.
constexpr const char* kRegenerateHint =
    "rebuild the program, which regenerates it from resources/legal with "
    "cmake/legal_manifest.cmake";

util::Mutex g_manifest_mutex;
std::shared_ptr<const LegalManifest> g_manifest
    GUARDED_BY(g_manifest_mutex);  // MANIFEST: set once, never changed

}  // namespace

// TRY leaves at the first failing key, so a half-filled document never gets out. Every key is
// required, so the defaults in the struct never stand in for a missing one.
Result<LegalDocument> LegalDocument::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value, "struct LegalDocument"));
    LegalDocument d;
    d.id = TRY(r.required<std::string>("id"));
    d.file = TRY(r.required<std::string>("file"));
    d.version = TRY(r.required<std::string>("version"));
    d.sha256 = TRY(r.required<std::string>("sha256"));
    d.title = TRY(r.required<std::string>("title"));
    d.language = TRY(r.required<std::string>("language"));
    d.required = TRY(r.required<bool>("required"));
    d.order = TRY(r.required<int32_t>("order"));
    d.requires_reaccept_above_version =
        TRY(r.required<std::string>("requires_reaccept_above_version"));
    return d;
}

Result<LegalManifest> LegalManifest::from_json(const Json& value) {
    auto r = TRY(util::json::ObjectReader::open(value, "struct LegalManifest"));
    LegalManifest m;
    m.manifest_version = TRY(r.required<std::string>("manifest_version"));
    m.generated_at = TRY(r.required<std::string>("generated_at"));
    m.documents = TRY(r.required<std::vector<LegalDocument>>("documents"));
    return m;
}

// The pointer points into `documents`, so it is good only while this manifest lives and its vector
// is unchanged. With a repeated id the first entry wins.
const LegalDocument* LegalManifest::find(std::string_view id) const {
    for (const auto& d : documents)
        if (d.id == id) return &d;
    return nullptr;
}

Result<LegalManifest> parse_manifest(std::string_view text) {
    // The lambda gathers syntax errors and shape errors into one result, so both get the same
    // rebuild hint below.
    auto parsed = [&]() -> Result<LegalManifest> {
        auto json = TRY(util::json::parse_strict(text));
        return LegalManifest::from_json(json);
    }();
    if (!parsed)
        return fail(std::string("bundled legal manifest.json malformed — ") + kRegenerateHint,
                    parsed.error());
    return parsed;
}

Result<std::shared_ptr<const LegalManifest>> manifest() {
    {
        util::MutexLock lock(g_manifest_mutex);
        if (g_manifest) return g_manifest;
    }
    // Parsed outside the lock; two first callers may both parse, the first stored wins.
    auto parsed = TRY(parse_manifest(detail::kManifestText));
    util::MutexLock lock(g_manifest_mutex);
    // Tested again because another thread may have stored its copy between the two locks; this
    // caller's parse is then dropped and all callers share one object.
    if (!g_manifest) g_manifest = std::make_shared<const LegalManifest>(std::move(parsed));
    return g_manifest;
}

std::optional<std::string_view> document_body(std::string_view id) {
    // A document added to the manifest needs a row here under the same id, or verify_documents
    // fails on it.
    static constexpr std::pair<std::string_view, std::string_view> kBodies[] = {
        {"tos", "legal/terms-of-service.md"},
        {"privacy", "legal/privacy-policy.md"},
        {"subprocessors", "legal/sub-processors.md"},
    };
    for (const auto& [doc, path] : kBodies)
        if (doc == id) return resources::find(path);
    return std::nullopt;
}

std::string_view strip_frontmatter(std::string_view text) {
    constexpr std::string_view kOpen = "---\n";
    constexpr std::string_view kClose = "\n---\n";
    if (text.size() < kOpen.size() || text.substr(0, kOpen.size()) != kOpen) return text;
    // The search starts after the opening line, whose newline therefore cannot serve as the start
    // of the closing mark. For "---\na: 1\n---\n\nText" the mark is found at 8, and 8 + 5 = 13
    // leaves "\nText".
    auto at = text.find(kClose, kOpen.size());
    if (at == std::string_view::npos) return text;
    return text.substr(at + kClose.size());
}

Status verify_documents(const LegalManifest& m, const BodyLookup& bodies) {
    for (const auto& doc : m.documents) {
        auto body = bodies(doc.id);
        if (!body)
            return fail("legal manifest references document id '" + doc.id +
                        "' but no bundled body is registered in legal::document_body");
        // Only the stripped text is hashed, so an edit inside the front matter keeps the digest,
        // while one changed byte after it does not.
        auto digest = util::sha256_hex(strip_frontmatter(*body));
        if (digest != doc.sha256)
            return fail("legal document '" + doc.id + "' sha mismatch (manifest=" + doc.sha256 +
                        ", actual=" + digest + "). To fix it, " + kRegenerateHint + ".");
    }
    return ok();
}

Status verify_bundle(const LegalBundle& bundle) {
    auto m = TRY(parse_manifest(bundle.manifest_text));
    return verify_documents(m, bundle.bodies);
}

LegalBundle embedded_bundle() { return {detail::kManifestText, document_body}; }

Status verify_all_at_startup() {
    // Going through manifest() leaves the parsed copy in place for later callers.
    auto m = TRY(manifest());
    return verify_documents(*m, document_body);
}

Result<bool> needs_reaccept(const LegalDocument& doc, const std::optional<std::string>& previous) {
    // With nothing accepted before, the answer is given without parsing the threshold, so a
    // malformed threshold is reported only when there is a version to compare.
    if (!previous) return true;
    auto prev = util::parse_semver(*previous);
    if (!prev) return fail("invalid previously-accepted version '" + *previous + "'", prev.error());
    auto threshold = util::parse_semver(doc.requires_reaccept_above_version);
    if (!threshold)
        return fail("invalid requires_reaccept_above_version '" +
                        doc.requires_reaccept_above_version + "' for doc '" + doc.id + "'",
                    threshold.error());
    // With a threshold of 1.2.0, an accepted 1.2.0 or 1.1.9 gives true and an accepted 1.2.1 gives
    // false. The document's own current version plays no part.
    return *prev <= *threshold;
}

}  // namespace tavvel_lib::legal
