#pragma once
// The front end compiled into the program: a table from path key ("/index.html",
// "/assets/index-1a2b.js") to the file's bytes as one brotli stream, the hash sources of
// every script file, and per-page sources. Serving answers a request path of the private
// page origin from the table, with the content-security policy on every HTML page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/manifest.hpp"
#include "util/result.hpp"

namespace tavvel_lib::shell {

enum class CspKind { Script, Style };

struct CspSource {
    CspKind kind = CspKind::Script;
    std::string_view source;  // "'sha256-...'"
};

struct StoredAsset {
    std::string_view key;   // "/" + relative path
    std::string_view body;  // brotli stream of the file's bytes
};

struct PageSources {
    std::string_view key;
    std::span<const CspSource> sources;
};

// An immutable view over the three tables; the storage belongs to whoever made them (the
// generated table of the build, or BuiltAssets). Assets are sorted by key.
class AssetTable {
  public:
    AssetTable() = default;
    AssetTable(std::span<const StoredAsset> assets, std::span<const CspSource> script_hashes,
               std::span<const PageSources> pages)
        : assets_(assets), script_hashes_(script_hashes), pages_(pages) {}

    // Exact, whole-key lookup of the stored body; allocates nothing.
    const StoredAsset* find(std::string_view key) const;
    // The plain bytes; nullopt when the key is absent or the body does not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // Every script hash, then the page's own sources.
    std::vector<CspSource> sources_for(std::string_view page_key) const;

    std::span<const StoredAsset> assets() const { return assets_; }
    std::span<const CspSource> script_hashes() const { return script_hashes_; }
    std::span<const PageSources> pages() const { return pages_; }

  private:
    std::span<const StoredAsset> assets_;
    std::span<const CspSource> script_hashes_;
    std::span<const PageSources> pages_;
};

// The table's key for a request path: query and fragment dropped, percent-decoded, and the
// empty path and "/" standing for "/index.html".
std::string request_key(std::string_view path);

// "text/javascript" for "/a/b.js", and so on; "application/octet-stream" for unknown kinds.
std::string_view content_type_for(std::string_view key);

struct AssetResponse {
    int status = 200;
    std::string key;  // the file actually served
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// Answers one request: the named file, or "/index.html" when the path names no file (or
// its body does not decompress); 404 when not even the entry page exists.
AssetResponse serve_asset(const AssetTable& table, const std::vector<CspDirective>& policy,
                          std::string_view path);

// Brotli with the table's 22-bit window.
Result<std::string> brotli_compress(std::string_view plain, int quality = 11);
std::optional<std::string> brotli_decompress(std::string_view stored);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string sha256_source(std::string_view bytes);

// The tables built from a front-end output folder, owning their storage. Identical files
// share one stored body.
class BuiltAssets {
  public:
    // Walks `root`: every regular file becomes a row; every ".js" and ".mjs" file a script
    // hash; every ".html" page an (empty) entry of the page map.
    static Result<BuiltAssets> from_folder(const std::filesystem::path& root, int quality = 11);

    BuiltAssets() = default;
    BuiltAssets(BuiltAssets&&) = default;
    BuiltAssets& operator=(BuiltAssets&&) = default;

    struct File {
        std::string key;
        std::size_t body = 0;  // index into bodies
    };
    const std::vector<File>& files() const { return files_; }
    const std::vector<std::string>& bodies() const { return bodies_; }
    const std::vector<std::string>& script_hashes() const { return hashes_; }
    const std::vector<std::string>& pages() const { return pages_; }

    // A view for serving; valid while this object lives and is not moved.
    AssetTable table() const;

  private:
    std::vector<File> files_;
    std::vector<std::string> bodies_;
    std::vector<std::string> hashes_;
    std::vector<std::string> pages_;
    mutable std::vector<StoredAsset> asset_view_;
    mutable std::vector<CspSource> hash_view_;
    mutable std::vector<PageSources> page_view_;
};

}  // namespace tavvel_lib::shell
