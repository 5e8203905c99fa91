// Where a deployment's updates come from: the configuration's feed unless the environment
// names one and the roots it is signed by; a feed that is not https, or roots that are not a
// regular file, refused with their reason; and the named feed asked over https with those
// roots, which the default roots do not trust.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/manifest.hpp"
#include "support/mock_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/service.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"

using tavvel_lib::Json;
using tavvel_lib::Result;
using namespace tavvel_lib::updater;

namespace {

Result<UpdateSettings> settings_of(const std::map<std::string, std::string>& env) {
    return update_settings_from([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(UpdateSettingsFromEnvironment, NamesTheFeedOrSaysWhyNot) {
    tavvel_test::TempDir dir{"tavvel-update-settings"};
    const std::string pem = (dir.path() / "ca.pem").string();
    tavvel_test::write_file(pem, "-----BEGIN CERTIFICATE-----\n");
    const std::string folder = dir.path().string();
    const auto manifest = tavvel_lib::shell::build_manifest();
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> endpoints;  // empty: refused
        std::string ca_file;
        std::string error;
    };
    const std::vector<Case> cases{
        {{}, manifest.updater.endpoints, "", ""},
        {{{"TAVVEL_UPDATE_URL", ""}, {"TAVVEL_UPDATE_CA_FILE", ""}},
         manifest.updater.endpoints,
         "",
         ""},
        {{{"TAVVEL_UPDATE_URL", "https://127.0.0.1:8443/latest.json"},
          {"TAVVEL_UPDATE_CA_FILE", pem}},
         {"https://127.0.0.1:8443/latest.json"},
         pem,
         ""},
        {{{"TAVVEL_UPDATE_CA_FILE", pem}}, manifest.updater.endpoints, pem, ""},
        {{{"TAVVEL_UPDATE_URL", "http://127.0.0.1:8443/latest.json"}},
         {},
         "",
         "The update address in TAVVEL_UPDATE_URL is not an https URL."},
        {{{"TAVVEL_UPDATE_URL", "not a url"}},
         {},
         "",
         "The update address in TAVVEL_UPDATE_URL is not an https URL."},
        {{{"TAVVEL_UPDATE_CA_FILE", folder}},
         {},
         "",
         "The certificate file in TAVVEL_UPDATE_CA_FILE is not a regular file."},
        {{{"TAVVEL_UPDATE_CA_FILE", folder + "/missing.pem"}},
         {},
         "",
         "The certificate file in TAVVEL_UPDATE_CA_FILE is not a regular file."},
    };
    for (const auto& c : cases) {
        auto got = settings_of(c.env);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            const auto config = program_config(manifest, *got);
            EXPECT_EQ(config.endpoints, c.endpoints);
            EXPECT_EQ(config.ca_file, c.ca_file);
            EXPECT_EQ(config.key, manifest.updater.key);
            EXPECT_FALSE(config.loopback_http);
        } else {
            ASSERT_FALSE(got) << got->feed_url;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST(UpdateSettingsFromEnvironment, TheNamedFeedIsAskedWithItsRoots) {
    tavvel_test::MockHub feed;
    tavvel_test::MinisignKey key;
    feed.json("/latest.json", Json{{"version", "1.7.0"},
                                   {"notes", "Faster checks."},
                                   {"url", feed.base_url() + "/pkg.tar.gz"},
                                   {"signature", "eA=="}}
                                  .dump());
    const auto manifest = tavvel_lib::shell::build_manifest();
    auto check = [&](const std::map<std::string, std::string>& env) {
        auto settings = settings_of(env);
        EXPECT_TRUE(settings) << settings.error().message();
        auto config = program_config(manifest, settings ? *settings : UpdateSettings{});
        // The build may have no key; the test's own stands in for it.
        config.key = key.public_base64();
        return Updater(config, [](const Json&) {}).run("check");
    };
    const auto trusted = check({{"TAVVEL_UPDATE_URL", feed.base_url() + "/latest.json"},
                                {"TAVVEL_UPDATE_CA_FILE", feed.ca_file().string()}});
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ((*trusted)["version"], "1.7.0");
    EXPECT_EQ((*trusted)["notes"], "Faster checks.");
    const std::size_t asked = feed.seen().size();
    EXPECT_EQ(asked, 1u);
    // Without the roots the feed's certificate is not trusted: nothing is read from it.
    const auto untrusted = check({{"TAVVEL_UPDATE_URL", feed.base_url() + "/latest.json"}});
    EXPECT_FALSE(untrusted) << untrusted->dump();
    EXPECT_EQ(feed.seen().size(), asked);
}

}  // namespace
