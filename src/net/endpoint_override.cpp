/*
 * Looks up a URL and a certificate file, each optional on its own, and stops at the first one that
 * is set but unusable.
 */
#include "net/endpoint_override.hpp"

#include <filesystem>

#include "net/redirects.hpp"

namespace tavvel_lib::net {

Result<EndpointOverride> endpoint_override_from(
    const std::function<const char*(const char*)>& lookup, const char* url_variable,
    std::string_view what, const char* ca_variable) {
    EndpointOverride out;
    const char* url = lookup(url_variable);
    if (url && *url) {
        auto parsed = parse_url(url);
        if (!parsed || parsed->scheme != "https") {
            return fail("The " + std::string(what) + " in " + url_variable +
                        " is not an https URL.");
        }
        out.url = url;
    }
    const char* ca = lookup(ca_variable);
    if (ca && *ca) {
        std::error_code ec;
        // With ec, a missing path gives false, not an exception.
        if (!std::filesystem::is_regular_file(ca, ec)) {
            return fail("The certificate file in " + std::string(ca_variable) +
                        " is not a regular file.");
        }
        out.ca_file = ca;
    }
    return out;
}

}  // namespace tavvel_lib::net
