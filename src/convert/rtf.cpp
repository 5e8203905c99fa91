#include "convert/rtf.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "convert/char_class.hpp"
#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/rtf_tokens.hpp"
#include "convert/trim.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::rtf {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool scalar_value(int64_t cp) {
    return cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Groups whose content is never document text.
bool skipped_destination(std::string_view w) {
    static constexpr std::string_view kNames[] = {
        "fonttbl", "colortbl",  "filetbl",           "stylesheet",
        "info",    "listtable", "listoverridetable", "revtbl",
        "rsidtbl", "xmlnstbl",  "fldinst",           "objdata",
        "header",  "headerl",   "headerr",           "headerf",
        "footer",  "footerl",   "footerr",           "footerf"};
    for (std::string_view n : kNames)
        if (w == n) return true;
    return false;
}

// Words that stand for one character.
std::optional<uint32_t> symbol(std::string_view w) {
    if (w == "lquote") return 0x2018;
    if (w == "rquote") return 0x2019;
    if (w == "ldblquote") return 0x201C;
    if (w == "rdblquote") return 0x201D;
    if (w == "bullet") return 0x2022;
    if (w == "endash") return 0x2013;
    if (w == "emdash") return 0x2014;
    if (w == "~") return 0x00A0;
    if (w == "tab" || w == "cell" || w == "nestcell") return ' ';
    if (w == "line" || w == "row" || w == "nestrow") return '\n';
    return std::nullopt;
}

struct GroupState {
    bool bold = false, italic = false;
    int32_t uc = 1;
};

class MarkdownWalk {
  public:
    MarkdownWalk(std::optional<CodePage> page, const CancelFlag* cancel, bool html = false)
        : page_(page), cancel_(cancel), html_(html) {
        if (html_) out_ = "<p>";
    }

    // False when the cancel flag was seen set.
    bool token(const Token& t) {
        if (cancel_ && ++count_ % limits::kCancelCheckEvents == 0 &&
            cancel_->load(std::memory_order_relaxed)) {
            cancelled_ = true;
        }
        if (cancelled_) return false;
        using K = Token::Kind;
        // Skipping first, as in every walk of these files.
        // "\*" skips the group it stands in, whatever its destination.
        if (t.kind == K::Ignorable) {
            if (!skipping_) start_skip();
            return true;
        }
        if (t.kind == K::Open) {
            ++depth_;
            stack_.push_back(state_);
            fallback_left_ = 0;
            return true;
        }
        if (t.kind == K::Close) {
            if (skipping_ && skip_depth_ >= depth_) skipping_ = false;
            if (depth_ > 0) --depth_;
            fallback_left_ = 0;
            if (!stack_.empty()) {
                const GroupState outer = stack_.back();
                stack_.pop_back();
                state_ = outer;
            }
            return true;
        }
        // A picture is often written twice, for new readers inside "\*" and for old ones
        // outside it, so the larger count is the number of pictures.
        if (t.kind == K::Word && t.text == "pict") {
            if (skipping_) {
                ++pictures_skipped_;
            } else {
                ++pictures_shown_;
                start_skip();
            }
            return true;
        }
        if (t.kind == K::Word && skipped_destination(t.text)) {
            if (!skipping_) start_skip();
            return true;
        }
        if (skipping_) return true;

        switch (t.kind) {
            case K::Text:
                text(t.text);
                break;
            case K::Hex:
                if (consume_fallback()) break;
                character(decode_byte(static_cast<uint8_t>(*t.param), page_));
                break;
            case K::Word:
                word(t);
                break;
            default:
                break;
        }
        return true;
    }

    // The preview page's body.
    std::string finish_html() {
        close_styles();
        out_ += "</p>";
        return std::move(out_);
    }

    Walked finish() {
        close_styles();
        Walked w;
        w.markdown = markdown_text::escape_line_starts(limit_blank_lines(out_));
        w.pictures = std::max(pictures_shown_, pictures_skipped_);
        return w;
    }
    bool cancelled() const { return cancelled_; }

  private:
    void start_skip() {
        skipping_ = true;
        skip_depth_ = depth_;
    }

    // The fallback characters after a Unicode escape are for readers that lack it.
    bool consume_fallback() {
        if (fallback_left_ == 0) return false;
        --fallback_left_;
        return true;
    }

    void text(std::string_view run) {
        while (fallback_left_ > 0 && !run.empty()) {
            std::size_t n = 1;
            while (n < run.size() && (static_cast<unsigned char>(run[n]) & 0xC0) == 0x80) ++n;
            run.remove_prefix(n);
            --fallback_left_;
        }
        if (!run.empty()) emit(run);
    }

    void character(uint32_t cp) {
        std::string s;
        char_class::append_utf8(s, cp);
        emit(s);
    }

    // Emphasis is written where text is, so a marker never stands beside white space only
    // and never spans a paragraph break.
    void emit(std::string_view piece) {
        if (html_) return emit_html(piece);
        const std::size_t lead = trim::leading_space(piece);
        if (lead == piece.size()) {
            markdown_text::append_source_text(out_, piece);
            return;
        }
        if (bold_written_ && !state_.bold) close_marker(bold_written_, "**");
        if (italic_written_ && !state_.italic) close_marker(italic_written_, "*");
        markdown_text::append_source_text(out_, piece.substr(0, lead));
        if (!bold_written_ && state_.bold) {
            out_ += "**";
            bold_written_ = true;
        }
        if (!italic_written_ && state_.italic) {
            out_ += "*";
            italic_written_ = true;
        }
        markdown_text::append_source_text(out_, piece.substr(lead));
    }

    // Tags are reopened whole on every change, so they always nest.
    void emit_html(std::string_view piece) {
        if (!trim::both(piece).empty() &&
            (bold_written_ != state_.bold || italic_written_ != state_.italic)) {
            close_styles();
            if (state_.bold) out_ += "<strong>";
            if (state_.italic) out_ += "<em>";
            bold_written_ = state_.bold;
            italic_written_ = state_.italic;
        }
        out_ += html_escape(piece);
    }

    void close_styles() {
        if (html_) {
            if (italic_written_) out_ += "</em>";
            if (bold_written_) out_ += "</strong>";
            bold_written_ = italic_written_ = false;
            return;
        }
        if (italic_written_) close_marker(italic_written_, "*");
        if (bold_written_) close_marker(bold_written_, "**");
    }

    // The marker goes before the white space that ends the text, where it can close.
    void close_marker(bool& written, std::string_view marker) {
        const std::size_t space = trim::trailing_space(out_);
        const std::string tail = out_.substr(out_.size() - space);
        out_.resize(out_.size() - space);
        out_ += marker;
        out_ += tail;
        written = false;
    }

    void word(const Token& t) {
        const std::string_view w = t.text;
        if (consume_fallback()) return;
        if (w == "u") {
            if (!t.param) return;
            const int64_t p = *t.param;
            if (p >= 0 && p <= 255) {
                character(decode_byte(static_cast<uint8_t>(p), page_));
            } else {
                const int64_t cp = p < 0 ? p + 65536 : p;
                if (scalar_value(cp)) character(static_cast<uint32_t>(cp));
            }
            fallback_left_ = state_.uc > 0 ? state_.uc : 0;
        } else if (w == "uc") {
            state_.uc = t.param.value_or(1);
        } else if (w == "b") {
            state_.bold = !t.param || *t.param == 1;
        } else if (w == "i") {
            state_.italic = !t.param || *t.param == 1;
        } else if (w == "plain") {
            state_.bold = state_.italic = false;
        } else if (w == "par" && html_) {
            close_styles();
            out_ += "</p><p>";
            state_.bold = state_.italic = false;
        } else if (w == "par") {
            close_styles();
            out_ += "\n\n";
        } else if (const auto cp = symbol(w)) {
            character(*cp);
        }
    }

    static std::string limit_blank_lines(std::string_view buffer) {
        std::string out;
        std::size_t blanks = 0;
        std::size_t start = 0;
        while (start < buffer.size()) {
            std::size_t end = buffer.find('\n', start);
            const bool last = end == std::string_view::npos;
            if (last) end = buffer.size();
            std::string_view line = buffer.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!trim::both(line).empty()) {
                out += line;
                out += '\n';
                blanks = 0;
            } else if (++blanks <= 2) {
                out += '\n';
            }
            start = end + 1;
        }
        return std::string(trim::both(out));
    }

    std::optional<CodePage> page_;
    const CancelFlag* cancel_;
    bool html_ = false;
    uint64_t count_ = 0;
    bool cancelled_ = false;
    std::string out_;
    std::vector<GroupState> stack_;
    GroupState state_;
    std::size_t depth_ = 0, skip_depth_ = 0;
    bool skipping_ = false;
    bool bold_written_ = false, italic_written_ = false;
    int64_t fallback_left_ = 0;
    uint64_t pictures_shown_ = 0, pictures_skipped_ = 0;
};

// One iconv conversion of a single byte of the page; nothing where glibc refuses it.
std::optional<uint32_t> iconv_byte(uint8_t value, CodePage page) {
    const std::string name = "WINDOWS-" + std::to_string(page);
    iconv_t cd = ::iconv_open("UTF-32LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in = static_cast<char>(value);
    std::array<unsigned char, 8> out{};
    char* inp = &in;
    std::size_t inleft = 1;
    char* outp = reinterpret_cast<char*>(out.data());
    std::size_t outleft = out.size();
    const std::size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || out.size() - outleft < 4) return std::nullopt;
    return static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
           static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
}

}  // namespace

std::optional<CodePage> detect_codepage(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.size(), 512));
    const std::size_t at = window.find("\\ansicpg");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 8;
    uint64_t value = 0;
    std::size_t digits = 0;
    while (i < window.size() && window[i] >= '0' && window[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(window[i] - '0');
        if (value > UINT32_MAX) return std::nullopt;
        ++i;
        ++digits;
    }
    if (digits == 0 || value < 1250 || value > 1258) return std::nullopt;
    return static_cast<CodePage>(value);
}

uint32_t decode_byte(uint8_t value, std::optional<CodePage> page) {
    if (value < 0x80 || !page) return value;
    // Each page's upper half is built once; iconv is asked 128 times per page per process.
    static std::array<std::array<uint32_t, 128>, 9> tables{};
    static std::array<bool, 9> built{};
    static std::mutex lock;
    const std::size_t index = *page - 1250;
    std::lock_guard guard(lock);
    if (!built[index]) {
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            const auto cp = iconv_byte(static_cast<uint8_t>(b), *page);
            tables[index][b - 0x80] = cp ? *cp : (b <= 0x9F ? b : kReplacement);
        }
        built[index] = true;
    }
    return tables[index][value - 0x80];
}

Result<Walked> to_markdown(std::string_view text, std::optional<CodePage> page,
                           const CancelFlag* cancel) {
    MarkdownWalk walk(page, cancel);
    const Status tokens = tokenize(text, [&](const Token& t) { (void)walk.token(t); });
    if (walk.cancelled()) return fail(ErrorKind::Cancelled, std::string(kCancelledMessage));
    if (!tokens) return fail(tokens.error());
    return walk.finish();
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    util::append_html_escaped(out, text);
    return out;
}

Result<std::string> html_body(std::string_view text, std::optional<CodePage> page) {
    MarkdownWalk walk(page, nullptr, true);
    TRY(tokenize(text, [&](const Token& t) { (void)walk.token(t); }));
    return walk.finish_html();
}

Result<std::string> convert_to_html(const SourceFile& source) {
    const std::string bytes = TRY(read_source(source, util::kMaxDocumentBytes));
    const std::string body = TRY(html_body(util::lossy_utf8(bytes), detect_codepage(bytes)));
    return std::string(kPreviewHead) + body + "</body>\n</html>";
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    const std::string bytes = TRY(read_source(source, util::kMaxDocumentBytes));
    const auto page = detect_codepage(bytes);
    const std::string text = util::lossy_utf8(bytes);
    Walked walked = TRY(to_markdown(text, page, &cancel));
    ConvertedDocument doc;
    doc.title = fallback_title;
    doc.markdown = std::move(walked.markdown);
    doc.source_format = "rtf";
    doc.source_path = source_path;
    if (const uint64_t n = walked.pictures; n != 0) {
        const bool one = n == 1;
        doc.warnings.push_back(std::to_string(n) + " image" + (one ? "" : "s") +
                               " in the RTF file " + (one ? "was" : "were") +
                               " left out; Tavvel does not convert images from RTF");
    }
    return doc;
}

}  // namespace tavvel_lib::convert::rtf
