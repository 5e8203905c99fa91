// The secret manager in the setup sequence: the fallback file it always creates, the stop
// when it cannot, and secrets kept from one start of the program to the next.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/setup.hpp"
#include "secrets/secret_manager.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace tavvel_lib;

namespace {

TEST(SecretStartup, SetupRegistersTheManagerAndMakesTheFallbackFile) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    ASSERT_TRUE(setup(h.app()));
    EXPECT_NE(h.app().try_state<secrets::SecretManager>(), nullptr);
    const auto file = h.app().folders().user_config / "tavvel/secrets.db";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto listed = h.invoke("list_secrets");
    EXPECT_TRUE(listed.ok) << listed.value;
}

TEST(SecretStartup, AnUnusableFallbackFileStopsStartUp) {
    tavvel_test::TempDir dir;
    shell::HeadlessApp h(shell::Folders::under(dir.path()), tavvel_test::program_dispatch());
    const auto file = h.app().folders().user_config / "tavvel/secrets.db";
    std::filesystem::create_directories(file);
    auto st = setup(h.app());
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().message(),
        "Failed to initialize secret manager: Failed to open secrets database: " + file.string());
}

TEST(SecretStartup, AStoredTokenOutlivesTheProcess) {
    tavvel_test::TempDir dir;
    // No session bus: the program keeps the token in its fallback file, never in a keyring
    // of whoever runs the tests.
    auto invoke = [&](const std::string& cmd, const std::string& args) {
        return tavvel_test::run_process(
            "/usr/bin/env",
            {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
             tavvel_test::bin_path("tavvel-invoke"), "--data-dir", dir.path().string(), cmd, args});
    };
    auto set = invoke("set_secret", R"({"key":"hf_token","value":"hf_0123456789abcdef"})");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out.find("hf_0123456789abcdef"), std::string::npos);
    EXPECT_EQ(set.err.find("hf_0123456789abcdef"), std::string::npos);
    auto masked = invoke("get_secret_masked", R"({"key":"hf_token"})");
    ASSERT_EQ(masked.exit_code, 0) << masked.err;
    EXPECT_EQ(masked.out, "\"hf_0...cdef\"\n");
    auto session = invoke("set_secret", R"({"key":"supabase_session","value":"eyJ.s"})");
    EXPECT_NE(session.exit_code, 0);
    EXPECT_NE(session.err.find("keychain unavailable; critical secret not persisted"),
              std::string::npos)
        << session.err;
}

}  // namespace
