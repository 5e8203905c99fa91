/*
 * Turns a Word package into one Markdown document. The title comes from the core properties or the
 * fallback, then the text parts are read and the footnotes, endnotes and body are walked in that
 * order. The walks share the numbering, the notes and the asset collector, so their order matters
 * and the list counters are reset after each note part. The body's blocks then become Markdown,
 * followed by the note definitions, and what was lost or damaged is told in the warnings. Only a
 * package that cannot be opened, an unusable main part, a failed walk or a cancel makes the
 * conversion fail.
 */
#include "convert/docx.hpp"

#include "convert/assets.hpp"
#include "convert/limits.hpp"
#include "convert/markdown_text.hpp"
#include "convert/xml.hpp"
#include "text/trim.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::convert::docx {

namespace {

// Collects the text inside a title element, whatever its namespace prefix. Text and references
// arrive as separate events and are joined in the buffer until the element closes.
class TitleReader : public xml::Events {
  public:
    bool start(const xml::Element& e) override {
        if (xml::local_name(e.name()) == "title") {
            // A title that opens inside another restarts the text, but the depth goes on counting,
            // so capture ends only with the outer element.
            buffer_.clear();
            capturing_ = true;
            ++depth_;
        } else if (capturing_) {
            ++depth_;
        }
        return true;
    }
    bool end(const xml::Element&) override {
        // The depth is lowered only while capturing, so end tags outside a title leave it at zero.
        if (capturing_ && --depth_ == 0) {
            capturing_ = false;
            // An empty title does not wipe out one captured earlier.
            if (!buffer_.empty()) captured_ = buffer_;
        }
        return true;
    }
    bool text(std::string_view t) override {
        if (capturing_) buffer_ += t;
        return true;
    }
    bool reference(std::string_view name) override {
        if (capturing_) buffer_ += xml_ref_text(name);
        return true;
    }
    // The last title read, also one cut short by the end of the part.
    std::string title() const { return capturing_ && !buffer_.empty() ? buffer_ : captured_; }

  private:
    std::string buffer_;
    std::string captured_;
    bool capturing_ = false;
    int depth_ = 0;
};

// Fills the caller's map from the Relationship elements. It holds a reference, so the map must
// outlive the reader.
class RelsReader : public xml::Events {
  public:
    explicit RelsReader(Rels& rels) : rels_(rels) {}
    bool start(const xml::Element& e) override {
        if (xml::local_name(e.name()) != "Relationship") return true;
        const auto id = xml::attr(e, "Id");
        const auto target = xml::attr(e, "Target");
        // Without an Id nothing could look the entry up, and without a Target it would lead
        // nowhere, so such an element is skipped.
        if (!id || !target) return true;
        const auto mode = xml::attr(e, "TargetMode");
        // A repeated Id replaces the earlier entry. Only the exact value "External" marks a target
        // as outside the package; a missing mode means inside.
        rels_[*id] = Rel{xml_decode_refs(*target), mode && *mode == "External"};
        return true;
    }
    bool end(const xml::Element&) override { return true; }
    bool text(std::string_view) override { return true; }
    bool reference(std::string_view) override { return true; }

  private:
    Rels& rels_;
};

// Counts comment elements by local name; their text is ignored because only the number goes into a
// warning.
class CommentCounter : public xml::Events {
  public:
    bool start(const xml::Element& e) override {
        if (xml::local_name(e.name()) == "comment") ++count;
        return true;
    }
    bool end(const xml::Element&) override { return true; }
    bool text(std::string_view) override { return true; }
    bool reference(std::string_view) override { return true; }
    uint64_t count = 0;
};

// The texts of the package's parts, held while the walks run. The document is required; an empty
// optional means the part was absent or unusable, and the conversion goes on without it.
struct Parts {
    std::string document;
    std::optional<std::string> numbering, styles, footnotes, endnotes, comments, document_rels,
        footnote_rels, endnote_rels;
};

// Lines of code in a row make one fenced block; blank lines at its edges are dropped.
void write_code(std::string& out, const std::vector<Block>& blocks, std::size_t& i) {
    // The block at i must be a code block on entry. The views point into the blocks, so nothing is
    // copied until the lines are joined.
    std::vector<std::string_view> lines;
    for (; i < blocks.size() && blocks[i].kind == BlockKind::Code; ++i)
        lines.push_back(blocks[i].text);
    // The loop stopped one past the last code block. Stepping back leaves i on that block, because
    // the caller's own loop adds one again.
    --i;
    std::size_t first = 0, last = lines.size();
    while (first < last && text::trim_space(lines[first]).empty()) ++first;
    while (last > first && text::trim_space(lines[last - 1]).empty()) --last;
    // A run of nothing but blank lines writes no fence at all.
    if (first == last) return;
    std::string joined;
    // Only the edges were trimmed, so the lines "", "x", "", "y", " " become "x", a blank line and
    // "y" in one fence.
    for (std::size_t k = first; k < last; ++k) {
        if (k > first) joined += '\n';
        joined += lines[k];
    }
    out += markdown_text::fenced_block(joined) + "\n\n";
}

// Writes the blocks in order. List items end in a single newline so that they stay together, while
// headings, paragraphs and images bring their own blank line.
std::string block_markdown(const std::vector<Block>& blocks) {
    std::string out;
    bool after_list = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        // The last list item ended with one newline only. This adds the blank line that keeps the
        // next block from being read as part of the list.
        if (b.kind != BlockKind::ListItem && after_list) out += '\n';
        after_list = b.kind == BlockKind::ListItem;
        switch (b.kind) {
            case BlockKind::Heading:
                out +=
                    std::string(b.level, '#') + " " + markdown_text::heading_text(b.text) + "\n\n";
                break;
            case BlockKind::Code:
                // This may take several blocks at once and moves i to the last one taken.
                write_code(out, blocks, i);
                break;
            case BlockKind::Paragraph:
            case BlockKind::Image:
                out += b.text + "\n\n";
                break;
            case BlockKind::ListItem:
                // Two spaces for each level, so level 2 is indented by four. This i is the indent
                // counter and hides the block index inside the loop.
                for (uint8_t i = 0; i < b.level; ++i) out += "  ";
                out += "- " + b.text + "\n";
                break;
            case BlockKind::Table:
                out += table::format_markdown_table(b.rows) + "\n";
                break;
        }
    }
    return out;
}

// For one, the first text is used whole; otherwise the number is put before the tail, which
// therefore starts with a space. With 3 the drawings warning begins "3 drawings".
std::string counted(uint64_t n, std::string_view one, std::string_view many_tail) {
    return n == 1 ? std::string(one) : std::to_string(n) + std::string(many_tail);
}

}  // namespace

std::optional<std::string> read_part(zip::Archive& archive, std::string_view name) {
    const auto member = archive.find(name);
    if (!member) return std::nullopt;
    // The limit is applied while reading, before the UTF-8 check. The result does not say which
    // test failed, so callers treat every unusable part as absent.
    auto bytes = assets::read_bounded(*member, assets::MAX_PART_BYTES);
    if (!bytes || !util::valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// A damaged or oversized part is only logged. The relationships read before the walk stopped are
// kept, so links that come early in the part still work.
Rels parse_rels(const std::optional<std::string>& text, const CancelFlag* cancel) {
    Rels rels;
    if (!text) return rels;
    RelsReader reader(rels);
    const xml::WalkEnd end = xml::walk(*text, reader, cancel);
    if (end.ending == xml::Ending::Malformed || end.ending == xml::Ending::TooLarge)
        log::warn("tavvel_lib::convert::docx: XML parse error in DOCX relationships: {}",
                  end.error);
    return rels;
}

Result<ConvertedDocument> convert(const SourceFile& source, const std::string& fallback_title,
                                  const std::string& source_path, const CancelFlag& cancel) {
    zip::Archive archive = TRY(zip::Archive::open(source.fd));

    std::string title;
    if (auto core = read_part(archive, "docProps/core.xml")) {
        TitleReader reader;
        (void)xml::walk(std::move(*core), reader);
        // The title is trimmed before the test for emptiness, so one made of spaces also gives way
        // to the fallback.
        title = std::string(text::trim_space(reader.title()));
    }
    if (title.empty()) title = fallback_title;
    TRY(check_cancel(cancel));

    Parts parts;
    {
        // A part too large to read names the bound it broke; any other failure is a package
        // without a document.
        constexpr std::string_view kNoDocument = "No word/document.xml found in DOCX";
        const auto member = archive.find("word/document.xml");
        if (!member) return fail(std::string(kNoDocument));
        parts.document = TRY(assets::read_required(*member, "word/document.xml",
                                                   assets::MAX_PART_BYTES, kNoDocument));
        // Unlike the optional parts, a main part that is not UTF-8 ends the conversion, since
        // there would be nothing to convert.
        if (!util::valid_utf8(parts.document)) return fail(std::string(kNoDocument));
    }
    // From here on a missing part is no error. The text parts are read before any walk asks for
    // pictures, so pictures cannot use up the inflate budget first.
    parts.numbering = read_part(archive, "word/numbering.xml");
    parts.styles = read_part(archive, "word/styles.xml");
    parts.footnotes = read_part(archive, "word/footnotes.xml");
    parts.endnotes = read_part(archive, "word/endnotes.xml");
    parts.comments = read_part(archive, "word/comments.xml");
    parts.document_rels = read_part(archive, "word/_rels/document.xml.rels");
    parts.footnote_rels = read_part(archive, "word/_rels/footnotes.xml.rels");
    parts.endnote_rels = read_part(archive, "word/_rels/endnotes.xml.rels");
    TRY(check_cancel(cancel));

    assets::AssetCollector collector;
    Notes notes;
    docx_numbering::Numbering numbering =
        docx_numbering::Numbering::parse(parts.numbering, parts.styles);
    // Gives the walker a picture's bytes, or the reason there are none. It refers to the local
    // archive, so it must not be kept after this function returns.
    const ReadMedia read_media = [&archive](const std::string& name) {
        MediaRead out;
        const auto member = archive.find(name);
        if (!member) {
            // Once the inflate budget is spent nothing is read, found or not.
            out.kind =
                archive.budget_spent() ? MediaRead::Kind::OverBudget : MediaRead::Kind::NotFound;
            return out;
        }
        auto bytes = assets::read_bounded(*member, assets::MAX_IMAGE_BYTES);
        if (!bytes) {
            // A failed read with budget left is reported as TooBig, whatever made it fail.
            out.kind =
                archive.budget_spent() ? MediaRead::Kind::OverBudget : MediaRead::Kind::TooBig;
            return out;
        }
        out.kind = MediaRead::Kind::Found;
        out.bytes.assign(bytes->begin(), bytes->end());
        return out;
    };

    // These two flags gather damage from all three walks, so one bad note part is enough for a
    // warning, and several still give only one.
    bool malformed = false;
    bool too_large = false;
    uint64_t output_bytes = 0;
    // Walks one note part with its own relationships, since the same relationship id can mean
    // another target in each part. A missing part is a success with nothing done.
    auto note_walk = [&](const std::optional<std::string>& part,
                         const std::optional<std::string>& rels_text, WalkMode mode) -> Status {
        if (!part) return ok();
        const Rels rels = parse_rels(rels_text, &cancel);
        // A set flag may have ended the reading of the relationships early, so it is checked
        // before the incomplete map is used.
        TRY(check_cancel(cancel));
        const WalkContext context{numbering, rels,   notes,       read_media,
                                  collector, cancel, output_bytes};
        const WalkResult r = TRY(walk(context, mode, *part));
        malformed = malformed || r.malformed;
        too_large = too_large || r.too_large;
        // Without this the next walk would go on counting: a footnote list that ended at 3 would
        // make the body's first item of that list 4.
        numbering.reset_counters();
        return ok();
    };
    // Both note parts go before the body, whose walk counts the references that have no note text.
    TRY(note_walk(parts.footnotes, parts.footnote_rels, WalkMode::Footnotes));
    TRY(note_walk(parts.endnotes, parts.endnote_rels, WalkMode::Endnotes));

    const Rels body_rels = parse_rels(parts.document_rels, &cancel);
    TRY(check_cancel(cancel));
    const WalkContext body_context{numbering, body_rels, notes,       read_media,
                                   collector, cancel,    output_bytes};
    // The document text is given away here and must not be read from parts afterwards.
    WalkResult body = TRY(walk(body_context, WalkMode::Body, std::move(parts.document)));
    malformed = malformed || body.malformed;
    too_large = too_large || body.too_large;

    ConvertedDocument doc;
    doc.title = std::move(title);
    // Blocks end in blank lines; trimming them lets the definitions below follow after exactly
    // one.
    doc.markdown = std::string(text::trim_space(block_markdown(body.blocks)));
    std::vector<std::string> definitions;
    // A note's number is its place in the order list plus one, so the first entry becomes [^1]. An
    // entry without text still gets an empty definition, which keeps the later numbers in step.
    for (std::size_t i = 0; i < notes.order.size(); ++i) {
        const auto it = notes.texts.find(notes.order[i]);
        const std::string text = it == notes.texts.end() ? std::string() : it->second;
        definitions.push_back("[^" + std::to_string(i + 1) + "]: " + text);
    }
    if (!definitions.empty()) {
        doc.markdown += "\n\n";
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            if (i) doc.markdown += '\n';
            doc.markdown += definitions[i];
        }
    }
    doc.source_format = "docx";
    doc.source_path = source_path;

    // The collector's warnings come first and those below are added in a fixed order.
    doc.warnings = collector.warnings();
    if (body.drawings_left_out)
        doc.warnings.push_back(counted(
            body.drawings_left_out, "1 drawing (charts, shapes or other drawings) was left out",
            " drawings (charts, shapes or other drawings) were left out"));
    if (body.tracked_changes)
        doc.warnings.push_back(
            "The document contains tracked changes; it was converted as if all changes were "
            "accepted");
    if (parts.comments) {
        CommentCounter counter;
        (void)xml::walk(std::move(*parts.comments), counter, &cancel);
        // A cancel can end the count early, so the flag is checked before the number is put into a
        // warning.
        TRY(check_cancel(cancel));
        if (counter.count == 1)
            doc.warnings.push_back("The document has 1 comment; it was not carried over");
        else if (counter.count > 1)
            doc.warnings.push_back("The document has " + std::to_string(counter.count) +
                                   " comments; they were not carried over");
    }
    if (body.nested_tables)
        doc.warnings.push_back("Nested tables were flattened into the text of their cell");
    if (body.missing_notes)
        doc.warnings.push_back(std::to_string(body.missing_notes) +
                               " footnote or endnote reference(s) had no note text and were left "
                               "out");
    if (malformed)
        doc.warnings.push_back(
            "The document's XML is malformed; conversion stopped at the damaged part");
    if (too_large) doc.warnings.push_back(std::string(limits::kXmlTooLarge));
    // These warnings are made while labels are built, so they are complete only once all the walks
    // are done.
    for (const std::string& w : numbering.warnings) doc.warnings.push_back(w);
    doc.assets = std::move(collector.assets);
    return doc;
}

}  // namespace tavvel_lib::convert::docx
