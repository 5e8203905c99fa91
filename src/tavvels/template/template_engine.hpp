#pragma once
// A logic-less template engine with the double-brace language: paths, helpers with
// arguments and subexpressions, the standard blocks (if, unless, each, with, raw), lookup,
// log, and/or/not/len, partials (inline ones and blocks), whitespace control and comments.
// The escape of double-brace output is chosen per engine: none for tavvel text, HTML for the
// prompt registry. Templates are compiled from their text on every render; the engine holds
// only its settings and helpers, so one instance may render on many threads at once.
//
// Parsing and rendering are bounded: templates are at most kMaxTemplateBytes long, partials nest at
// most kMaxPartialDepth deep, blocks and subexpressions at most kMaxNesting deep, the output is at
// most kMaxOutputBytes long and a render takes at most kMaxRenderSteps steps; each bound fails with
// its own message.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tavvel_lib::tavvels::template_engine {

// A template is parsed whole before it renders: its text and the number of its pieces (tags
// and the text between them) are bounded so that parsing stays within tens of MiB.
inline constexpr std::size_t kMaxTemplateBytes = 1024 * 1024;
inline constexpr std::size_t kMaxTemplatePieces = 32 * 1024;
inline constexpr int kMaxPartialDepth = 32;
inline constexpr int kMaxNesting = 100;
inline constexpr std::size_t kMaxOutputBytes = 32u * 1024 * 1024;
inline constexpr std::size_t kMaxRenderSteps = 20'000'000;

enum class Escape {
    None,  // double and triple braces both insert the text unchanged
    Html,  // double braces replace & < > " ' ` = by their entities
};

// The seven-character HTML escape of double-brace output.
std::string html_escape(std::string_view text);

// What a helper receives: its positional arguments (a path that resolves to nothing arrives as
// null) and its named ones.
class HelperArgs {
  public:
    HelperArgs(std::string_view name, std::vector<const Json*> params,
               std::vector<bool> placeholders,
               std::vector<std::pair<std::string, const Json*>> hash)
        : name_(name),
          params_(std::move(params)),
          placeholders_(std::move(placeholders)),
          hash_(std::move(hash)) {}

    std::string_view name() const { return name_; }
    std::size_t size() const { return params_.size(); }
    const Json& operator[](std::size_t i) const { return *params_[i]; }
    // True in a validation render for an argument that is a path the (empty) validation data
    // could not resolve: it stands for a value that real data will supply.
    bool placeholder(std::size_t i) const { return placeholders_[i]; }
    // The named argument, or nullptr.
    const Json* hash(std::string_view key) const;

  private:
    std::string_view name_;
    std::vector<const Json*> params_;
    std::vector<bool> placeholders_;
    std::vector<std::pair<std::string, const Json*>> hash_;
};

// A helper gives a value: inside parentheses it is the subexpression's value, as a mustache
// it is written as text (a string as itself, true/false, a number in its JSON form, null as
// nothing). An error becomes the render's error.
using Helper = std::function<Result<Json>(const HelperArgs&)>;

struct RenderOptions {
    // A render that only checks a template: helpers see `placeholder` arguments.
    bool validating = false;
};

class TemplateEngine {
  public:
    explicit TemplateEngine(Escape escape);

    // Adds or replaces a helper; a registered helper takes the place of a built-in one of the
    // same name (the standard blocks if, unless, each, with, raw and the inline decorator
    // cannot be replaced).
    void register_helper(std::string name, Helper helper);
    bool has_helper(std::string_view name) const;
    Escape escape() const { return escape_; }

    // Compiles `text` and renders it against `data`. A missing path renders as nothing.
    Result<std::string> render(std::string_view text, const Json& data,
                               RenderOptions options = {}) const;
    // Compiles `text` only: the parse error, if any.
    Status check_syntax(std::string_view text) const;

    const Helper* find_helper(std::string_view name) const;

  private:
    Escape escape_;
    std::map<std::string, Helper, std::less<>> helpers_;
};

}  // namespace tavvel_lib::tavvels::template_engine
