// Where the hub is: the public one unless the environment names a mirror and its roots, and a
// mirror that is not https, or roots that are not a regular file, refused with their reason.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/hub_client.hpp"
#include "support/temp_dir.hpp"

namespace tavvel_test {
namespace {

using namespace tavvel_lib;
namespace hf = engine::hf_search;

// Each row gives a set of variables and either the settings or the error text they must lead to.
// The variables come from a map through a lookup function, so the process environment is neither
// read nor changed. A real temporary folder supplies a regular file, a folder and a missing path
// for the certificate rows.
TEST(HubSettingsFromEnvironment, NamesTheMirrorOrSaysWhyNot) {
    TempDir dir{"tavvel-hub-settings"};
    const std::string pem = (dir.path() / "ca.pem").string();
    // The one header line is no complete certificate, yet the row using it succeeds: the file's
    // kind is checked here, not its content.
    write_file(pem, "-----BEGIN CERTIFICATE-----\n");
    const std::string folder = dir.path().string();
    struct Case {
        std::map<std::string, std::string> env;
        std::string base_url;  // empty: refused
        std::string ca_file;
        std::string error;
    };
    // A variable set to empty text counts as unset, so the first two rows agree.
    const std::vector<Case> cases{
        {{}, "https://huggingface.co", "", ""},
        {{{"TAVVEL_HUB_URL", ""}, {"TAVVEL_HUB_CA_FILE", ""}}, "https://huggingface.co", "", ""},
        {{{"TAVVEL_HUB_URL", "https://127.0.0.1:8443"}, {"TAVVEL_HUB_CA_FILE", pem}},
         "https://127.0.0.1:8443",
         pem,
         ""},
        {{{"TAVVEL_HUB_URL", "http://mirror.test"}},
         "",
         "",
         "The hub address in TAVVEL_HUB_URL is not an https URL."},
        {{{"TAVVEL_HUB_URL", "not a url"}},
         "",
         "",
         "The hub address in TAVVEL_HUB_URL is not an https URL."},
        {{{"TAVVEL_HUB_CA_FILE", folder}},
         "",
         "",
         "The certificate file in TAVVEL_HUB_CA_FILE is not a regular file."},
        {{{"TAVVEL_HUB_CA_FILE", folder + "/missing.pem"}},
         "",
         "",
         "The certificate file in TAVVEL_HUB_CA_FILE is not a regular file."},
    };
    for (const auto& c : cases) {
        // As with getenv, an unset name gives nullptr. The returned text belongs to the row's map,
        // which outlives the call.
        auto got = hf::hub_settings_from([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->base_url, c.base_url);
            EXPECT_EQ(got->ca_file, c.ca_file);
        } else {
            ASSERT_FALSE(got) << got->base_url;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace tavvel_test
