// The stores against a real Secret Service: each case runs this test program again inside
// its own session bus (dbus-run-session) with gnome-keyring-daemon unlocked on it, or with a
// bus that is missing or never answers. A fresh process per case, since a process keeps
// its first session-bus connection.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "secrets/keychain_store.hpp"
#include "secrets/secret_manager.hpp"
#include "secrets/sql_helpers.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using namespace tavvel_lib;
using tavvel_lib::secrets::KeychainStore;
using tavvel_lib::secrets::SecretManager;
namespace fs = std::filesystem;

// Carries the temporary home into the child: run_inner sets it and inner_home reads it back.
constexpr const char* kInnerHome = "TAVVEL_KEYRING_TEST_HOME";

// Looks in three fixed directories, not in PATH, and returns the first match that may be executed.
std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// The link names the running binary, so the child is this same test program wherever it was built.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

struct Inner {
    std::string filter;
    // Placed after the fixed variables on the env command line, so an entry here wins over one of
    // the same name.
    std::vector<std::string> env;  // NAME=value
    bool keyring = false;
};

// Runs the disabled cases of `filter` in a child; every wait in it is bounded by `timeout`.
tavvel_test::ProcessResult run_inner(const tavvel_test::TempDir& home, const Inner& inner) {
    fs::create_directories(home / "run");
    // The XDG base directory specification asks for a runtime directory that its owner alone can
    // use.
    fs::permissions(home / "run", fs::perms::owner_all);
    // Dropping the outer bus address and displays keeps the child away from the desktop session
    // and keyring of whoever runs the tests. env applies -u before the assignments, so a bus
    // address given in inner.env still takes effect.
    std::vector<std::string> args = {"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY",
                                     "-u", "WAYLAND_DISPLAY"};
    for (const auto& [name, rel] : {std::pair{"HOME", ""},
                                    {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_RUNTIME_DIR", "run"}})
        args.push_back(std::string(name) + "=" + (home.path() / rel).string());
    args.push_back(std::string(kInnerHome) + "=" + home.path().string());
    args.insert(args.end(), inner.env.begin(), inner.env.end());
    // env reads NAME=value words up to the first word that is not one, so every assignment has to
    // be added before this command. The limit of 120 seconds covers the bus and the keyring start
    // as well as the test; running out gives a non-zero exit code.
    args.insert(args.end(), {"timeout", "120"});
    // The DISABLED_ prefix keeps the inner cases out of an ordinary run, so the child has to ask
    // for them explicitly.
    const std::vector<std::string> test = {self_path(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=" + inner.filter};
    // The last "sh" becomes $0 of the script, and the test command added below becomes "$@", so
    // its words need no quoting. The steps are joined with &&: if the daemon or the wait fails,
    // the test never starts and the exit code reports it.
    if (inner.keyring) {
        // The login keyring is created and unlocked from the password on standard input;
        // the test starts once the service owns its name on this bus.
        args.insert(args.end(),
                    {"dbus-run-session", "--", "sh", "-c",
                     "printf %s tavvel-test | gnome-keyring-daemon --unlock --components=secrets "
                     ">/dev/null 2>&1 && gdbus wait --session --timeout 30 "
                     "org.freedesktop.secrets && exec \"$@\"",
                     "sh"});
    }
    args.insert(args.end(), test.begin(), test.end());
    return tavvel_test::run_process("/usr/bin/env", args);
}

// The exit code alone is not enough, because a filter that matches nothing also exits with 0. For
// a count of 2 the text sought is "[  PASSED  ] 2 test", which fits both the singular and the
// plural form of the summary line.
void expect_passed(const tavvel_test::ProcessResult& r, int count) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string passed = "[  PASSED  ] " + std::to_string(count) + " test";
    EXPECT_NE(r.out.find(passed), std::string::npos) << r.out << r.err;
}

TEST(KeyringSession, RealKeyring) {
    // All missing tools are gathered before skipping, so one run names everything that has to be
    // installed.
    std::vector<std::string> missing;
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "gdbus"})
        if (!find_program(tool)) missing.push_back(tool);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += " " + m;
        GTEST_SKIP() << "A real keyring needs the packages dbus, gnome-keyring and libsecret-tools;"
                     << " missing:" << names;
    }
    tavvel_test::TempDir home("tavvel-keyring");
    // Both DISABLED_InKeyring cases run in one child on one keyring. The supabase_session item the
    // first leaves behind is still there for the second, which overwrites it before listing the
    // keys. The count has to change when a case is added.
    expect_passed(run_inner(home, {"DISABLED_InKeyring.*", {}, true}), 2);
}

TEST(KeyringSession, NoServiceOnTheBus) {
    tavvel_test::TempDir home("tavvel-nobus");
    // A bus address with nothing behind it.
    expect_passed(run_inner(home, {"DISABLED_WithoutService.*",
                                   {"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                    (home / "no-such-bus").string()}}),
                  1);
}

TEST(KeyringSession, BusThatNeverAnswers) {
    tavvel_test::TempDir home("tavvel-stuckbus");
    // Connections are queued by the kernel and never accepted: every exchange would wait.
    const fs::path sock = home / "stuck-bus";
    // The socket stays open until run_inner returns, so the child can connect but gets no reply.
    // SOCK_CLOEXEC keeps the child from inheriting the listening end.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating NUL that strcpy writes into the fixed-size
    // sun_path.
    ASSERT_LT(sock.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    auto r = run_inner(home, {"DISABLED_WithoutService.*",
                              {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + sock.string()}});
    ::close(fd);
    expect_passed(r, 1);
}

// ---- The cases below run only inside the child started above. ----

fs::path inner_home() {
    // An empty path means the case was not started by run_inner. Each inner case asserts on this
    // first, so running the disabled cases by hand stops before any keyring is touched.
    const char* h = std::getenv(kInnerHome);
    return h ? fs::path(h) : fs::path();
}

tavvel_test::ProcessResult secret_tool(const std::vector<std::string>& args) {
    // Dereferenced without a check: RealKeyring has already skipped if secret-tool is not
    // installed.
    return tavvel_test::run_process(*find_program("secret-tool"), args);
}

std::optional<std::string> seen_by_secret_tool(const std::string& account) {
    auto r = secret_tool({"lookup", "service", "com.tavvel.app", "account", account});
    // A non-zero exit, as for an item that is not found, becomes nullopt; otherwise the output is
    // returned untrimmed for exact comparison.
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

// The items secret-tool finds for the account (it prints one "[/path]" line per item).
long item_count(const std::string& account) {
    auto all = secret_tool({"search", "--all", "service", "com.tavvel.app", "account", account});
    // Both streams are counted, so it does not matter which one carries the path lines. A '['
    // inside a stored value would be counted too, so the values checked this way must not contain
    // one.
    return std::count(all.err.begin(), all.err.end(), '[') +
           std::count(all.out.begin(), all.out.end(), '[');
}

TEST(DISABLED_InKeyring, StoreItemsAreTheServiceItems) {
    ASSERT_FALSE(inner_home().empty());
    auto created = KeychainStore::create(secrets::kKeychainService);
    ASSERT_TRUE(created) << created.error().full_message();
    auto& store = **created;

    // Plain ASCII, UTF-8 beyond ASCII, and an embedded NUL. The explicit length is 4 + 1 + 3 = 8;
    // without it the string would end after "with".
    const std::string values[] = {"hf_first", "zażółć ✓ second", std::string("with\0nul", 8)};
    for (const auto& value : values) {
        ASSERT_TRUE(store.set("hf_token", value));
        EXPECT_EQ(**store.get("hf_token"), value);
    }
    // Replaced, not added: one item for the key.
    EXPECT_EQ(item_count("hf_token"), 1);

    ASSERT_TRUE(store.set("hf_token", "hf_visible"));
    EXPECT_EQ(seen_by_secret_tool("hf_token"), "hf_visible");

    // An item another client made is ours to read.
    auto stored = tavvel_test::run_process(
        "/bin/sh", {"-c",
                    "printf %s outside | secret-tool store --label=x service com.tavvel.app "
                    "account supabase_session"});
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(**store.get("supabase_session"), "outside");
    // Our write replaces it: afterwards every client reads the new value from one item.
    ASSERT_TRUE(store.set("supabase_session", "ours"));
    EXPECT_EQ(seen_by_secret_tool("supabase_session"), "ours");
    EXPECT_EQ(**store.get("supabase_session"), "ours");
    EXPECT_EQ(item_count("supabase_session"), 1);

    // Sorted first, so the check does not depend on the order in which the service returns items.
    auto keys = *store.list();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"hf_token", "supabase_session"}));

    ASSERT_TRUE(store.remove("hf_token"));
    // The removal is checked from outside and through the store, where a missing item is a success
    // with an empty optional.
    EXPECT_FALSE(seen_by_secret_tool("hf_token"));
    EXPECT_FALSE(store.get("hf_token")->has_value());
    EXPECT_TRUE(store.remove("hf_token"));  // nothing there: still fine
}

TEST(DISABLED_InKeyring, SevenCommands) {
    ASSERT_FALSE(inner_home().empty());
    shell::HeadlessApp app(shell::Folders::under(inner_home() / "app"),
                           tavvel_test::program_dispatch());
    // Has to exist before the manager is created, because the line checked below is logged during
    // creation.
    log::Capture capture;
    const fs::path file = inner_home() / "config/tavvel/secrets.db";
    auto manager = SecretManager::create(file);
    ASSERT_TRUE(manager) << manager.error().full_message();
    // Stops here if the manager fell back to the file, since the checks below expect values in the
    // keyring.
    ASSERT_NE((*manager)->keychain(), nullptr);
    EXPECT_TRUE(capture.contains("Using system keychain for secrets"));
    app.app().manage<SecretManager>(*manager);
    auto call = [&](const std::string& name, const Json& args = Json::object()) {
        auto r = app.invoke(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    };
    // Counts the rows in the fallback file itself, past the manager, so "0" shows that no copy of
    // a secret is left there.
    auto rows = [&] { return tavvel_test::sql_cell(file, "SELECT COUNT(*) FROM secrets"); };

    // A token from the days without a keychain moves over, and its clear copy goes.
    ASSERT_TRUE((*manager)->fallback().set("hf_token", "hf_from_the_file"));
    EXPECT_EQ(call("migrate_secrets_to_keychain"), Json(1));
    EXPECT_EQ(rows(), "0");
    EXPECT_EQ(seen_by_secret_tool("hf_token"), "hf_from_the_file");
    EXPECT_EQ(call("has_secret", {{"key", "hf_token"}}), Json(true));

    EXPECT_EQ(call("set_secret", {{"key", "hf_token"}, {"value", "hf_abcdefghijkl"}}),
              Json(nullptr));
    EXPECT_EQ(seen_by_secret_tool("hf_token"), "hf_abcdefghijkl");
    EXPECT_EQ(rows(), "0");
    // The first four and last four characters survive: hf_abcdefghijkl gives hf_a...ijkl.
    EXPECT_EQ(call("get_secret_masked", {{"key", "hf_token"}}), Json("hf_a...ijkl"));

    const std::string session = R"({"access_token":"eyJ.session.sig","refresh_token":"r"})";
    EXPECT_EQ(call("set_secret", {{"key", "supabase_session"}, {"value", session}}), Json(nullptr));
    EXPECT_EQ(call("get_auth_session"), Json(session));
    EXPECT_EQ(seen_by_secret_tool("supabase_session"), session);
    // Compared as an array, so the order of the keys counts here.
    EXPECT_EQ(call("list_secrets"), Json::parse(R"(["hf_token","supabase_session"])"));

    EXPECT_EQ(call("delete_secret", {{"key", "hf_token"}}), Json(nullptr));
    EXPECT_FALSE(seen_by_secret_tool("hf_token"));
    EXPECT_EQ(call("has_secret", {{"key", "hf_token"}}), Json(false));
    EXPECT_EQ(call("get_secret_masked", {{"key", "hf_token"}}), Json(nullptr));
    EXPECT_EQ(call("list_secrets"), Json::parse(R"(["supabase_session"])"));

    // Neither secret may show up in any line logged since the capture began, whichever command
    // wrote it.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("hf_abcdefghijkl"), std::string::npos) << line;
        EXPECT_EQ(line.find("eyJ.session.sig"), std::string::npos) << line;
    }
    EXPECT_TRUE(app.events().events().empty());
}

// Run for both the missing bus and the silent one, which must end in the same behaviour.
TEST(DISABLED_WithoutService, FallbackRules) {
    ASSERT_FALSE(inner_home().empty());
    shell::HeadlessApp app(shell::Folders::under(inner_home() / "app"),
                           tavvel_test::program_dispatch());
    log::Capture capture;
    auto path = secrets::default_secrets_path(app.app().folders());
    ASSERT_TRUE(path);
    auto manager = SecretManager::create(*path);
    ASSERT_TRUE(manager) << manager.error().full_message();
    EXPECT_EQ((*manager)->keychain(), nullptr);
    // Counts matching lines, adding 1 for each; the warning must appear exactly once, not once per
    // lookup.
    int said = 0;
    for (const auto& line : capture.lines())
        said += line.find("System keychain unavailable: Failed to create keychain entry") !=
                std::string::npos;
    EXPECT_EQ(said, 1);
    app.app().manage<SecretManager>(*manager);

    // The session is refused rather than written to the file, and reading it back gives null.
    auto session = app.invoke("set_secret", Json{{"key", "supabase_session"}, {"value", "eyJ.s"}});
    EXPECT_FALSE(session.ok);
    EXPECT_EQ(session.value, Json("keychain unavailable; critical secret not persisted"));
    EXPECT_EQ(app.invoke("get_auth_session").value, Json(nullptr));

    // This key may go to the file instead. Its mask again keeps four characters at each end:
    // hf_fallback1 gives hf_f...ack1.
    EXPECT_TRUE(app.invoke("set_secret", Json{{"key", "hf_token"}, {"value", "hf_fallback1"}}).ok);
    EXPECT_EQ(app.invoke("has_secret", Json{{"key", "hf_token"}}).value, Json(true));
    EXPECT_EQ(app.invoke("get_secret_masked", Json{{"key", "hf_token"}}).value,
              Json("hf_f...ack1"));
    EXPECT_EQ(app.invoke("list_secrets").value, Json::parse(R"(["hf_token"])"));
    // With no keychain to move to, the migration reports 0 and the row must stay in place.
    EXPECT_EQ(app.invoke("migrate_secrets_to_keychain").value, Json(0));
    // Joins the keys of all rows, so it also shows that the refused session left none.
    EXPECT_EQ(tavvel_test::sql_cell(*path, "SELECT group_concat(key) FROM secrets"), "hf_token");

    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison; the file must be
    // readable and writable by its owner and nobody else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find("hf_fallback1"), std::string::npos);
}

}  // namespace
