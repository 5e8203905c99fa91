#pragma once
// The legal documents compiled into the program: the manifest that names each one with its
// version and digest, the bodies, the start-up integrity check, the re-acceptance rule, and
// the installation's device identifier. The manifest is generated from the bodies when the
// program is built (cmake/legal_manifest.cmake).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::legal {

struct LegalDocument {
    std::string id;
    std::string file;
    std::string version;
    std::string sha256;
    std::string title;
    std::string language;
    bool required = false;
    int32_t order = 0;
    std::string requires_reaccept_above_version;

    static Result<LegalDocument> from_json(const Json& value);
};

struct LegalManifest {
    std::string manifest_version;
    std::string generated_at;
    std::vector<LegalDocument> documents;

    static Result<LegalManifest> from_json(const Json& value);
    const LegalDocument* find(std::string_view id) const;
};

// A manifest text read as JSON (duplicate keys, missing keys and wrong types refused).
Result<LegalManifest> parse_manifest(std::string_view text);

// The embedded manifest, parsed on the first successful call and shared afterwards. A parse
// failure is not kept: the next call parses again.
Result<std::shared_ptr<const LegalManifest>> manifest();

// The body of a document id, or nullopt; exactly "tos", "privacy" and "subprocessors".
std::optional<std::string_view> document_body(std::string_view id);

// What follows a body's front matter: the text after "---\n" ... "\n---\n", which begins with
// the empty line after the block. A text without that layout ("\r\n" line ends included) is
// given back whole.
std::string_view strip_frontmatter(std::string_view text);

using BodyLookup = std::function<std::optional<std::string_view>(std::string_view id)>;

// Each entry in manifest order: its body exists and its stripped bytes hash to the entry's
// digest exactly (lower-case hex). Stops at the first failure.
Status verify_documents(const LegalManifest& manifest, const BodyLookup& bodies);

// A manifest text and bodies checked together, as start-up checks the embedded ones.
struct LegalBundle {
    std::string_view manifest_text;
    BodyLookup bodies;
};
Status verify_bundle(const LegalBundle& bundle);
LegalBundle embedded_bundle();

// The embedded manifest and bodies; start-up stops on an error.
Status verify_all_at_startup();

// True when the document must be accepted again: nothing accepted yet, or the accepted
// version is at or below the entry's threshold in semantic-version order.
Result<bool> needs_reaccept(const LegalDocument& doc, const std::optional<std::string>& previous);

}  // namespace tavvel_lib::legal

namespace tavvel_lib::legal::device {

// The SHA-256 (lower-case hex) of the installation identifier kept in `install_uuid` in the
// application data folder, made on first need. Computed once per process.
Result<std::string> install_uuid_hash(const std::filesystem::path& app_data);
// The same without the process-wide cache: reads the file, or makes it when it is missing
// or holds only white space.
Result<std::string> read_install_uuid_hash(const std::filesystem::path& app_data);

}  // namespace tavvel_lib::legal::device
