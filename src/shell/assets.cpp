/*
 * Packs a front-end folder into compressed, hashed rows and answers page requests from them.
 * BuiltAssets::from_folder fills the owned storage and BuiltAssets::table lends it out as an
 * AssetTable of views, so the builder must outlive the table. For a request, serve_asset has
 * request_key normalise the path, AssetTable::get find and decompress the body, and sources_for
 * supply the policy of an HTML page. Building and serving must agree on the form of a key: a
 * leading "/" and forward slashes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "shell/url.hpp"
#include "util/file_read.hpp"

namespace tavvel_lib::shell {
namespace {

constexpr int kBrotliWindowBits = 22;
constexpr std::string_view kEntryPage = "/index.html";
// The front end's build output: bundles and fonts, far below this.
constexpr std::size_t kMaxAssetBytes = util::kMaxDocumentBytes;

// The length test comes first because the unsigned subtraction would wrap for a key shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view extension_of(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension, while
    // "/v1.2/app.min.js" gives "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return key.substr(dot + 1);
}

// Whatever goes out as HTML is a page, in any case of its extension, and carries the policy.
bool is_html(std::string_view key) { return content_type_for(key) == "text/html"; }

}  // namespace

const StoredAsset* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                               [](const StoredAsset& a, std::string_view k) { return a.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different,
    // later key, so equality still has to be checked.
    if (it == assets_.end() || it->key != key) return nullptr;
    return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const StoredAsset* a = find(key);
    if (!a) return std::nullopt;
    return brotli_decompress(a->body);
}

std::vector<CspSource> AssetTable::sources_for(std::string_view page_key) const {
    std::vector<CspSource> out(script_hashes_.begin(), script_hashes_.end());
    for (const auto& p : pages_)
        if (p.key == page_key) out.insert(out.end(), p.sources.begin(), p.sources.end());
    return out;
}

std::string request_key(std::string_view path) {
    // The cut comes before decoding, so an encoded "%3F" stays part of the file name.
    // "/a%20b.js?v=1" becomes "/a b.js"; "?v=1" alone becomes empty and so the entry page.
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    std::string key = percent_decode(path);
    if (key.empty() || key == "/") return std::string(kEntryPage);
    if (key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::string_view content_type_for(std::string_view key) {
    static const std::map<std::string_view, std::string_view> kTypes = {
        {"js", "text/javascript"}, {"mjs", "text/javascript"},   {"css", "text/css"},
        {"html", "text/html"},     {"htm", "text/html"},         {"json", "application/json"},
        {"png", "image/png"},      {"svg", "image/svg+xml"},     {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},    {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/x-icon"},   {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"woff", "font/woff"},     {"woff2", "font/woff2"},      {"txt", "text/plain"},
        {"md", "text/markdown"},   {"wasm", "application/wasm"}, {"map", "application/json"}};
    // The lookup uses a lowercased copy, so "/A.HTML" is text/html too. The returned view points
    // at a string literal and outlives the copy.
    std::string ext(extension_of(key));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

AssetResponse serve_asset(const AssetTable& table, const std::vector<CspDirective>& policy,
                          std::string_view path) {
    AssetResponse r;
    r.key = request_key(path);
    auto body = table.get(r.key);
    if (!body) {
        // Every address inside the front end loads the entry page.
        r.key = std::string(kEntryPage);
        body = table.get(r.key);
    }
    if (!body) {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "The page could not be found.";
        return r;
    }
    r.body = std::move(*body);
    // Uses r.key as it stands after the fallback: "/settings" answered with the entry page goes
    // out as text/html with that page's policy.
    r.content_type = std::string(content_type_for(r.key));
    if (is_html(r.key)) {
        std::vector<std::string> scripts, styles;
        for (const auto& s : table.sources_for(r.key))
            (s.kind == CspKind::Script ? scripts : styles).emplace_back(s.source);
        r.content_security_policy = render_csp(policy, scripts, styles);
    }
    return r;
}

Result<std::string> brotli_compress(std::string_view plain, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    if (out.empty()) out.resize(16);
    // size goes in as the capacity of the buffer and comes back as the length written, to which
    // the buffer is then cut.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, kBrotliWindowBits, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return fail("The file could not be compressed.");
    out.resize(size);
    return out;
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    std::size_t avail_in = stored.size();
    // This starting value enters the loop. All input is offered at once, so another round is
    // needed only when the 64 KiB buffer was too small for the output; a request for more input
    // ends the loop.
    BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    uint8_t buffer[64 * 1024];
    while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        res =
            BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    // A stream that ends early, has bytes after its end or is malformed counts as missing.
    bool ok = res == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
    BrotliDecoderDestroyInstance(st);
    if (!ok) return std::nullopt;
    return out;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // Base64 of the 32-byte digest takes 4 * 11 = 44 characters, plus one for the terminating zero
    // that EVP_EncodeBlock writes and n leaves out.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

Result<BuiltAssets> BuiltAssets::from_folder(const std::filesystem::path& root, int quality) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec))
        return fail("The front-end folder " + root.string() + " does not exist.");
    std::vector<std::pair<std::string, std::filesystem::path>> found;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto rel = std::filesystem::relative(it->path(), root, ec).generic_string();
        found.emplace_back("/" + rel, it->path());
    }
    if (ec)
        return fail(Error::from_errno(ec.value(),
                                      "The front-end folder could not be read: " + ec.message()));
    // AssetTable::find does a binary search, so the rows must be in key order; the pairs compare
    // by key first.
    std::sort(found.begin(), found.end());

    BuiltAssets out;
    std::map<std::string, std::size_t> body_by_digest;
    for (const auto& [key, path] : found) {
        auto read = util::read_regular_file(path, kMaxAssetBytes);
        if (!read) {
            return fail(
                read.error().prefixed("The file " + path.string() + " could not be read: "));
        }
        std::string plain = std::move(*read);
        // Taken before compression, since the browser checks a script hash against the plain
        // script it receives. The same digest finds identical files.
        std::string digest = sha256_source(plain);
        // The index is recorded before the body is pushed. With files A, B and C where A and C are
        // equal, A gets body 0, B gets 1, and C finds A's slot, reuses 0 and is not compressed
        // again.
        auto [slot, fresh] = body_by_digest.emplace(digest, out.bodies_.size());
        if (fresh) out.bodies_.push_back(TRY(brotli_compress(plain, quality)));
        out.files_.push_back({key, slot->second});
        if (ends_with(key, ".js") || ends_with(key, ".mjs")) out.hashes_.push_back(digest);
        if (is_html(key)) out.pages_.push_back(key);
    }
    return out;
}

AssetTable BuiltAssets::table() const {
    // Each call refills the same vectors from the owned strings, so a table from an earlier call
    // must not be in use meanwhile.
    asset_view_.clear();
    hash_view_.clear();
    page_view_.clear();
    for (const auto& f : files_) asset_view_.push_back({f.key, bodies_[f.body]});
    for (const auto& h : hashes_) hash_view_.push_back({CspKind::Script, h});
    for (const auto& p : pages_) page_view_.push_back({p, {}});
    return AssetTable(asset_view_, hash_view_, page_view_);
}

}  // namespace tavvel_lib::shell
