/*
 * Starts from the built-in settings and replaces the address and the certificate file separately,
 * each only when its variable is set and passes its check.
 */
#include "providers/cloud_settings.hpp"

#include <filesystem>
#include <system_error>

#include "net/redirects.hpp"
#include "providers/cloud_proxy.hpp"
#include "shell/manifest.hpp"

namespace tavvel_lib::providers {

CloudSettings default_cloud_settings() {
    return CloudSettings{std::string(shell::kCloudApiOrigin), ""};
}

Result<CloudSettings> cloud_settings_from(const std::function<const char*(const char*)>& lookup) {
    CloudSettings settings = default_cloud_settings();
    const char* url = lookup("TAVVEL_CLOUD_URL");
    if (url && *url) {
        auto checked = cloud_proxy::checked_base_url(url);
        // The form is checked first, and the cleaned address must then also parse as the network
        // code reads it.
        if (!checked || !net::parse_url(*checked))
            return fail("The cloud address in TAVVEL_CLOUD_URL is not an https URL.");
        settings.base_url = std::move(*checked);
    }
    const char* ca = lookup("TAVVEL_CLOUD_CA_FILE");
    if (ca && *ca) {
        std::error_code ec;
        // With the error code argument, a missing or unreachable path gives false instead of
        // throwing, so it ends in the same refusal.
        if (!std::filesystem::is_regular_file(ca, ec)) {
            return fail("The certificate file in TAVVEL_CLOUD_CA_FILE is not a regular file.");
        }
        settings.ca_file = ca;
    }
    return settings;
}

}  // namespace tavvel_lib::providers
