#pragma once
// Deep links of the application's own scheme: the record a link is read into, the reading
// itself, the rule that routes import links to the security manager, and the short form of a
// link that may go to the log.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::deeplink {

inline constexpr std::string_view kScheme = "tavvel";

enum class DeeplinkAction { Open, Create, Workflow, Import };
enum class DeeplinkTarget { Document, Canvas, Run };

// Case-insensitive; "Unknown action: <text as given>".
Result<DeeplinkAction> parse_action(std::string_view text);
// Case-insensitive; "Unknown target: <text as given>".
Result<DeeplinkTarget> parse_target(std::string_view text);
// "Open", "Create", "Workflow", "Import".
std::string_view action_name(DeeplinkAction action);

struct DeeplinkRequest {
    std::string url;  // the link text as received
    DeeplinkAction action = DeeplinkAction::Open;
    std::optional<DeeplinkTarget> target;
    std::map<std::string, std::string> params;  // decoded query; a repeated key keeps its last
    std::optional<std::string> source;

    // "Missing required parameter: <name>"
    Result<std::string> require_param(std::string_view name) const;
    std::optional<std::string> get_param(std::string_view name) const;
};

Result<DeeplinkRequest> parse_url(std::string_view text);

// scheme://host/path, without the query and fragment that carry addresses and tokens;
// "(unparseable deep link)" for a text that is no URL.
std::string describe_link(std::string_view text);

class SecurityManager;

struct RoutedImport {
    std::string url;
    std::string request_id;
    std::optional<std::string> workflow;
};

class DeeplinkRouter {
  public:
    explicit DeeplinkRouter(std::shared_ptr<SecurityManager> security)
        : security_(std::move(security)) {}
    Result<RoutedImport> route(std::string_view text) const;
    // Only import links are acted upon; every other action is refused.
    Result<RoutedImport> route_request(const DeeplinkRequest& request) const;

  private:
    std::shared_ptr<SecurityManager> security_;
};

}  // namespace tavvel_lib::deeplink
