/*
 * Decides which pictures of an imported document are kept, and words what the reader is told about
 * the rest. Bytes offered to AssetCollector::add are measured, recognised by their leading bytes,
 * named by their hash and stored once. The outcome gives either the stored name, for an image
 * link, or a marker comment that stands in the text. The collector's counters build up over one
 * conversion and become the sentences of `warnings`. The readers at the end fetch ZIP members
 * under a size limit, with or without the reason for a refusal.
 */
#include "convert/assets.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "convert/markdown_text.hpp"
#include "text/trim.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::assets {

namespace {

constexpr std::string_view kPrefix = "img-";
constexpr std::size_t kDigits = 12;
// Must hold each extension sniff_image_ext can return; otherwise a stored picture would get a name
// that is_asset_file_name rejects.
constexpr std::array<std::string_view, 4> kExtensions = {"png", "jpg", "gif", "webp"};

}  // namespace

// The same bytes and extension give the same name in each import, which is what lets `add` spot
// duplicates by name. The extension is used unchecked, so callers should pass one from
// sniff_image_ext.
std::string asset_file_name(const std::vector<uint8_t>& bytes, std::string_view extension) {
    const std::string digest = util::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return std::string(kPrefix) + digest.substr(0, kDigits) + "." + std::string(extension);
}

// Accepts "img-0123456789ab.png" but not the same name with "AB" or with ".jpeg": upper-case
// digits and other extensions are refused.
bool is_asset_file_name(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    // Twelve digits and the dot need 13 characters, which keeps the index reads below in range. A
    // name ending at the dot passes here, but its empty extension matches nothing in the list.
    if (name.size() < kDigits + 1) return false;
    for (std::size_t i = 0; i < kDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name[kDigits] != '.') return false;
    const std::string_view ext = name.substr(kDigits + 1);
    for (std::string_view allowed : kExtensions) {
        if (ext == allowed) return true;
    }
    return false;
}

}  // namespace tavvel_lib::convert::assets

namespace tavvel_lib::convert::assets {

namespace {

// Picks singular or plural for both the noun and the verb. `middle` must end in a space: counts of
// 1 and 3 give "1 image larger than 25 MB was left out" and "3 images larger than 25 MB were left
// out".
std::string counted(uint64_t n, std::string_view middle, std::string_view tail_one,
                    std::string_view tail_many) {
    return std::to_string(n) + (n == 1 ? " image " : " images ") + std::string(middle) +
           std::string(n == 1 ? tail_one : tail_many);
}

// Checks the length first, so short or empty input is a plain mismatch and not a read past the
// end. With `at` 8 and four bytes it needs at least 12.
bool starts_with(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> prefix,
                 std::size_t at = 0) {
    if (b.size() < at + prefix.size()) return false;
    std::size_t i = at;
    for (uint8_t c : prefix) {
        if (b[i++] != c) return false;
    }
    return true;
}

// SVG is text with no fixed leading bytes, so the tag is searched for in the first 512 bytes. The
// UTF-8 test keeps binary data that happens to contain "<svg" from matching.
bool is_svg_head(const std::vector<uint8_t>& bytes) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 512);
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), n);
    return util::valid_utf8(head) && head.find("<svg") != std::string_view::npos;
}

}  // namespace

// The visitor has an overload for each alternative, so a new outcome does not compile until its
// text is chosen. TooLarge and OverLimit read the same in the document; `warnings` tells them
// apart.
std::string AssetOutcome::marker() const {
    struct Visitor {
        std::string operator()(const Stored&) const { return {}; }
        std::string operator()(const Unsupported& u) const {
            return "<!-- [image omitted: " + u.label + "] -->";
        }
        std::string operator()(const TooLarge&) const {
            return "<!-- [image omitted: too large] -->";
        }
        std::string operator()(const OverLimit&) const {
            return "<!-- [image omitted: too large] -->";
        }
        std::string operator()(const Missing&) const { return "<!-- [image omitted] -->"; }
        std::string operator()(const Linked&) const {
            return "<!-- [image omitted: linked file] -->";
        }
    };
    return std::visit(Visitor{}, value);
}

std::optional<std::string_view> sniff_image_ext(const std::vector<uint8_t>& b) {
    if (starts_with(b, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "png";
    if (b.size() < 3) return std::nullopt;
    if (starts_with(b, {0xFF, 0xD8, 0xFF})) return "jpg";
    if (starts_with(b, {'G', 'I', 'F', '8', '7', 'a'}) ||
        starts_with(b, {'G', 'I', 'F', '8', '9', 'a'}))
        return "gif";
    // "RIFF" also opens other kinds of file, so the second mark at offset 8 is required too.
    if (b.size() >= 12 && starts_with(b, {'R', 'I', 'F', 'F'}) &&
        starts_with(b, {'W', 'E', 'B', 'P'}, 8))
        return "webp";
    return std::nullopt;
}

// Known leading bytes win over the file name, because a name can carry the wrong extension. The
// name is used when none of them match.
std::string describe_unsupported(const std::vector<uint8_t>& b,
                                 std::optional<std::string_view> name_hint) {
    if (starts_with(b, {0x20, 0x45, 0x4D, 0x46}, 40)) return "EMF";
    if (starts_with(b, {0xD7, 0xCD, 0xC6, 0x9A}) || starts_with(b, {0x01, 0x00, 0x09, 0x00}))
        return "WMF";
    if (starts_with(b, {0x49, 0x49, 0x2A, 0x00}) || starts_with(b, {0x4D, 0x4D, 0x00, 0x2A}))
        return "TIFF";
    if (starts_with(b, {'B', 'M'})) return "BMP";
    if (starts_with(b, {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20})) return "JPEG 2000";
    if (starts_with(b, {'%', 'P', 'D', 'F'})) return "PDF";
    if (is_svg_head(b)) return "SVG";
    if (name_hint) {
        const std::size_t dot = name_hint->rfind('.');
        if (dot != std::string_view::npos) {
            std::string label;
            for (char c : name_hint->substr(dot + 1)) {
                // Caps the label at eight characters. The hint "scan.heic" gives "HEIC", and
                // "x.a-b" gives "AB" because the hyphen is skipped. A hint with no dot, or nothing
                // usable after it, falls through to "unknown format".
                if (label.size() == 8) break;
                if (c >= 'a' && c <= 'z')
                    label += static_cast<char>(c - 'a' + 'A');
                else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                    label += c;
            }
            if (!label.empty()) return label;
        }
    }
    return "unknown format";
}

AssetOutcome AssetCollector::add(std::vector<uint8_t> bytes,
                                 std::optional<std::string_view> name_hint) {
    const uint64_t n = bytes.size();
    // Size is tested before format, so an oversized picture counts as too large whatever it
    // contains. Exactly MAX_IMAGE_BYTES is still accepted.
    if (n > MAX_IMAGE_BYTES) {
        ++too_large;
        return {AssetOutcome::TooLarge{}};
    }
    if (const auto ext = sniff_image_ext(bytes)) {
        std::string name = asset_file_name(bytes, *ext);
        // Duplicates are looked up before the document limits, so a picture that is already kept
        // can be used again when the document is full, and its bytes are not counted twice.
        for (const ExtractedAsset& a : assets) {
            if (a.name == name) return {AssetOutcome::Stored{std::move(name)}};
        }
        // A refusal does not close the collector. With 190 MB kept, a 15 MB picture would reach
        // 205 and is refused, yet a later 5 MB one still fits.
        if (assets.size() < MAX_IMAGES_PER_DOCUMENT &&
            total_bytes + n <= MAX_IMAGE_BYTES_PER_DOCUMENT) {
            total_bytes += n;
            // The name is copied here, not moved, because the outcome returned next needs it as
            // well.
            assets.push_back({name, std::move(bytes)});
            return {AssetOutcome::Stored{std::move(name)}};
        }
        ++over_limit;
        return {AssetOutcome::OverLimit{}};
    }
    std::string label = describe_unsupported(bytes, name_hint);
    unsupported.push_back(label);
    return {AssetOutcome::Unsupported{std::move(label)}};
}

std::vector<std::string> AssetCollector::warnings() const {
    std::vector<std::string> out;
    if (!unsupported.empty()) {
        // The set removes repeats and sorts the labels, while the count covers each picture. Three
        // EMF and one BMP give "4 images in a format Tavvel cannot display (BMP, EMF) were left
        // out".
        std::set<std::string> distinct(unsupported.begin(), unsupported.end());
        std::string labels;
        for (const std::string& l : distinct) {
            if (!labels.empty()) labels += ", ";
            labels += l;
        }
        out.push_back(counted(unsupported.size(),
                              "in a format Tavvel cannot display (" + labels + ") ", "was left out",
                              "were left out"));
    }
    if (too_large)
        out.push_back(counted(too_large, "larger than 25 MB ", "was left out", "were left out"));
    if (over_limit)
        out.push_back(counted(over_limit,
                              "beyond the import limit (500 images or 200 MB per document) ",
                              "was left out", "were left out"));
    if (linked)
        out.push_back(counted(linked, "linked from outside the file ", "was not downloaded",
                              "were not downloaded"));
    if (missing)
        out.push_back(counted(missing, "could not be read from the file and ", "was left out",
                              "were left out"));
    // Notes are complete sentences and follow the counted ones in the order they were added.
    for (const std::string& note : notes) out.push_back(note);
    return out;
}

std::string image_markdown(std::string_view alt, std::string_view name) {
    std::string one_line(alt);
    // Line breaks become spaces before trimming, so breaks at either end vanish too: "\nChart\n"
    // ends up as "Chart". The escaping comes last, on the final text.
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    std::replace(one_line.begin(), one_line.end(), '\r', ' ');
    const std::string text = markdown_text::escape_source_text(text::trim_space(one_line));
    return "![" + text + "](assets/" + std::string(name) + ")";
}

// Reports a refusal without its reason; read_required is the variant that explains it.
std::optional<std::string> read_bounded(zip::Member member, uint64_t limit) {
    return zip::read_capped(member, limit);
}

Result<std::string> read_required(zip::Member member, std::string_view name, uint64_t limit,
                                  std::string_view unreadable) {
    // Starts as OverLimit because a member whose stated size is over the limit skips the read, and
    // nothing else would set the reason. When the read does run, it replaces this value on
    // refusal. A member that states no size is read under the cap.
    zip::Refusal why = zip::Refusal::OverLimit;
    std::optional<std::string> bytes;
    if (!member.declared_size || *member.declared_size <= limit)
        bytes = zip::read_capped(member, limit, &why);
    if (bytes) return std::move(*bytes);
    if (why == zip::Refusal::Unreadable) return fail(std::string(unreadable));
    return fail(zip::refusal_message(name, why, limit));
}

}  // namespace tavvel_lib::convert::assets
