#pragma once
// Where the cloud service is. The program uses the maker's origin; a test or a staging
// deployment names another with TAVVEL_CLOUD_URL, and the roots it is signed by with
// TAVVEL_CLOUD_CA_FILE (a PEM file).

#include <functional>
#include <string>

#include "util/result.hpp"

namespace tavvel_lib::providers {

struct CloudSettings {
    std::string base_url;  // an https origin without a trailing '/'
    std::string ca_file;   // empty: the system's roots
};

// The maker's origin with the system's roots.
CloudSettings default_cloud_settings();

// The defaults, or what the environment names. `lookup` reads one variable (std::getenv in the
// program); an empty value counts as unset. An address that is not a usable https origin, or a
// certificate file that is not a regular file, is refused here so that the program says so at
// start rather than at the first cloud request.
Result<CloudSettings> cloud_settings_from(const std::function<const char*(const char*)>& lookup);

}  // namespace tavvel_lib::providers
