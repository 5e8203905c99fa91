/*
 * Renders template text in two steps: syntax::parse turns it into a program, and render_program
 * runs that program over the data, taking this engine for its escape setting and helpers.
 * check_syntax does the first step alone, so it needs no data and gives the parse error that
 * render would give. The helper map is the one thing that changes after construction, and it has
 * no lock, so register helpers before threads share the engine.
 */
#include "tavvels/template/template_engine.hpp"

#include <utility>

#include "tavvels/template/template_render.hpp"
#include "tavvels/template/template_syntax.hpp"

namespace tavvel_lib::tavvels::template_engine {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '`':
                out += "&#x60;";
                break;
            case '=':
                out += "&#x3D;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

const Json* HelperArgs::hash(std::string_view key) const {
    for (const auto& [k, v] : hash_) {
        if (k == key) return v;
    }
    return nullptr;
}

TemplateEngine::TemplateEngine(Escape escape) : escape_(escape) {}

void TemplateEngine::register_helper(std::string name, Helper helper) {
    // The map keeps its nodes in place, so a pointer from find_helper outlives later
    // registrations, but registering the same name again changes the helper behind it.
    helpers_.insert_or_assign(std::move(name), std::move(helper));
}

bool TemplateEngine::has_helper(std::string_view name) const {
    return find_helper(name) != nullptr;
}

const Helper* TemplateEngine::find_helper(std::string_view name) const {
    auto it = helpers_.find(name);
    return it == helpers_.end() ? nullptr : &it->second;
}

Result<std::string> TemplateEngine::render(std::string_view text, const Json& data,
                                           RenderOptions options) const {
    const auto program = TRY(syntax::parse(text));
    return render_program(*this, program, data, options);
}

Status TemplateEngine::check_syntax(std::string_view text) const {
    TRY(syntax::parse(text));
    return ok();
}

}  // namespace tavvel_lib::tavvels::template_engine
