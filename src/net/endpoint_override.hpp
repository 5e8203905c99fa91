#pragma once
// A server the program speaks to, named instead by the environment (a mirror, a test feed):
// an https URL in one variable and the roots it is signed by (a PEM file) in another.

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::net {

struct EndpointOverride {
    std::string url;      // empty: the variable is unset or empty
    std::string ca_file;  // empty: the system's roots
};

// Reads `url_variable` and `ca_variable` through `lookup` (std::getenv in the program; null
// when unset). A URL that is not https gives "The <what> in <variable> is not an https URL.";
// roots that are not a regular file, "The certificate file in <variable> is not a regular
// file."
Result<EndpointOverride> endpoint_override_from(
    const std::function<const char*(const char*)>& lookup, const char* url_variable,
    std::string_view what, const char* ca_variable);

}  // namespace tavvel_lib::net
