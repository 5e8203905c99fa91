/*
 * Plays an input as one turn of editing tool calls on a document. Reader deals out bytes and
 * NUL-ended texts, from which operations are built and gathered into a batch. A flush sends the
 * batch through call, which runs the tool on the working copy, checks its edits against the text
 * before it and adds them to the list for the turn. At the end the whole list is replayed on the
 * starting text. Order matters throughout: operations must run in the order they are read for the
 * replay to mean anything.
 */
#include "support/edit_mutations_fuzz.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat/tools_frame.hpp"
#include "support/mutation_applier.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tavvel_test {

namespace {

using tavvel_lib::Json;
namespace tools = tavvel_lib::services::chat::tools;
using tavvel_lib::services::chat::types::DocumentContext;

[[noreturn]] void broken(const char* promise, const std::string& detail) {
    std::fprintf(stderr, "edit promise broken: %s\n%s\n", promise, detail.c_str());
    std::abort();
}

// A cursor over the input that never fails: past the end, byte gives 0 and segment an empty
// string, so its users need no checks of their own.
class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size)
        : bytes_(reinterpret_cast<const char*>(data), size) {}
    bool done() const { return at_ >= bytes_.size(); }
    uint8_t byte() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
    // The bytes up to the next NUL (which is used up) or the end.
    std::string segment() {
        if (done()) return {};
        const std::size_t nul = bytes_.find('\0', at_);
        const std::size_t end = nul == std::string_view::npos ? bytes_.size() : nul;
        std::string out(bytes_.substr(at_, end - at_));
        // Without a closing NUL this is one past the size, which is why done compares with >= and
        // not with ==.
        at_ = end + 1;
        return out;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The end
// counts as a boundary, so loops that move forward stop there.
bool is_boundary(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// A piece of the text the fuzzer points at, sometimes changed the ways a model misquotes: in
// upper case, with its blanks doubled, or with one character left out.
std::string quote_from(std::string_view text, Reader& in, uint8_t how) {
    if (text.empty()) return "x";
    // The byte is scaled to the length: in 512 bytes of text, 128 gives 256. Since 255/256 is the
    // largest share, the start stays inside the text.
    std::size_t from = in.byte() * text.size() / 256;
    // Takes at least one byte, and a share of what follows: with from at 256 of 512, a second byte
    // of 64 gives 321. Both ends are then moved outwards so that no character is cut.
    std::size_t to = from + 1 + in.byte() * (text.size() - from) / 256;
    while (from > 0 && !is_boundary(text, from)) --from;
    to = std::min(to, text.size());
    while (to < text.size() && !is_boundary(text, to)) ++to;
    std::string quote(text.substr(from, to - from));
    // The low two bits choose the misquote; 0 leaves the quote exact.
    switch (how & 3) {
        case 1:
            quote = tavvel_lib::util::ascii_upper(quote);
            break;
        case 2: {
            std::string doubled;
            for (char c : quote) doubled += c == ' ' ? std::string("  ") : std::string(1, c);
            quote = doubled;
            break;
        }
        case 3:
            if (quote.size() > 8) {
                // Goes back to the start of the middle character and forward to the next one, so a
                // character of several bytes is removed whole. Quotes of eight bytes or fewer stay
                // as they are.
                std::size_t mid = quote.size() / 2;
                while (mid > 0 && !is_boundary(quote, mid)) --mid;
                std::size_t next = mid + 1;
                while (next < quote.size() && !is_boundary(quote, next)) ++next;
                quote.erase(mid, next - mid);
            }
            break;
        default:
            break;
    }
    return quote;
}

std::string position_from(std::string_view text, Reader& in, uint8_t how) {
    // Three bits choose the form, and the bits above them go to quote_from as its kind of
    // misquote. The forms differ in capitals and blanks on purpose, and case 5 passes any text at
    // all as a position.
    switch (how & 7) {
        case 0:
            return "start";
        case 1:
            return " End ";
        case 2:
            return "after line " + std::to_string(in.byte() % 12);
        case 3:
            return "after: " + in.segment();
        case 4:
            return "before: " + in.segment();
        case 5:
            return in.segment();
        case 6:
            return "after: " + quote_from(text, in, how >> 3);
        default:
            return "before:" + quote_from(text, in, how >> 3);
    }
}

// Runs one tool call and checks that its edits take the text before it to the text after it.
void call(const std::string& tool, const Json& input, DocumentContext& context,
          std::vector<TextMutation>& all) {
    // A copy, because the tool changes the context's content in place.
    const std::string before = context.content;
    // The editing arms themselves, as the tool table runs them: the fuzz build holds the
    // document tools without the table's arms that reach beyond the document.
    const auto result = tool == "edit_document"
                            ? tools::execute_edit_document(input, context.content)
                            : tools::execute_append_content(input, context.content);
    if (result.is_error()) broken("a well-formed call does not fail", result.output);
    const auto applied = apply_mutations(before, result.mutations);
    if (!applied) broken("every edit of a call applies", applied.error().message());
    if (*applied != context.content) {
        // The input may hold bytes that are not UTF-8, on which a plain dump would throw; they are
        // replaced in the message instead.
        broken("the edits of a call give its working copy",
               input.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // Applies to edit_document alone, and only when it made edits; a call whose text was not found
    // may answer otherwise.
    if (!result.mutations.empty() && tool == "edit_document" &&
        !result.output.starts_with("AGENT_STOP:EDIT_REVIEW:")) {
        broken("a call with edits stops for review", result.output);
    }
    for (const auto& m : result.mutations) all.push_back(m);
}

}  // namespace

int edit_mutations_fuzz_one(const uint8_t* data, std::size_t size) {
    Reader in(data, size);
    DocumentContext context;
    context.content = in.segment();
    const std::string start = context.content;
    std::vector<TextMutation> all;
    Json operations = Json::array();
    // Sends the gathered operations as a single call and starts a new batch. With nothing gathered
    // it does nothing, so it can be called freely.
    auto flush = [&] {
        if (operations.empty()) return;
        call("edit_document", Json{{"operations", operations}}, context, all);
        operations = Json::array();
    };
    // A reference, so it follows the working copy after each flush. Quotes within a batch are
    // therefore taken from the text as it was before that batch.
    const std::string& text = context.content;
    // At most 64 operations are run, which bounds the work for long inputs.
    for (int steps = 0; !in.done() && steps < 64; ++steps) {
        const uint8_t kind = in.byte();
        // The low three bits of the kind choose the operation and the upper five tune it. For 0x61
        // the operation is 1, a replace with a quoted find, and how is 12: an exact quote, with
        // match_all and case_sensitive both on.
        const uint8_t how = kind >> 3;
        switch (kind & 7) {
            case 0:
            case 1: {
                // Read into a variable of its own first, since the replacement is the next segment
                // of the input.
                const std::string find = (kind & 7) == 0 ? in.segment() : quote_from(text, in, how);
                operations.push_back({{"action", "replace"},
                                      {"find", find},
                                      {"replace", in.segment()},
                                      {"match_all", (how & 4) != 0},
                                      {"case_sensitive", (how & 8) != 0}});
                break;
            }
            case 2:
            case 3: {
                const std::string find = (kind & 7) == 2 ? in.segment() : quote_from(text, in, how);
                operations.push_back(
                    {{"action", "delete"}, {"find", find}, {"match_all", (how & 4) != 0}});
                break;
            }
            case 4:
            case 5: {
                const std::string position = position_from(text, in, how);
                operations.push_back(
                    {{"action", "insert"}, {"position", position}, {"content", in.segment()}});
                break;
            }
            case 6: {
                // Waiting edits come earlier in the input, so they have to reach the document
                // before the append does.
                flush();
                Json input = {{"content", in.segment()}};
                if (how & 1) input["separator"] = in.segment();
                call("append_content", input, context, all);
                break;
            }
            default:
                flush();
                break;
        }
        // The top bit ends the batch after this operation; without it operations gather until an
        // append, a kind of 7 or the end.
        if (kind & 0x80) flush();
    }
    flush();
    // Each call was checked against the text just before it; this applies the edits of all calls
    // in one run from the starting text.
    const auto replayed = apply_mutations(start, all);
    if (!replayed) broken("the turn's edits apply in order", replayed.error().message());
    if (*replayed != context.content) broken("the turn's edits give the working copy", "");
    return 0;
}

}  // namespace tavvel_test
