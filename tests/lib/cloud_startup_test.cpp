// The cloud service's address at start-up: the environment names another one and the roots
// it is signed by, an unusable value stops start-up with its message, and a usable one is
// where a cloud request goes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/cloud_proxy.hpp"
#include "providers/cloud_settings.hpp"
#include "shell/manifest.hpp"
#include "support/mock_hub.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using tavvel_lib::Json;
using Env = std::map<std::string, std::optional<std::string>>;

// Each program run gets this bound to itself, not each test: the first test below starts the
// program eight times, and every one of those runs may take up to 60 seconds.
constexpr std::chrono::seconds kBound{60};
// The token in these arguments has to match the header expected at the end of the test that sends
// them: "t-1" arrives at the service as "Bearer t-1".
constexpr const char* kChatArgs =
    R"({"provider":"Cloud","authToken":"t-1","request":{"messages":[{"role":"user","content":"Hi"}]}})";

// Starts the program as a child process with the command and its JSON arguments on the command
// line, and waits for it to end. Start-up runs again on each call, under the environment given.
// Calls with the same folder share one data folder.
tavvel_test::ProcessResult invoke(const tavvel_test::TempDir& dir, const Env& env,
                                  const std::string& command, const std::string& args) {
    tavvel_test::BackgroundProcess::Options options;
    options.env = env;
    auto process = tavvel_test::BackgroundProcess::start(
        tavvel_test::bin_path("tavvel-invoke"), {"--data-dir", dir.path().string(), command, args},
        options);
    return process.finish(kBound);
}

TEST(CloudStartup, AnUnusableCloudAddressOrRootsFileStopsStartUp) {
    tavvel_test::TempDir dir;
    const std::string folder = dir.path().string();
    // Both texts are repeated word for word from the program, so a change of wording there has to
    // be made here too.
    const std::string bad_url = "The cloud address in TAVVEL_CLOUD_URL is not an https URL.";
    const std::string bad_ca =
        "The certificate file in TAVVEL_CLOUD_CA_FILE is not a regular file.";
    // Each row sets one of the two variables, so a failure can only come from that one. The last
    // row gives a path that exists but is a folder, while missing.pem is never created; both
    // answer the same text.
    const struct {
        const char* label;
        Env env;
        std::string message;
    } cases[] = {
        {"not https", {{"TAVVEL_CLOUD_URL", "http://cloud.test"}}, bad_url},
        {"garbage", {{"TAVVEL_CLOUD_URL", "not a url"}}, bad_url},
        {"https without a host", {{"TAVVEL_CLOUD_URL", "https:///path"}}, bad_url},
        {"with a user name", {{"TAVVEL_CLOUD_URL", "https://me@cloud.test"}}, bad_url},
        {"with a query", {{"TAVVEL_CLOUD_URL", "https://cloud.test/?a=1"}}, bad_url},
        {"a missing roots file", {{"TAVVEL_CLOUD_CA_FILE", folder + "/missing.pem"}}, bad_ca},
        {"a folder for the roots file", {{"TAVVEL_CLOUD_CA_FILE", folder}}, bad_ca},
    };
    // Without the variables the program starts, and its cancel registry answers.
    const auto started = invoke(dir, {}, "cancel_chat", R"({"documentId":"d"})");
    // The rows below repeat this command with the same arguments and data folder, so success here
    // shows that their exit code 1 comes from the variable they set.
    EXPECT_EQ(started.exit_code, 0) << started.out;
    // Standard error shares the pipe: the answer is the last line.
    EXPECT_TRUE(started.out.ends_with("null\n")) << started.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = invoke(dir, c.env, "cancel_chat", R"({"documentId":"d"})");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        // The message is searched for, not compared whole, because other lines may share the
        // output.
        EXPECT_NE(r.out.find("error encountered during setup hook: " + c.message),
                  std::string::npos)
            << r.out;
    }
}

TEST(CloudStartup, TheNamedServiceIsWhereCloudRequestsGo) {
    tavvel_test::TempDir dir;
    // The handler and the test body both use the list of headers, and the HTTP server runs its
    // handlers on threads of its own. The mutex and the list are declared before the server, so
    // they are destroyed after it.
    std::mutex mutex;
    std::vector<std::string> authorizations;
    tavvel_test::MockHub cloud;
    cloud.route(std::string(tavvel_lib::providers::cloud_proxy::kCompletionPath), [&](const httplib::
                                                                                          Request&
                                                                                              req,
                                                                                      httplib::
                                                                                          Response&
                                                                                              res) {
        {
            std::lock_guard lock(mutex);
            authorizations.push_back(req.get_header_value("Authorization"));
        }
        res.set_content(
            R"({"content":[{"type":"text","text":"mock"}],"model":"m","stop_reason":"end_turn"})",
            "application/json");
    });
    // A trailing "/" is dropped from the address.
    const Env env = {{"TAVVEL_CLOUD_URL", cloud.base_url() + "/"},
                     {"TAVVEL_CLOUD_CA_FILE", cloud.ca_file().string()}};
    const auto r = invoke(dir, env, "chat", kChatArgs);
    // Stops here on failure, so that an error text is not read as an answer.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto answer = tavvel_lib::util::json::parse_strict(r.out);
    ASSERT_TRUE(answer) << r.out;
    EXPECT_EQ((*answer)["content"], "mock");
    std::lock_guard lock(mutex);
    // Comparing the whole list also checks the count: a second request would add an entry, and one
    // without the header would add an empty string.
    EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer t-1"});
}

// The lookup is passed in as a function, so these checks neither read nor change the environment
// of the test process.
TEST(CloudStartup, WithoutTheVariablesTheMakersServiceIsUsed) {
    const auto settings = tavvel_lib::providers::cloud_settings_from(
        [](const char*) -> const char* { return nullptr; });
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->base_url, tavvel_lib::shell::kCloudApiOrigin);
    EXPECT_EQ(settings->ca_file, "");
    // Empty values count as unset.
    const auto empty =
        tavvel_lib::providers::cloud_settings_from([](const char*) -> const char* { return ""; });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->base_url, tavvel_lib::shell::kCloudApiOrigin);
}

}  // namespace
