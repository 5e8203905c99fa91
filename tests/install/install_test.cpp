// `cmake --install` into a temporary prefix: the programs and their helpers together, links
// in bin/, a desktop entry the validator accepts and the handler lookup finds for the tavvel
// scheme and Markdown, and the installed program finding its helpers where it was put.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// parent_path drops the last component, so TAVVEL_BIN_DIR must be a direct child of the build tree
// and carry no trailing slash: "/b/bin" gives "/b", but "/b/bin/" would give "/b/bin".
const fs::path kBuildDir = fs::path(TAVVEL_BIN_DIR).parent_path();

// Hands the result back instead of asserting on it, because APrefixTheEntryCannotNameIsRefused
// expects a failed install.
tavvel_test::ProcessResult install_into(const fs::path& prefix) {
    return tavvel_test::run_process(TAVVEL_CMAKE_COMMAND,
                                    {"--install", kBuildDir.string(), "--prefix", prefix.string()});
}

// stat follows links, so a link to a program passes too. The regular-file test is needed because
// folders normally carry the execute bit as well.
bool executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// GoogleTest makes a new fixture object for each test, so the one installation these tests share
// is kept in static members. A test added here should leave the prefix as it found it, or the
// others come to depend on their order.
class Installed : public ::testing::Test {
  protected:
    // root_ has to be set before prefix() is called, since prefix() dereferences it. The outcome
    // is stored here and checked in SetUp, so every test of the suite reports a failed install.
    static void SetUpTestSuite() {
        root_ = new tavvel_test::TempDir("tavvel-install");
        auto r = install_into(prefix());
        installed_ = r.exit_code == 0;
        log_ = r.out + r.err;
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so a broken install shows its own
    // log and not a string of missing files.
    void SetUp() override { ASSERT_TRUE(installed_) << log_; }
    static fs::path prefix() { return root_->path() / "prefix"; }
    static fs::path entry() { return prefix() / "share/applications/com.tavvel.app.desktop"; }

    static tavvel_test::TempDir* root_;
    static bool installed_;
    static std::string log_;
};
tavvel_test::TempDir* Installed::root_ = nullptr;
bool Installed::installed_ = false;
std::string Installed::log_;

TEST_F(Installed, PutsTheProgramsBesideTheirHelpersAndLinksThemIntoBin) {
    for (const char* name : {"tavvel", "tavvel-invoke", "llama-server", "vec0.so"})
        EXPECT_TRUE(executable_file(prefix() / "lib/tavvel" / name)) << name;
    for (const char* name : {"tavvel", "tavvel-invoke"}) {
        const auto link = prefix() / "bin" / name;
        // A plain copy in bin/ fails here. Both sides below go through canonical, so a temporary
        // folder that is itself reached by a link does not upset the comparison.
        ASSERT_TRUE(fs::is_symlink(link)) << name;
        EXPECT_EQ(fs::canonical(link), fs::canonical(prefix() / "lib/tavvel" / name)) << name;
    }
    EXPECT_TRUE(
        fs::is_regular_file(prefix() / "share/icons/hicolor/scalable/apps/com.tavvel.app.svg"));
    // What was installed is listed for removal.
    const std::string manifest = tavvel_test::read_file(kBuildDir / "install_manifest.txt");
    // CMake rewrites this manifest in the build tree at each install, so it describes the latest
    // one. Looking for the file name without the prefix keeps the check true whichever test
    // installed last.
    EXPECT_NE(manifest.find("com.tavvel.app.desktop"), std::string::npos);
}

TEST_F(Installed, TheDesktopEntryIsValidAndNamesTheInstalledProgram) {
    auto v = tavvel_test::run_process("/usr/bin/desktop-file-validate", {entry().string()});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(v.out.find("error"), std::string::npos) << v.out;
    const std::string text = tavvel_test::read_file(entry());
    const std::string program = (prefix() / "lib/tavvel/tavvel").string();
    // The line breaks at both ends make this a match of the whole line. The program stands
    // unquoted here, which holds while the temporary path has no blanks;
    // APrefixWithBlanksGivesAValidEntry covers the quoted form.
    EXPECT_NE(text.find("\nExec=" + program + " %U\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tavvel;text/markdown;text/x-markdown;\n"),
              std::string::npos)
        << text;
    // The icon is given as a bare name, to be looked up in the icon theme, so it must equal the
    // base name of the installed .svg file.
    EXPECT_NE(text.find("\nIcon=com.tavvel.app\n"), std::string::npos);
}

TEST_F(Installed, TheHandlerLookupFindsTheEntryForTheSchemeAndMarkdown) {
    tavvel_test::TempDir home;
    // `env -i` empties the environment, so PATH has to be given again for xdg-mime and the
    // commands it runs to be found.
    for (const char* type : {"x-scheme-handler/tavvel", "text/markdown"}) {
        // Only this prefix and an empty home: nothing of the machine's own choices counts.
        auto r = tavvel_test::run_process(
            "/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                             "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CONFIG_HOME=" + (home / "config").string(),
                             "XDG_DATA_DIRS=" + (prefix() / "share").string(), "xdg-mime", "query",
                             "default", type});
        EXPECT_EQ(r.exit_code, 0) << type << ": " << r.err;
        EXPECT_EQ(r.out, "com.tavvel.app.desktop\n") << type;
    }
}

TEST_F(Installed, TheInstalledProgramFindsItsVectorExtension) {
    tavvel_test::TempDir data;
    // Started through the link in bin/, while vec0.so lies in lib/tavvel, so the program has to
    // work from its real location and not from the path it was called by.
    auto r =
        tavvel_test::run_process((prefix() / "bin/tavvel-invoke").string(),
                                 {"--data-dir", data.path().string(), "get_distribution_channel"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The answer is printed as JSON, so the quotes belong to the expected text.
    EXPECT_EQ(r.out, "\"direct\"\n");
    const std::string log = tavvel_test::read_file(data / "data/com.tavvel.app/logs/tavvel.log");
    // The command's answer says nothing about the extension, so the log is the evidence: the
    // success line must be there and the failure line must not.
    EXPECT_NE(log.find("(vec_enabled: true)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not load the vector extension"), std::string::npos) << log;
    // The inference server beside it runs from there too.
    auto server =
        tavvel_test::run_process((prefix() / "lib/tavvel/llama-server").string(), {"--version"});
    EXPECT_EQ(server.exit_code, 0) << server.err;
}

// Blanks separate arguments in an Exec line, so the program path has to be quoted while %U stays
// outside the quotes.
TEST(Install, APrefixWithBlanksGivesAValidEntry) {
    tavvel_test::TempDir root("tavvel-install");
    const auto prefix = root / "my programs";
    auto r = install_into(prefix);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto entry = prefix / "share/applications/com.tavvel.app.desktop";
    auto v = tavvel_test::run_process("/usr/bin/desktop-file-validate", {entry.string()});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_NE(tavvel_test::read_file(entry).find(
                  "\nExec=\"" + (prefix / "lib/tavvel/tavvel").string() + "\" %U\n"),
              std::string::npos);
}

// These characters have a meaning of their own in an Exec line: a percent sign starts a field
// code, and quotes and dollar signs are special inside a quoted argument. The message is checked
// besides the exit code, so that an install failing for another reason does not pass.
TEST(Install, APrefixTheEntryCannotNameIsRefused) {
    for (const char* bad : {"quote\"d", "per%cent", "dol$lar"}) {
        tavvel_test::TempDir root("tavvel-install");
        auto r = install_into(root / bad);
        EXPECT_NE(r.exit_code, 0) << bad;
        EXPECT_NE((r.out + r.err).find("The desktop entry cannot name a program under"),
                  std::string::npos)
            << bad << ": " << r.out << r.err;
    }
}

}  // namespace
