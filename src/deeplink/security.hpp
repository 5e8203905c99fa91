#pragma once
// The deep-link security service: checks import addresses, issues request ids and keeps the
// import requests that wait for the user's answer. It also reads the trust file
// `deeplink-security.yaml`, whose values are kept but never let an import skip the user.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::deeplink {

inline constexpr std::size_t kMaxPendingImports = 32;
inline constexpr std::string_view kSecurityFileName = "deeplink-security.yaml";

enum class TrustLevel { AlwaysAsk, TrustedWorkflow, TrustedSource };

struct TrustedWorkflow {
    std::string id;
    std::chrono::system_clock::time_point added;
};

struct TrustedSource {
    std::string domain;
    std::vector<std::string> workflows;
    std::chrono::system_clock::time_point added;
};

struct DeeplinkSecurityConfig {
    TrustLevel default_trust = TrustLevel::AlwaysAsk;
    std::vector<TrustedWorkflow> trusted_workflows;
    std::vector<TrustedSource> trusted_sources;
};

// One YAML document; an error for anything the file may not hold. A document holding only
// "---" reads as the defaults; a text without any document is an error.
Result<DeeplinkSecurityConfig> parse_security_config(std::string_view text);

// `tavvel/deeplink-security.yaml` in the user's configuration folder; an error when there is
// no such folder.
Result<std::filesystem::path> security_file_path(const std::filesystem::path& user_config);

// "imp_" and the 32 hex digits of a new random UUID.
std::string new_request_id();

// The import address as the user is shown it: host, a port other than the default, and the
// path with its query cut to 80 characters; the text unchanged when it does not parse.
std::string display_url(std::string_view url);

struct PendingDeeplinkImport {
    std::string request_id;
    std::string display_url;
    Json to_json() const;
};

class SecurityManager {
  public:
    explicit SecurityManager(DeeplinkSecurityConfig config) : config_(std::move(config)) {}

    // Reads the trust file at `path`. No file: the defaults. A file that cannot be read or
    // parsed is logged with its error and replaced by the defaults too: its values decide
    // nothing, so it is no reason to refuse to start.
    static std::shared_ptr<SecurityManager> load(const std::filesystem::path& path);

    // Checks the address (https, no user name or password) and keeps it under a new request
    // id. When as many requests as the limit already wait, this one is refused with a message
    // and the waiting ones stay.
    Result<std::string> register_pending_import(const std::string& url);
    // Removes the request whatever the answer; the address only when the user approved.
    std::optional<std::string> take_confirmed_import(const std::string& request_id, bool approved);

    std::size_t pending_count() const;
    const DeeplinkSecurityConfig& config() const { return config_; }

  private:
    DeeplinkSecurityConfig config_;
    mutable util::Mutex mutex_;
    std::map<std::string, std::string> pending_ GUARDED_BY(mutex_);
};

}  // namespace tavvel_lib::deeplink
