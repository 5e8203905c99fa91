// Rendering: walks a parsed program with a stack of contexts (for ../), data frames (@index,
// @key, @first, @last, @root), block parameters and the inline partials in scope. Every
// write, step and nesting level is counted against the engine's bounds.

#include "tavvels/template/template_render.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/count.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::tavvels::template_engine {

using syntax::Call;
using syntax::Expr;
using syntax::Node;
using syntax::Path;
using syntax::Position;
using syntax::Program;

namespace {

// Stands in wherever a value is absent, so a Val or a block parameter can point at it and readers
// never have to test for a null pointer.
const Json kNull = nullptr;

// Nesting of programs and partials together, so that the stack stays shallow.
constexpr int kMaxRenderNesting = 256;
// What the contexts of partials with named arguments may copy in one render.
constexpr std::size_t kMaxCopiedBytes = 256u * 1024 * 1024;

// A value met while rendering: a reference into the data, or one a helper or literal made.
struct Val {
    // Points into the data, into the parsed program, at kNull, or at the Json held by own. Because
    // own keeps its Json on the heap, moving a Val leaves this address valid, so a Val can sit in
    // a growing vector.
    const Json* ptr = &kNull;
    std::unique_ptr<Json> own;
    bool missing = false;  // a path that resolved to nothing

    // A null pointer becomes a reference to kNull with missing set. A null that is really present
    // in the data keeps missing false, which is how the two are told apart later.
    static Val ref(const Json* p) {
        Val v;
        v.ptr = p ? p : &kNull;
        v.missing = p == nullptr;
        return v;
    }
    // Takes over a computed value. Code that passes ptr onwards, as a context or an argument, must
    // keep this Val alive until the last use.
    static Val owned(Json value) {
        Val v;
        v.own = std::make_unique<Json>(std::move(value));
        v.ptr = v.own.get();
        return v;
    }
    const Json& get() const { return *ptr; }
};

// The loop variables of one each loop, linked to the frame of the enclosing loop. Only each()
// builds these, so an if or with block between two loops adds no level for a data path to climb.
struct DataFrame {
    const DataFrame* parent = nullptr;
    Json index;
    Json key;
    Json first;
    Json last;
    bool has_loop = false;
};

// Names come from the block's node and values are borrowed pointers, matched by position. There
// may be more names than values; block_param() then answers null for the extra ones.
struct BlockParams {
    const std::vector<std::string>* names;
    std::vector<const Json*> values;
};

// Differs from truthy() for numbers: a with block on 0 renders its body with 0 as context, while
// an if block on 0 takes the inverse. An empty object also counts as present here.
bool is_empty_for_with(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array()) return v.empty();
    return false;
}

// UTF-16 length of a text, as `.length` of a string reads.
std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    // Code points from 0x10000 up take two UTF-16 units, so a letter followed by one emoji of that
    // range has length 3.
    util::for_each_scalar(
        s, [&](uint32_t cp, std::size_t, std::size_t) { n += cp >= 0x10000 ? 2 : 1; });
    return n;
}

// Reads one path segment. The result points into base, or at scratch when the value had to be
// computed (a length), or is null when nothing matches. Callers compare the result with &scratch
// to learn whether they must take the value over before scratch goes away.
const Json* member(const Json& base, const std::string& part, Json& scratch) {
    if (base.is_object()) {
        auto it = base.find(part);
        return it == base.end() ? nullptr : &*it;
    }
    if (base.is_array()) {
        if (part == "length") {
            scratch = base.size();
            return &scratch;
        }
        // At most 18 digits are accepted, so the index stays below 10^18 and the multiplication
        // below cannot overflow a 64-bit size. An empty segment is no index either.
        if (part.empty() || part.size() > 18) return nullptr;
        std::size_t index = 0;
        // Builds the index digit by digit: "12" gives 1, then 1 * 10 + 2 = 12. A sign or any other
        // character makes the segment a miss, so "-1" finds nothing, while "007" reads item 7.
        for (char c : part) {
            if (c < '0' || c > '9') return nullptr;
            index = index * 10 + static_cast<std::size_t>(c - '0');
        }
        return index < base.size() ? &base[index] : nullptr;
    }
    if (base.is_string() && part == "length") {
        scratch = utf16_length(base.get_ref<const std::string&>());
        return &scratch;
    }
    return nullptr;
}

// Holds the state of a single render. The counters only make sense for one run, and the engine,
// the root data and the program are borrowed, so they must outlive the object.
class Renderer {
  public:
    Renderer(const TemplateEngine& engine, const Json& root, RenderOptions options)
        : engine_(engine), root_(root), options_(options) {
        // Seeding the stack with the root keeps depths_.back() valid from the start, and since
        // run() passes the same address as context, the outermost program adds no second level.
        depths_.push_back(&root);
    }

    Result<std::string> run(const Program& program) {
        std::string out;
        TRY(render_program(program, out, &root_, nullptr, nullptr));
        return out;
    }

  private:
    // ---- bounds and messages ----
    static std::string where(Position p) {
        return fmt::format("at line {}, column {}", p.line, p.column);
    }
    tl::unexpected<Error> error(Position p, std::string_view what) const {
        return fail(fmt::format("{} {}.", what, where(p)));
    }

    Status emit(std::string& out, std::string_view text) {
        // Counted before the append, so the text that would cross the limit is never written. The
        // count covers the text written to any buffer and never goes down.
        produced_ += text.size();
        if (produced_ > kMaxOutputBytes) {
            return fail(fmt::format(
                "The rendered text grows past the limit of {} MiB; the template expands too far.",
                kMaxOutputBytes / (1024 * 1024)));
        }
        out.append(text);
        return ok();
    }

    // Charged for each node, each call in value position and each loop iteration, so even a loop
    // whose body is empty uses up the budget. A mustache costs at least two steps: one as a node
    // and one as a call.
    Status step() {
        if (++steps_ > kMaxRenderSteps) {
            return fail(
                fmt::format("The template takes more than {} steps to render; it loops too far.",
                            kMaxRenderSteps));
        }
        return ok();
    }

    // Null, and with it a missing path, prints nothing. Strings go out directly, other values are
    // first turned into text by append_text(). Escaping needs both an escaped tag and an engine
    // set to Html.
    Status emit_value(std::string& out, const Json& value, bool escaped) {
        if (value.is_null()) return ok();
        if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            if (escaped && engine_.escape() == Escape::Html) return emit(out, html_escape(s));
            return emit(out, s);
        }
        std::string text;
        append_text(text, value);
        if (escaped && engine_.escape() == Escape::Html) return emit(out, html_escape(text));
        return emit(out, text);
    }

    // ---- programs ----
    struct Scope {
        const Json* context;
        const DataFrame* data;
        const BlockParams* params;
    };

    // Renders one node list in a given context. It raises the context, block parameter and inline
    // partial stacks on entry and cuts them back to their marks on exit, so whatever a program
    // defines is visible only to itself and to what it renders.
    Status render_program(const Program& program, std::string& out, const Json* context,
                          const DataFrame* data, const BlockParams* params) {
        if (++nesting_ > kMaxRenderNesting) {
            return fail("Blocks and partials nest too deeply to render.");
        }
        // Compares addresses, not values. An if block passes on the context it was given and so
        // adds no level for ../, while an each block passes the address of the item and adds one.
        const bool pushed = depths_.back() != context;
        if (pushed) depths_.push_back(context);
        // Remembers the height to return to. The pointer pushed next refers to a local variable of
        // the caller, so it must be off the stack before this method returns.
        const std::size_t params_mark = block_params_.size();
        if (params) block_params_.push_back(params);
        // Inline partials of a program are known throughout it, before their definition too.
        const std::size_t partials_mark = partials_.size();
        for (const Node& node : program) {
            if (node.kind == Node::Kind::Inline) {
                // Relies on the parser having made the first parameter of an Inline node a string
                // literal. If a program defines a name twice, the later definition wins for the
                // whole program, because find_partial() searches from the end.
                partials_.emplace_back(node.call.params[0].literal.get<std::string>(),
                                       node.program.get());
            }
        }
        const Scope scope{context, data, params};
        Status status = ok();
        for (const Node& node : program) {
            // The status is kept and the loop left with break, not with an early return, so that
            // the stacks below are unwound on failure too.
            status = render_node(node, out, scope);
            if (!status) break;
        }
        partials_.resize(partials_mark);
        block_params_.resize(params_mark);
        if (pushed) depths_.pop_back();
        --nesting_;
        return status;
    }

    // Inline nodes print nothing here because render_program() has already registered them before
    // rendering the first node.
    Status render_node(const Node& node, std::string& out, const Scope& scope) {
        TRY(step());
        switch (node.kind) {
            case Node::Kind::Content:
                return emit(out, node.value);
            case Node::Kind::Comment:
            case Node::Kind::Inline:
                return ok();
            case Node::Kind::Mustache:
                return render_mustache(node, out, scope);
            case Node::Kind::Block:
                return render_block(node, out, scope);
            case Node::Kind::Partial:
            case Node::Kind::PartialBlock:
                return render_partial(node, out, scope);
        }
        return ok();
    }

    // ---- values ----
    Result<Val> lookup(const Path& path, const Scope& scope) {
        const Json* base = nullptr;
        std::size_t first = 0;
        if (path.data) {
            if (path.parts.empty()) return Val::ref(nullptr);
            const std::string& name = path.parts[0];
            first = 1;
            if (name == "root") {
                base = &root_;
            } else {
                const DataFrame* frame = scope.data;
                // Climbs one enclosing loop per level: in a loop inside a loop, depth 1 reads the
                // outer loop's variables. Climbing past the outermost loop, or using these names
                // outside a loop, gives a missing value.
                for (int d = 0; d < path.depth && frame; ++d) frame = frame->parent;
                if (!frame || !frame->has_loop) return Val::ref(nullptr);
                if (name == "index")
                    base = &frame->index;
                else if (name == "key")
                    base = &frame->key;
                else if (name == "first")
                    base = &frame->first;
                else if (name == "last")
                    base = &frame->last;
                else
                    return Val::ref(nullptr);
            }
        } else {
            if (path.simple() || (!path.scoped && path.depth == 0 && !path.parts.empty())) {
                // A block parameter hides a context field of the same name. With a parameter
                // called item, the path item.name starts at the parameter's value and only name is
                // left to follow. A parameter whose value is null still hides the field, since
                // block_param() then returns a non-null pointer.
                if (const Json* bp = block_param(path.parts[0])) {
                    base = bp;
                    first = 1;
                }
            }
            if (!base) {
                // Climbing above the root gives a missing value. This check must come first, as
                // the subtraction below would otherwise wrap around.
                if (static_cast<std::size_t>(path.depth) >= depths_.size())
                    return Val::ref(nullptr);
                // Counts from the top of the stack: with root, a and b stacked, depth 1 gives
                // index 3 - 1 - 1 = 1, which is a.
                base = depths_[depths_.size() - 1 - static_cast<std::size_t>(path.depth)];
                if (path.depth == 0) base = scope.context;
            }
        }
        Json scratch;
        const Json* cur = base;
        // Stops at the first part that finds nothing, so a.b.c is simply missing when a has no b.
        for (std::size_t i = first; i < path.parts.size() && cur; ++i) {
            cur = member(*cur, path.parts[i], scratch);
        }
        // A computed length lives in the local scratch, so it is moved into an owned Val; a plain
        // reference would dangle after the return.
        if (cur == &scratch) return Val::owned(std::move(scratch));
        return Val::ref(cur);
    }

    // Searches the innermost block first, so an inner parameter hides an outer one of the same
    // name. A declared name without a value gives kNull, whereas nullptr means that no block
    // declares the name.
    const Json* block_param(const std::string& name) const {
        for (auto it = block_params_.rbegin(); it != block_params_.rend(); ++it) {
            const auto& names = *(*it)->names;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) return i < (*it)->values.size() ? (*it)->values[i] : &kNull;
            }
        }
        return nullptr;
    }

    // The helper name of a call, or empty when its head is not a plain name.
    static std::string_view helper_name(const Call& call) {
        // The returned view points into the call's node and is good only as long as the program
        // is. A string literal as head can name a helper just as a plain path can.
        if (call.head.kind == Expr::Kind::Path && call.head.path.simple()) {
            return call.head.path.parts[0];
        }
        if (call.head.kind == Expr::Kind::Literal && call.head.literal.is_string()) {
            return call.head.literal.get_ref<const std::string&>();
        }
        return {};
    }

    bool is_builtin_value_helper(std::string_view name) const {
        return name == "lookup" || name == "log" || name == "and" || name == "or" ||
               name == "not" || name == "len";
    }
    bool is_block_helper(std::string_view name) const {
        return name == "if" || name == "unless" || name == "each" || name == "with";
    }
    // Registered helpers come first, and call_helper() keeps that order, so they can replace a
    // built-in such as len. The four block names cannot be replaced: both callers of this method
    // test for them beforehand.
    bool is_helper(std::string_view name) const {
        return engine_.find_helper(name) || is_builtin_value_helper(name) || is_block_helper(name);
    }

    Result<Val> eval(const Expr& e, const Scope& scope) {
        switch (e.kind) {
            case Expr::Kind::Literal:
                // Literals are referenced in place, so the result depends on the program staying
                // alive.
                return Val::ref(&e.literal);
            case Expr::Kind::Path:
                return lookup(e.path, scope);
            case Expr::Kind::Sub:
                return call_value(*e.sub, scope);
        }
        return Val::ref(nullptr);
    }

    // A call in value position: a subexpression, or a mustache.
    Result<Val> call_value(const Call& call, const Scope& scope) {
        TRY(step());
        const std::string_view name = helper_name(call);
        const bool has_args = !call.params.empty() || !call.hash.empty();
        // A bare name that is also a block parameter means the parameter, even if a helper has
        // that name. With a parameter called len, the tag {{len}} prints it, while {{len x}} has
        // an argument and still calls the helper.
        if (!name.empty() &&
            !(call.head.kind == Expr::Kind::Path && !has_args && block_param(std::string(name)))) {
            if (is_block_helper(name)) {
                return error(call.pos, fmt::format("The helper {} needs a block", name));
            }
            if (is_helper(name)) return call_helper(name, call, scope);
            // With arguments, an unknown name is an error. Without them it falls through to a path
            // lookup, where an unknown name is just a missing value.
            if (has_args) return error(call.pos, fmt::format("Missing helper \"{}\"", name));
        }
        if (has_args) {
            return error(call.pos, "Only a helper name can take arguments");
        }
        if (call.head.kind == Expr::Kind::Literal && !call.head.literal.is_string()) {
            return Val::ref(&call.head.literal);
        }
        return eval(call.head, scope);
    }

    // Evaluates the arguments in order, stopping at the first failure, and hands the helper
    // pointers to them. The vectors params and hash_values own any computed arguments, so they
    // must outlive the call.
    Result<Val> call_helper(std::string_view name, const Call& call, const Scope& scope) {
        std::vector<Val> params;
        params.reserve(call.params.size());
        for (const Expr& e : call.params) params.push_back(TRY(eval(e, scope)));
        std::vector<Val> hash_values;
        hash_values.reserve(call.hash.size());
        for (const auto& [key, e] : call.hash) hash_values.push_back(TRY(eval(e, scope)));
        std::vector<const Json*> ptrs;
        std::vector<bool> placeholders;
        for (const Val& v : params) {
            ptrs.push_back(v.ptr);
            // Only a validating render marks missing arguments as placeholders, which lets a
            // helper tell an absent path from a real null. Named arguments carry no such mark.
            placeholders.push_back(options_.validating && v.missing);
        }
        std::vector<std::pair<std::string, const Json*>> hash;
        for (std::size_t i = 0; i < call.hash.size(); ++i) {
            hash.emplace_back(call.hash[i].first, hash_values[i].ptr);
        }
        const HelperArgs args(name, std::move(ptrs), std::move(placeholders), std::move(hash));
        Result<Json> result = Json();
        if (const Helper* helper = engine_.find_helper(name)) {
            result = (*helper)(args);
        } else {
            result = builtin_value(name, args, call.pos);
        }
        if (!result) {
            return fail(fmt::format("The helper {} failed {}: {}", name, where(call.pos),
                                    result.error().message()),
                        result.error());
        }
        // Of the helpers, only the built-in lookup can return a result marked missing. The mark
        // matters when the call is an argument of another helper, which may then see it as a
        // placeholder.
        Val value = Val::owned(std::move(*result));
        // A lookup that finds nothing is a missing path written another way.
        value.missing = name == "lookup" && !engine_.find_helper(name) && value.get().is_null();
        return value;
    }

    Result<Json> builtin_value(std::string_view name, const HelperArgs& args, Position pos) {
        if (name == "lookup") {
            if (args.size() != 2) return fail(std::string("lookup takes an object and a key."));
            const Json& base = args[0];
            const Json& key = args[1];
            std::string part;
            // An integer key becomes its decimal text so that member() can serve arrays and
            // objects alike: key 2 turns into "2" and reads the third item of an array. Keys of
            // other types give null, not an error.
            if (key.is_string())
                part = key.get<std::string>();
            else if (key.is_number_integer())
                part = key.dump();
            else
                return Json(nullptr);
            Json scratch;
            const Json* found = member(base, part, scratch);
            // The result is returned by value, so a found member is copied out of the data here,
            // unlike in a path lookup.
            if (found == &scratch) return scratch;
            return found ? *found : Json(nullptr);
        }
        // Returns null so that a log call used as a mustache leaves nothing in the output.
        if (name == "log") {
            std::string line;
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (i) line += ' ';
                append_text(line, args[i]);
            }
            tavvel_lib::log::debug("[template] log {}: {}", where(pos), line);
            return Json(nullptr);
        }
        if (name == "and" || name == "or") {
            if (args.size() < 1) return fail(fmt::format("{} needs at least one argument.", name));
            // Starts from the value that leaves the outcome open: true for and, false for or. For
            // and with 1 and "", the result goes from true to true to false. The answer is a
            // boolean, not one of the arguments, and all arguments were already evaluated by
            // call_helper().
            bool result = name == "and";
            for (std::size_t i = 0; i < args.size(); ++i) {
                const bool t = truthy(args[i]);
                result = name == "and" ? result && t : result || t;
            }
            return Json(result);
        }
        if (name == "not") {
            if (args.size() != 1) return fail(std::string("not takes one argument."));
            return Json(!truthy(args[0]));
        }
        // len
        if (args.size() != 1) return fail(std::string("len takes one argument."));
        // Objects count their members, and null counts as 0, so len of a missing path is 0.
        // Numbers and booleans are refused.
        const Json& v = args[0];
        if (v.is_array() || v.is_object()) return Json(v.size());
        if (v.is_string()) {
            // Counted by text::char_count, separately from the .length of a path, which counts
            // UTF-16 units.
            return Json(text::char_count(v.get_ref<const std::string&>()));
        }
        if (v.is_null()) return Json(0);
        return fail(fmt::format("len needs an array, an object or a string, not {}.",
                                util::json::describe(v)));
    }

    // ---- mustaches and blocks ----
    Status render_mustache(const Node& node, std::string& out, const Scope& scope) {
        Val v = TRY(call_value(node.call, scope));
        return emit_value(out, v.get(), node.escaped);
    }

    // Renders the main body of a block. The context passed here decides whether ../ gains a level,
    // since render_program() compares it with the current one.
    Status fn(const Node& node, std::string& out, const Json* context, const DataFrame* data,
              const BlockParams* params) {
        if (!node.program) return ok();
        return render_program(*node.program, out, context, data, params);
    }
    // The else branch keeps the surrounding context and loop data and gets no block parameters, as
    // there is no value to bind.
    Status inverse(const Node& node, std::string& out, const Scope& scope) {
        if (!node.inverse) return ok();
        return render_program(*node.inverse, out, scope.context, scope.data, nullptr);
    }

    // Built-in block helpers are tried first, then other helper names are refused. What is left is
    // a block on a plain value, whose type decides how the body is rendered.
    Status render_block(const Node& node, std::string& out, const Scope& scope) {
        const Call& call = node.call;
        const std::string_view name = helper_name(call);
        if (node.raw) {
            if (name != "raw") {
                return error(node.pos, fmt::format("Missing helper \"{}\" for a raw block", name));
            }
            return fn(node, out, scope.context, scope.data, nullptr);
        }
        const bool has_args = !call.params.empty() || !call.hash.empty();
        if (!name.empty() && is_block_helper(name)) return block_helper(name, node, out, scope);
        if (!name.empty() && is_helper(name)) {
            return error(node.pos, fmt::format("The helper {} cannot open a block", name));
        }
        if (has_args) {
            if (!name.empty()) return error(node.pos, fmt::format("Missing helper \"{}\"", name));
            return error(node.pos, "Only a helper name can take arguments");
        }
        // True renders the body in the current context; null and false take the inverse; an array
        // is looped over, or takes the inverse when empty.
        Val v = TRY(eval(call.head, scope));
        const Json& value = v.get();
        if (value.is_boolean() && value.get<bool>()) {
            return fn(node, out, scope.context, scope.data, nullptr);
        }
        if (value.is_null() || value.is_boolean()) return inverse(node, out, scope);
        if (value.is_array()) {
            if (value.empty()) return inverse(node, out, scope);
            return each(node, value, out, scope);
        }
        // Anything else becomes the context of the body, including 0 and an empty string. The
        // local v owns the value if it was computed, so it has to live until fn() returns.
        return fn(node, out, &value, scope.data, nullptr);
    }

    Status block_helper(std::string_view name, const Node& node, std::string& out,
                        const Scope& scope) {
        const Call& call = node.call;
        if (call.params.size() != 1) {
            return error(node.pos, fmt::format("#{} needs exactly one argument", name));
        }
        Val v = TRY(eval(call.params[0], scope));
        const Json& value = v.get();
        if (name == "if" || name == "unless") {
            bool cond = truthy(value);
            // includeZero matters only for the number 0, as other numbers are truthy already.
            // Other named arguments are skipped without being evaluated.
            for (const auto& [key, e] : call.hash) {
                if (key != "includeZero") continue;
                Val z = TRY(eval(e, scope));
                if (truthy(z.get()) && value.is_number()) cond = true;
            }
            // Inverted last, so includeZero applies before unless does: unless on 0 with
            // includeZero=true goes from false to true to false and renders the inverse.
            if (name == "unless") cond = !cond;
            if (cond) return fn(node, out, scope.context, scope.data, nullptr);
            return inverse(node, out, scope);
        }
        if (name == "with") {
            if (is_empty_for_with(value)) return inverse(node, out, scope);
            // Binds just one value, so a second name declared on a with block reads as null.
            BlockParams params{&node.block_params, {&value}};
            return fn(node, out, &value, scope.data, node.block_params.empty() ? nullptr : &params);
        }
        // each
        if ((value.is_array() || value.is_object()) && !value.empty()) {
            return each(node, value, out, scope);
        }
        return inverse(node, out, scope);
    }

    // Runs the body once per item with the item as context. The caller has already ruled out empty
    // values, for which the inverse is rendered instead.
    Status each(const Node& node, const Json& value, std::string& out, const Scope& scope) {
        // One frame serves all iterations and is rewritten each time. Nested loops point to it as
        // their parent, so it must stay in place until the loop ends.
        DataFrame frame;
        frame.parent = scope.data;
        frame.has_loop = true;
        const std::size_t n = value.size();
        std::size_t i = 0;
        BlockParams params{&node.block_params, {}};
        const bool with_params = !node.block_params.empty();
        for (auto it = value.begin(); it != value.end(); ++it, ++i) {
            TRY(step());
            // Objects get a running index as well; their key is the member name, while for arrays
            // the key equals the index.
            frame.index = i;
            if (value.is_object())
                frame.key = it.key();
            else
                frame.key = i;
            frame.first = i == 0;
            // With three items, i = 2 gives 2 + 1 == 3 and marks the last one. A single item is
            // both first and last.
            frame.last = i + 1 == n;
            const Json* item = &*it;
            // The second parameter points at the frame's key, so it is the member name for objects
            // and the index for arrays.
            if (with_params) params.values = {item, &frame.key};
            TRY(fn(node, out, item, &frame, with_params ? &params : nullptr));
        }
        return ok();
    }

    // ---- partials ----
    const Program* find_partial(std::string_view name) const {
        for (auto it = partials_.rbegin(); it != partials_.rend(); ++it) {
            if (it->first == name) return it->second;
        }
        return nullptr;
    }

    // Works in three stages: find the partial, build its context, then switch the block state and
    // render. Whatever can return early comes before the switch, so no early return leaves that
    // state half changed.
    Status render_partial(const Node& node, std::string& out, const Scope& scope) {
        std::string name;
        const Expr& e = node.call.head;
        if (e.kind == Expr::Kind::Path) {
            // The name is used as written in the tag and is not looked up in the data. Only a
            // subexpression gives a computed name.
            name = e.path.original;
        } else if (e.kind == Expr::Kind::Sub) {
            Val v = TRY(call_value(*e.sub, scope));
            if (!v.get().is_string()) {
                return error(node.pos, "A dynamic partial name must be a string");
            }
            name = v.get().get<std::string>();
        } else if (e.literal.is_string()) {
            name = e.literal.get<std::string>();
        } else {
            name = e.literal.dump();
        }

        const Program* partial = nullptr;
        const Program* saved_block = partial_block_;
        bool inside_block = false;
        if (name == "@partial-block") {
            partial = partial_block_;
            inside_block = true;
        } else {
            partial = find_partial(name);
        }
        if (!partial) {
            // The body of a partial block doubles as a fallback: when no partial has that name, it
            // is rendered in the caller's context.
            if (node.kind == Node::Kind::PartialBlock && node.program) {
                return render_program(*node.program, out, scope.context, scope.data, nullptr);
            }
            return error(node.pos, fmt::format("The partial \"{}\" could not be found", name));
        }
        // This is what stops a partial that calls itself without end, with a message naming the
        // partial.
        if (partial_depth_ >= kMaxPartialDepth) {
            return error(node.pos, fmt::format("Partials nest deeper than {} levels (\"{}\")",
                                               kMaxPartialDepth, name));
        }

        // The context: the argument when given, extended by the named arguments.
        Val context = Val::ref(scope.context);
        context.missing = false;
        if (!node.call.params.empty()) context = TRY(eval(node.call.params[0], scope));
        if (!node.call.hash.empty()) {
            const Json& base = context.get();
            if (base.is_object()) TRY(charge_copy(base));
            // Named arguments are laid over a copy, leaving the data itself untouched, and replace
            // fields of the same name. A context that is not an object is replaced by a new object
            // holding only the named arguments.
            Json merged = base.is_object() ? base : Json::object();
            for (const auto& [key, value] : node.call.hash) {
                // Evaluated in the caller's scope, so one named argument cannot refer to another.
                Val v = TRY(eval(value, scope));
                merged[key] = v.get();
            }
            context = Val::owned(std::move(merged));
        }

        // Say a template calls p with block B. In p, @partial-block finds B, and while B is
        // rendered the current block goes back to the one in force where p was called, here none.
        // Without this, a @partial-block inside B would find B itself.
        if (inside_block) {
            // The block's own @partial-block is the one of the partial that received it.
            partial_block_ = outer_partial_blocks_.empty() ? nullptr : outer_partial_blocks_.back();
        } else {
            // Remembers the caller's block. A partial called without a body leaves the current
            // block as it is, so its own @partial-block still reaches that one.
            outer_partial_blocks_.push_back(partial_block_);
            if (node.kind == Node::Kind::PartialBlock) partial_block_ = node.program.get();
        }
        ++partial_depth_;
        Status status = ok();
        if (node.indent.empty()) {
            status = render_program(*partial, out, context.ptr, scope.data, nullptr);
        } else {
            // The partial is rendered into a separate buffer first, because the indentation must
            // also go before lines produced by its nested blocks. emit() counts this text here and
            // again when it is copied to the output.
            std::string inner;
            status = render_program(*partial, inner, context.ptr, scope.data, nullptr);
            if (status) status = emit_indented(out, inner, node.indent);
        }
        --partial_depth_;
        // Mirrors the push above, which happens only when the call was not to @partial-block.
        if (!inside_block) outer_partial_blocks_.pop_back();
        partial_block_ = saved_block;
        return status;
    }

    // Named arguments of a partial extend a copy of its context; the copies of one render are
    // bounded like its output, so a loop cannot copy a large context without end.
    Status charge_copy(const Json& value) {
        // The size is measured once per address, since walking a large context on each turn of a
        // loop would be slow in itself. The charge is still added on each call.
        auto [it, fresh] = sizes_.try_emplace(&value, 0);
        if (fresh) it->second = approximate_size(value);
        copied_ += it->second;
        if (copied_ > kMaxCopiedBytes) {
            return fail(fmt::format(
                "Partials with named arguments copy more than {} MiB of data in one render.",
                kMaxCopiedBytes / (1024 * 1024)));
        }
        return ok();
    }

    // An estimate, not a real memory count: 16 bytes for each value plus the bytes of strings and
    // keys. For {"a":"bcd"} that is 16 + 1 + (16 + 3) = 36.
    static std::size_t approximate_size(const Json& v) {
        std::size_t n = 16;
        if (v.is_string()) n += v.get_ref<const std::string&>().size();
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it)
                n += it.key().size() + approximate_size(*it);
        } else if (v.is_array()) {
            for (const auto& item : v) n += approximate_size(item);
        }
        return n;
    }

    // Every line of a standalone partial takes the indentation of its tag.
    Status emit_indented(std::string& out, std::string_view text, std::string_view indent) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The newline stays with its line. With an indent of two spaces, "a\nb\n" becomes "
            // a\n  b\n", and the final newline starts no further indented line. Blank lines are
            // indented too.
            const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            TRY(emit(out, indent));
            TRY(emit(out, text.substr(start, stop - start)));
            start = stop;
        }
        return ok();
    }

    const TemplateEngine& engine_;
    const Json& root_;
    RenderOptions options_;
    // Contexts from the root to the current one; a path with ../ counts back from the end.
    std::vector<const Json*> depths_;
    std::vector<const BlockParams*> block_params_;
    std::vector<std::pair<std::string, const Program*>> partials_;
    // The body that @partial-block refers to at this moment, or null outside partial blocks.
    const Program* partial_block_ = nullptr;
    std::vector<const Program*> outer_partial_blocks_;
    std::unordered_map<const Json*, std::size_t> sizes_;
    std::size_t copied_ = 0;
    std::size_t produced_ = 0;
    std::size_t steps_ = 0;
    // Counts all nested programs, blocks as well as partials, whereas partial_depth_ counts
    // partials alone and has its own limit.
    int nesting_ = 0;
    int partial_depth_ = 0;
};

}  // namespace

// Zero, an empty string and an empty array are false, but an empty object is true. The if and
// unless blocks and the and, or and not helpers share this rule.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array()) return !v.empty();
    return true;
}

// Arrays are joined with commas and nested ones flatten into the same list: [1,[2,3],null,"x"]
// becomes 1,2,3,,x, where null leaves an empty place.
void append_text(std::string& out, const Json& v) {
    if (v.is_null()) return;
    if (v.is_string()) {
        out += v.get_ref<const std::string&>();
    } else if (v.is_array()) {
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_text(out, item);
        }
    } else {
        // Numbers, booleans and objects are written as compact JSON. The replace handler
        // substitutes invalid UTF-8 in strings, where the default one would throw.
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// Builds a fresh Renderer for each call, so limits and stacks start from zero each time. The data
// and the program are only borrowed for the duration of the call.
Result<std::string> render_program(const TemplateEngine& engine, const syntax::Program& program,
                                   const Json& data, RenderOptions options) {
    Renderer renderer(engine, data, options);
    return renderer.run(program);
}

}  // namespace tavvel_lib::tavvels::template_engine
