#include "convert/html_charset.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>

#include "util/text.hpp"

namespace tavvel_lib::convert::html {

namespace {

constexpr std::size_t kPrescanBytes = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the name after `key` at `at` in `text` lies: "key", white space, "=", white space,
// an optional quote, then the name's characters.
struct Span {
    std::size_t start, size;
};
std::optional<Span> value_after(std::string_view text, std::size_t at, std::string_view key) {
    std::size_t i = at + key.size();
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    while (i < text.size() && space(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    const std::size_t start = i;
    while (i < text.size() && name_char(text[i])) ++i;
    if (i == start) return std::nullopt;
    return Span{start, i - start};
}

// The names WHATWG reads as windows-1252, which ICU would read as the stricter sets.
std::string converter_name(std::string name) {
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
    static constexpr std::string_view kWestern[] = {
        "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1",       "ascii",
        "us-ascii",   "cp1252",    "cp819",      "ibm819", "x-cp1252", "iso-ir-100"};
    for (std::string_view w : kWestern)
        if (folded == w) return "windows-1252";
    return name;
}

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// The bytes in the set `name`, as UTF-8; nothing when ICU has no such set.
std::optional<std::string> transcode(std::string_view bytes, const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> from(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !from) return std::nullopt;
    status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> to(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !to) return std::nullopt;
    // One pass through a pivot buffer; the output grows as it fills.
    std::string out;
    out.resize(bytes.size() + bytes.size() / 2 + 16);
    char* target = out.data();
    const char* source = bytes.data();
    UChar pivot[4096];
    UChar* pivot_source = pivot;
    UChar* pivot_target = pivot;
    for (;;) {
        status = U_ZERO_ERROR;
        char* const target_limit = out.data() + out.size();
        ucnv_convertEx(to.get(), from.get(), &target, target_limit, &source,
                       bytes.data() + bytes.size(), pivot, &pivot_source, &pivot_target,
                       pivot + 4096, false, true, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            const std::size_t written = static_cast<std::size_t>(target - out.data());
            out.resize(out.size() * 2);
            target = out.data() + written;
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        break;
    }
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

}  // namespace

std::optional<std::string> declared_charset(std::string_view bytes) {
    std::string head(bytes.substr(0, std::min(bytes.size(), kPrescanBytes)));
    std::transform(head.begin(), head.end(), head.begin(), lower);
    const std::string_view text = head;
    if (text.starts_with("<?xml")) {
        const std::size_t end = text.find("?>");
        const std::size_t at = text.find("encoding");
        if (at != std::string_view::npos && at < end) {
            if (const auto v = value_after(text.substr(0, end), at, "encoding"))
                return std::string(bytes.substr(v->start, v->size));
        }
    }
    for (std::size_t at = text.find("<meta"); at != std::string_view::npos;
         at = text.find("<meta", at + 5)) {
        const std::size_t end = std::min(text.find('>', at), text.size());
        const std::size_t key = text.substr(0, end).find("charset", at);
        if (key == std::string_view::npos) continue;
        if (const auto v = value_after(text.substr(0, end), key, "charset"))
            return std::string(bytes.substr(v->start, v->size));
    }
    return std::nullopt;
}

Result<std::string> decode_page(std::string_view bytes) {
    std::string charset;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        if (!util::valid_utf8(bytes)) return fail(std::string(kNotUtf8));
        return std::string(bytes);
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        charset = bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (util::valid_utf8(bytes)) {
        // A page that is UTF-8 is read so, whatever it says: a legacy text is all but never
        // valid UTF-8 by chance, while pages re-saved as UTF-8 keep their old declaration.
        return std::string(bytes);
    } else {
        const auto declared = declared_charset(bytes);
        if (!declared) return fail(std::string(kNotUtf8));
        std::string folded = *declared;
        std::transform(folded.begin(), folded.end(), folded.begin(), lower);
        // Declared Unicode in bytes that are not: by the HTML rules such a page is UTF-8,
        // which these bytes are not.
        if (folded.starts_with("utf") || folded.starts_with("ucs") || folded.starts_with("unicode"))
            return fail(std::string(kNotUtf8));
        charset = converter_name(*declared);
    }
    auto text = transcode(bytes, charset);
    if (!text) return fail(std::string(kNotUtf8));
    if (std::string_view(*text).starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
    return std::move(*text);
}

}  // namespace tavvel_lib::convert::html
