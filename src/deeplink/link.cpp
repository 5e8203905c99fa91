/*
 * Turns link text into a request record and hands import links on for confirmation. The general
 * URL parser does the splitting; here the host becomes the action, the first path segment the
 * target and the query the parameters. The router takes one action and registers its address with
 * the security manager, whose id the caller later needs to collect the address. Nothing is
 * downloaded or opened here.
 */
#include "deeplink/link.hpp"

#include "deeplink/security.hpp"
#include "deeplink/web_url.hpp"
#include "util/text.hpp"

namespace tavvel_lib::deeplink {

Result<DeeplinkAction> parse_action(std::string_view text) {
    const std::string l = util::ascii_lower(text);
    if (l == "open") return DeeplinkAction::Open;
    if (l == "create" || l == "document") return DeeplinkAction::Create;
    if (l == "workflow") return DeeplinkAction::Workflow;
    if (l == "import") return DeeplinkAction::Import;
    return fail("Unknown action: " + std::string(text));
}

Result<DeeplinkTarget> parse_target(std::string_view text) {
    const std::string l = util::ascii_lower(text);
    if (l == "doc" || l == "document") return DeeplinkTarget::Document;
    if (l == "canvas") return DeeplinkTarget::Canvas;
    if (l == "run") return DeeplinkTarget::Run;
    return fail("Unknown target: " + std::string(text));
}

std::string_view action_name(DeeplinkAction action) {
    switch (action) {
        case DeeplinkAction::Open:
            return "Open";
        case DeeplinkAction::Create:
            return "Create";
        case DeeplinkAction::Workflow:
            return "Workflow";
        case DeeplinkAction::Import:
            return "Import";
    }
    return "Open";
}

// A parameter that is present but empty counts as present; only an absent name is an error.
Result<std::string> DeeplinkRequest::require_param(std::string_view name) const {
    if (auto v = get_param(name)) return *v;
    return fail("Missing required parameter: " + std::string(name));
}

std::optional<std::string> DeeplinkRequest::get_param(std::string_view name) const {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
}

Result<DeeplinkRequest> parse_url(std::string_view text) {
    auto parsed = parse_web_url(text);
    if (!parsed) return fail("Invalid URL: " + std::string(text), parsed.error());
    const WebUrl& url = *parsed;
    // The parser has already lowercased the scheme, so this plain comparison accepts any letter
    // case.
    if (url.scheme != kScheme)
        return fail("Invalid scheme: expected '" + std::string(kScheme) + "', got '" + url.scheme +
                    "'");
    if (!url.host) return fail("Missing action in URL");
    DeeplinkRequest request;
    request.action = TRY(parse_action(*url.host));
    if (!url.opaque_path && url.path.size() > 1) {
        // For the path /doc/42 the leading slash goes and the cut at the next slash leaves doc. An
        // unknown target is no error: the field stays unset and the link is still read.
        std::string_view first = std::string_view(url.path).substr(1);
        first = first.substr(0, first.find('/'));
        if (!first.empty()) {
            if (auto t = parse_target(first)) request.target = *t;
        }
    }
    if (url.query)
        for (auto& [k, v] : parse_form_query(*url.query)) request.params[k] = v;
    // The first of these keys that is present wins, in this order, even when its value is empty.
    for (const char* key : {"source", "referer", "from"}) {
        if (auto v = request.get_param(key)) {
            request.source = *v;
            break;
        }
    }
    request.url = std::string(text);
    return request;
}

// User name, password and port are left out as well.
std::string describe_link(std::string_view text) {
    auto url = parse_web_url(text);
    if (!url) return "(unparseable deep link)";
    return url->scheme + "://" + url->host.value_or("") + url->path;
}

Result<RoutedImport> DeeplinkRouter::route(std::string_view text) const {
    return route_request(TRY(parse_url(text)));
}

Result<RoutedImport> DeeplinkRouter::route_request(const DeeplinkRequest& request) const {
    if (request.action != DeeplinkAction::Import)
        return fail("Unsupported deep link action '" + std::string(action_name(request.action)) +
                    "': only tavvel://import is handled");
    RoutedImport out;
    out.url = TRY(request.require_param("url"));
    // Registration checks the address, so a bad one ends here without an id; the workflow is
    // merely copied for the caller.
    out.request_id = TRY(security_->register_pending_import(out.url));
    out.workflow = request.get_param("workflow");
    return out;
}

}  // namespace tavvel_lib::deeplink
