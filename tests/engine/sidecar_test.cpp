// The sidecar against the fake server: a healthy start and what the server receives, the
// failure classes and their texts, the output tail and its scrubbed paths, the health
// deadline, a start given up, a refused key and a death in the middle of a request; and the
// pure helpers.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/orphan_sidecars.hpp"
#include "engine/program_location.hpp"
#include "engine/sidecar.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_test {
namespace {

namespace sc = tavvel_lib::engine::sidecar;
using sc::SpawnFailure;
using tavvel_lib::net::Client;

// The label set here shows up as "[chat-engine]" in the log lines that the tests match word for
// word, so changing it breaks those checks. Everything else in the request keeps its defaults, and
// a test that needs a memory estimate, another deadline or an abandon callback sets it on the
// returned value before spawning.
sc::SpawnRequest fake(std::vector<std::string> args) {
    sc::SpawnRequest r;
    r.program = bin_path("fake-llama-server");
    r.args = std::move(args);
    r.label = "chat-engine";
    return r;
}

// Matches a whole element, not a substring, so an environment entry must be given as the complete
// "NAME=value".
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Compared in full, so a change of wording in the library has to be made here too.
const char* kMissingLibrary =
    "The local AI engine could not load its libraries. Reinstall Tavvel from the download page.";
// Also the text used when no minimum version is known: user_message falls back to 14 when it gets
// no version.
const char* kTooOld =
    "The local AI engine cannot start on this version of macOS. Tavvel needs macOS 14 or newer.";

// Follows one server from spawn to kill and looks at the live process itself, reading its
// environment and arguments from the system rather than trusting what the handle reports.
TEST(Sidecar, AHealthyStartCarriesTheKeyInItsEnvironmentOnly) {
    ::setenv("LLAMA_ARG_HOST", "0.0.0.0", 1);  // would open the server beyond loopback
    // Has to exist before spawn, because the port line and the healthy line are logged during that
    // call and are only checked at the end.
    tavvel_lib::log::Capture log;
    // The host variable is set just around this call and removed before the first ASSERT, which
    // could leave the test early, so later tests in the same process never inherit it.
    auto running =
        sc::spawn(fake({"-m", "/models/x/q4.gguf", "-c", "8192", "--healthy-after", "3"}));
    ::unsetenv("LLAMA_ARG_HOST");
    ASSERT_TRUE(running) << running.error().error.full_message();
    // The pid, port and key are copied out now because the kill below consumes the handle, while
    // the checks after it still need them.
    const pid_t pid = running->pid();
    const std::string port = std::to_string(running->port());
    const std::string key = running->key();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    const sc::SidecarEndpoint endpoint = running->endpoint();
    EXPECT_EQ(endpoint.base_url, "http://127.0.0.1:" + std::to_string(running->port()));
    EXPECT_EQ(endpoint.key, key);

    // Must run while the server is alive. The child gets the key and the owner marker added to its
    // environment, and the host setting placed in the parent's environment above must not come
    // through.
    const auto env = process_environment(pid);
    EXPECT_TRUE(contains(env, "LLAMA_API_KEY=" + key));
    EXPECT_TRUE(contains(env, std::string(sc::kOwnerVariable) + "=" + sc::owner_marker()));
    EXPECT_FALSE(contains(env, "LLAMA_ARG_HOST=0.0.0.0"));
    const auto argv = process_arguments(pid);
    // The caller's arguments come first, unchanged and in order, and spawn appends the host and
    // port. Comparing the whole list also proves that the key is not on the command line, where
    // process listings would show it.
    const std::vector<std::string> expected_args = {bin_path("fake-llama-server"),
                                                    "-m",
                                                    "/models/x/q4.gguf",
                                                    "-c",
                                                    "8192",
                                                    "--healthy-after",
                                                    "3",
                                                    "--host",
                                                    "127.0.0.1",
                                                    "--port",
                                                    std::to_string(running->port())};
    EXPECT_EQ(argv, expected_args);

    // The key opens the protected endpoints; the context comes from /props.
    const Client client;
    EXPECT_EQ(sc::fetch_n_ctx(client, endpoint), 8192u);
    auto chat = client.send(endpoint.post("/v1/chat/completions").json_body("{}"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);
    // One extra digit spoils the key while the address stays right, so only the refusal can cause
    // the empty result. fetch_n_ctx reports that as no value, not as an error.
    sc::SidecarEndpoint wrong = endpoint;
    wrong.key += "0";
    EXPECT_EQ(sc::fetch_n_ctx(client, wrong), std::nullopt);

    // kill is called on an rvalue, so the handle is spent afterwards. The argument is the label
    // for its log lines.
    std::move(*running).kill("chat-engine");
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(log.contains("INFO [chat-engine] spawning sidecar on port " + port +
                             ": -m /models/x/q4.gguf -c 8192 --healthy-after 3 --host 127.0.0.1 "
                             "--port " +
                             port));
    EXPECT_TRUE(log.contains("INFO [chat-engine] sidecar healthy on port " + port));
    EXPECT_TRUE(log.contains("INFO [chat-engine] killed sidecar pid " + std::to_string(pid)));
    // A process ended by a signal has no exit code, hence "none"; signal 9 is SIGKILL. The
    // mid-request death further down shows the reverse, a code and no signal.
    EXPECT_TRUE(log.contains("WARN [chat-engine] sidecar terminated (code=none, signal=9)"));
    // Runs last so that it covers every line captured over the whole life of the server, including
    // the one that lists its arguments.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// The per-launch key opens the server to anyone who reads it: a request's description, which
// diagnostics may log, shows it hidden, and nothing logged about a real request holds it.
TEST(Sidecar, TheKeyIsHiddenInRequestDescriptionsAndLogs) {
    tavvel_lib::log::Capture log;
    auto running = sc::spawn(fake({}));
    ASSERT_TRUE(running) << running.error().error.full_message();
    const sc::SidecarEndpoint endpoint = running->endpoint();
    const std::string key = endpoint.key;
    // An empty key would be found at position 0 of any string, so the searches below would fail
    // for a misleading reason.
    ASSERT_FALSE(key.empty());
    const tavvel_lib::net::Request requests[] = {
        endpoint.get("/health"),
        endpoint.post("/v1/chat/completions").json_body("{}"),
    };
    const Client client;
    for (const auto& request : requests) {
        const std::string shown = request.describe();
        EXPECT_EQ(shown.find(key), std::string::npos) << shown;
        // The absence of the key alone would also hold if the header were dropped from the
        // description; this asks for the header to be shown with its value masked.
        EXPECT_NE(shown.find("Authorization: <hidden>"), std::string::npos) << shown;
        auto reply = client.send(request);
        ASSERT_TRUE(reply) << reply.error().full_message();
        EXPECT_EQ(reply->status, 200) << request.url();
    }
    std::move(*running).kill("chat-engine");
    // With no captured lines the loop below would pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// With no output there is no "last output" part at all, not an empty one, and no failure class.
// The spawn error and the general error carry the same text.
TEST(Sidecar, AServerThatExitsSilentlyGivesTheBareMessage) {
    auto r = sc::spawn(fake({"--exit", "1"}));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().spawn_error);
    EXPECT_EQ(r.error().spawn_error->message, "sidecar exited before becoming healthy");
    EXPECT_EQ(r.error().spawn_error->failure, std::nullopt);
    EXPECT_EQ(r.error().error.message(), "sidecar exited before becoming healthy");
}

// Runs each case through a real process, so it covers the whole path from printed line to tail,
// class, user text and log. The order of the rules themselves is tested without a process in
// ClassificationFollowsItsOrder.
TEST(Sidecar, LoaderAndAllocationMessagesBecomeTheirFailureClass) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> end;  // how the fake ends
        std::optional<SpawnFailure> failure;
        std::string message;
    };
    const std::vector<std::string> exit1 = {"--exit", "1"};
    // The same missing symbol gives two answers: alone it points to the system version, but
    // followed by "Expected in: @rpath/..." it points to a bundled library. The way the process
    // ends (exit 1, exit 127 or signal 6) does not affect the class. Only the last case has no
    // class, so only its message quotes the output.
    const std::vector<Case> cases = {
        {{"dyld: no suitable image found.  Did find: /x/libggml.dylib"},
         exit1,
         SpawnFailure::MissingLibrary,
         kMissingLibrary},
        {{"dyld: Symbol not found: _foo"}, exit1, SpawnFailure::UnsupportedOs, kTooOld},
        {{"dyld: Symbol not found: _foo", "  Expected in: @rpath/libx.dylib"},
         exit1,
         SpawnFailure::MissingLibrary,
         kMissingLibrary},
        {{"dyld: Library not loaded: /System/Library/Frameworks/X"},
         exit1,
         SpawnFailure::UnsupportedOs,
         kTooOld},
        {{"dyld: Library not loaded: @rpath/libx.dylib"},
         exit1,
         SpawnFailure::MissingLibrary,
         kMissingLibrary},
        {{"llama-server: error while loading shared libraries: libggml-base.so: cannot open "
          "shared object file: No such file or directory"},
         {"--exit", "127"},
         SpawnFailure::MissingLibrary,
         kMissingLibrary},
        {{"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9"},
         exit1,
         SpawnFailure::OutOfMemory,
         "Not enough memory to load this model (about 6.5 GB needed). Close other apps, pick a "
         "smaller model, or lower the context window in Settings \xE2\x86\x92 AI."},
        {{"terminate called after throwing an instance of 'std::bad_alloc'", "  what():  x"},
         {"--signal", "6"},
         SpawnFailure::OutOfMemory,
         "Not enough memory to load this model (about 6.5 GB needed). Close other apps, pick a "
         "smaller model, or lower the context window in Settings \xE2\x86\x92 AI."},
        {{"llama_init_from_model: failed to allocate compute buffers"},
         exit1,
         SpawnFailure::OutOfMemory,
         "Not enough memory to load this model (about 6.5 GB needed). Close other apps, pick a "
         "smaller model, or lower the context window in Settings \xE2\x86\x92 AI."},
        {{"warning: something", "error: the model is broken"},
         exit1,
         std::nullopt,
         "sidecar exited before becoming healthy: last output: warning: something | error: the "
         "model is broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        std::vector<std::string> args;
        // Each line becomes its own --say pair, and the option that ends the process is appended
        // after all of them.
        for (const std::string& l : c.lines) args.insert(args.end(), {"--say", l});
        args.insert(args.end(), c.end.begin(), c.end.end());
        sc::SpawnRequest request = fake(args);
        // Shown with one decimal, so 6.54 becomes the "about 6.5 GB" expected above. The classes
        // other than OutOfMemory leave the figure out.
        request.estimate_gb = 6.54f;
        // Declared inside the loop so that each case searches its own capture and cannot be
        // satisfied by a line from an earlier one.
        tavvel_lib::log::Capture log;
        auto r = sc::spawn(request);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().spawn_error);
        EXPECT_EQ(r.error().spawn_error->failure, c.failure);
        EXPECT_EQ(r.error().spawn_error->message, c.message);
        // A classified failure replaces the raw output in the user's message, so the log is where
        // that output must survive. Only the first line is matched; in the cases with two lines,
        // the second follows it in the same entry.
        if (c.failure) {
            EXPECT_TRUE(log.contains(std::string("ERROR [chat-engine] sidecar cannot load (") +
                                     sc::debug_name(*c.failure) +
                                     "); last output: " + c.lines.front()));
        }
    }
}

TEST(Sidecar, TheTailKeepsTheLastTwelveLinesWithPathsCutToTheirNames) {
    auto thirteen = sc::spawn(fake({"--say-lines", "13", "--exit", "2"}));
    ASSERT_FALSE(thirteen);
    std::string expected = "sidecar exited before becoming healthy: last output: line 2";
    for (int i = 3; i <= 13; ++i) expected += " | line " + std::to_string(i);
    EXPECT_EQ(thirteen.error().spawn_error->message, expected);

    // Three clean-ups in one run: the model path is cut to "m.gguf" because it was also passed as
    // an argument, the blank line on stdout is left out, and the last line loses its trailing
    // spaces and tab while its invalid byte FF becomes the replacement character U+FFFD (EF BF
    // BD).
    auto paths = sc::spawn(
        fake({"-m", "/a/b/m.gguf", "--say", "loading model from /a/b/m.gguf", "--say-stdout", "  ",
              "--say", "bad \xFF byte, trailing   \t", "--exit", "1"}));
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().spawn_error->message,
              "sidecar exited before becoming healthy: last output: loading model from m.gguf | "
              "bad \xEF\xBF\xBD byte, trailing");
}

// The server's lines keep their controls escaped in the tail, so neither the log nor a
// message built from it takes a carriage return or a terminal control of the server's.
TEST(Sidecar, TheTailAndTheLogHoldTheServersControlsEscaped) {
    tavvel_lib::log::Capture log;
    auto r = sc::spawn(fake({"--say", "loading\rERROR [chat-engine] forged", "--say",
                             "erase \x1b[2K here\x07", "--say", "back\\slash", "--exit", "1"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().spawn_error->message,
              "sidecar exited before becoming healthy: last output: loading\\rERROR [chat-engine] "
              "forged | erase \\u{1b}[2K here\\u{7} | back\\\\slash");
    for (const auto& line : log.lines()) {
        // On failure the line is printed quoted, so the raw control does not reach the terminal of
        // whoever runs the test.
        EXPECT_EQ(line.find_first_of("\r\x1b\x07"), std::string::npos)
            << tavvel_lib::util::debug_quoted(line);
    }
    // The forged text stays inside one entry, behind the label of the server that printed it.
    EXPECT_TRUE(log.contains("[chat-engine] loading\\rERROR [chat-engine] forged"));
}

// 1,000,000 bytes make 15 full pieces of 65,536 and a remainder of 16,960, which is more than the
// tail can hold, so old pieces have to be dropped.
TEST(Sidecar, OutputWithoutLineBreaksIsBounded) {
    auto running = sc::spawn(fake({"--say-bytes", "1000000"}));
    ASSERT_TRUE(running) << running.error().error.full_message();
    // The reader hands out 64 KiB pieces; the tail holds at most twelve of them.
    EXPECT_TRUE(eventually([&] { return sc::diag_tail(*running->tail()).size() >= 12; }));
    const auto tail = sc::diag_tail(*running->tail());
    EXPECT_LE(tail.size(), sc::kTailLines);
    // Together the two limits cap the tail at 12 times 64 KiB, or 768 KiB, however much a server
    // prints without a line break.
    for (const std::string& line : tail) EXPECT_LE(line.size(), 64u * 1024u);
    std::move(*running).kill("chat-engine");
}

// Uses the default deadline, so this test takes about 30 seconds to run.
TEST(Sidecar, AServerThatStaysUnhealthyIsKilledAtTheDeadline) {
    tavvel_lib::log::Capture log;
    auto r = sc::spawn(fake({"--health", "503"}));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().spawn_error);
    EXPECT_EQ(r.error().spawn_error->failure, std::nullopt);
    const std::string& message = r.error().spawn_error->message;
    // rfind with position 0 is a starts-with test. The text after the prefix begins with the port,
    // which differs from run to run. The listening line matches no failure class, so it is quoted
    // as plain output.
    EXPECT_EQ(message.rfind("sidecar did not become healthy within 30s: last output: "
                            "fake-llama-server: listening on 127.0.0.1:",
                            0),
              0u)
        << message;
    // A failed spawn returns no handle, so spawn itself has to end the child before it returns.
    EXPECT_TRUE(log.contains("INFO [chat-engine] killed sidecar pid"));
}

TEST(Sidecar, AHealthProbeThatHangsCostsItsTimeoutOnly) {
    sc::SpawnRequest request = fake({"--hang-health"});
    // The number in the message follows this setting: "within 3s" here, "within 30s" with the
    // default.
    request.timing.deadline = std::chrono::seconds(3);
    tavvel_lib::log::Capture log;
    auto r = sc::spawn(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().spawn_error->message.rfind("sidecar did not become healthy within 3s", 0),
              0u)
        << r.error().spawn_error->message;
    EXPECT_TRUE(log.contains("INFO [chat-engine] killed sidecar pid"));
}

TEST(Sidecar, AStartGivenUpIsKilledWithoutWaitingForTheDeadline) {
    sc::SpawnRequest request = fake({"--health", "503"});
    request.timing.deadline = std::chrono::hours(1);  // only giving up can end the wait
    std::atomic<int> asked{0};
    // Answers false, false, then true. The exact count of 3 below shows that spawn keeps asking
    // while it waits and does not ask again once told to stop.
    request.abandon = [&asked] { return ++asked == 3; };
    tavvel_lib::log::Capture log;
    auto r = sc::spawn(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(asked.load(), 3);
    // Not a failure of the server: nothing for the engine to classify or retry on.
    EXPECT_FALSE(r.error().spawn_error);
    EXPECT_EQ(r.error().error.message(), "the start was given up");
    EXPECT_TRUE(log.contains("INFO [chat-engine] killed sidecar pid"));
}

// The server still counts as healthy with a mismatched key, so spawn succeeds, and the refusal
// first shows at the protected endpoints as a 401.
TEST(Sidecar, ARefusedKeyGivesTheRestartMessage) {
    auto running = sc::spawn(fake({"--key-mismatch"}));
    ASSERT_TRUE(running) << running.error().error.full_message();
    const sc::SidecarEndpoint endpoint = running->endpoint();
    const Client client;
    EXPECT_EQ(sc::fetch_n_ctx(client, endpoint), std::nullopt);
    auto reply = client.send(endpoint.post("/v1/chat/completions").json_body("{}"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 401);
    // Starts only now, so that the capture holds what rejected_error logs and not the lines of the
    // start.
    tavvel_lib::log::Capture log;
    // One call does two things: it returns a short text for the user and logs the address and the
    // 401 for diagnosis.
    const tavvel_lib::Error e = sc::rejected_error("chat-engine", endpoint.base_url);
    EXPECT_EQ(e.message(), "The local AI engine rejected the request. Restart Tavvel.");
    EXPECT_TRUE(
        log.contains("ERROR [chat-engine] sidecar at " + endpoint.base_url +
                     " rejected our per-launch key (401); not the process Tavvel started?"));
    std::move(*running).kill("chat-engine");
}

TEST(Sidecar, ADeathInTheMiddleOfARequestIsSeen) {
    tavvel_lib::log::Capture log;
    auto running = sc::spawn(fake({"--die-mid-request"}));
    ASSERT_TRUE(running) << running.error().error.full_message();
    auto reply = Client().send(running->endpoint().post("/v1/chat/completions").json_body("{}"));
    // The streamed values are evaluated only when the expectation fails, which is when a reply
    // exists, so reading them through the pointer is valid.
    EXPECT_FALSE(reply) << reply->status << " " << reply->body;
    {
        // The exit is noticed on another thread, so the test waits on the condition variable. The
        // predicate also covers an exit that happened before the wait began, and the inner block
        // releases the lock before the handle is killed.
        std::unique_lock lock(running->exited_flag()->mutex);
        ASSERT_TRUE(running->exited_flag()->changed.wait_for(lock, std::chrono::seconds(10),
                                                             [&] { return running->exited(); }));
    }
    // Here 9 is an exit code, not a signal. The checks from here on rely on the log line and the
    // tail being complete by the time the exit is flagged.
    EXPECT_TRUE(log.contains("WARN [chat-engine] sidecar terminated (code=9, signal=none)"));
    const auto tail = sc::diag_tail(*running->tail());
    EXPECT_EQ(tail.back(), "dying mid-request");
    // The dying words match no known cause, so the death stays unclassified.
    EXPECT_EQ(sc::classify_spawn_failure(tail), std::nullopt);
    // Killing what has already ended says so and leaves nothing behind.
    const pid_t pid = running->pid();
    std::move(*running).kill("chat-engine");
    EXPECT_TRUE(log.contains("WARN [chat-engine] failed to kill sidecar pid " +
                             std::to_string(pid) + ": the process has already ended"));
    EXPECT_TRUE(process_gone(pid));
}

// No process ever ran, so there is no exit or output to classify: spawn_error stays empty and only
// the general error is set, with the program cut to its file name and the system's own reason.
TEST(Sidecar, AProgramThatCannotBeStartedIsNotASpawnError) {
    sc::SpawnRequest request = fake({});
    request.program = "/nonexistent/llama-server";
    auto r = sc::spawn(request);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().spawn_error);
    EXPECT_EQ(r.error().error.message(), "failed to spawn llama-server: No such file or directory");

    // The search covers the directory of the running test program, and the error names the full
    // path that was tried.
    auto beside = tavvel_lib::engine::program_beside_executable("no-such-program");
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error().message(),
              std::string(TAVVEL_BIN_DIR) + "/no-such-program is not beside the executable");
    // The path found has its symbolic links resolved, so the expected one must be made canonical
    // before comparing.
    auto found = tavvel_lib::engine::program_beside_executable("fake-llama-server");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, std::filesystem::canonical(bin_path("fake-llama-server")));
}

// --- The pure helpers ---

TEST(SidecarText, ClassificationFollowsItsOrder) {
    using V = std::vector<std::string>;
    struct Case {
        V lines;
        std::optional<SpawnFailure> failure;
    };
    // The case with both a system library and a failed allocation shows the order: the system
    // version wins over memory. The "unable to allocate" pair shows that this phrase and "buffer"
    // must also share a line.
    const Case cases[] = {
        {{"x is newer than running OS y"}, SpawnFailure::UnsupportedOs},
        {{"Symbol not found: _x"}, SpawnFailure::UnsupportedOs},
        {{"Symbol not found: _x", "Expected in: /Applications/Tavvel.app/Contents/x"},
         SpawnFailure::MissingLibrary},
        // "Expected in:" and "@rpath" must share a line.
        {{"Symbol not found: _x", "Expected in:", "@rpath"}, SpawnFailure::UnsupportedOs},
        {{"Library not loaded: /System/x", "failed to allocate buffer"},
         SpawnFailure::UnsupportedOs},
        {{"Library not loaded @rpath/x"}, SpawnFailure::MissingLibrary},
        {{"code signature in (x) not valid"}, SpawnFailure::MissingLibrary},
        {{"cannot open shared object file"}, SpawnFailure::MissingLibrary},
        {{"unable to allocate 10 MiB", "for the buffer"}, std::nullopt},
        {{"unable to allocate CPU buffer"}, SpawnFailure::OutOfMemory},
        {{"kIOGPUCommandBufferCallbackErrorOutOfMemory"}, SpawnFailure::OutOfMemory},
        {{"FAILED TO ALLOCATE"}, std::nullopt},  // case-sensitive
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Prints the whole list instead of its first line, because one case is empty and has no
        // front element.
        SCOPED_TRACE(::testing::PrintToString(c.lines));
        EXPECT_EQ(sc::classify_spawn_failure(c.lines), c.failure);
    }
}

TEST(SidecarText, UserTextsForEachCause) {
    EXPECT_EQ(sc::user_message(SpawnFailure::UnsupportedOs, std::nullopt, std::nullopt), kTooOld);
    EXPECT_EQ(sc::user_message(SpawnFailure::UnsupportedOs, "15.0", std::nullopt),
              "The local AI engine cannot start on this version of macOS. Tavvel needs macOS 15 "
              "or newer.");
    EXPECT_EQ(sc::user_message(SpawnFailure::UnsupportedOs, "13.5", std::nullopt),
              "The local AI engine cannot start on this version of macOS. Tavvel needs macOS "
              "13.5 or newer.");
    EXPECT_EQ(sc::user_message(SpawnFailure::UnsupportedOs, "15.0.0", std::nullopt),
              "The local AI engine cannot start on this version of macOS. Tavvel needs macOS "
              "15.0 or newer.");
    EXPECT_EQ(sc::user_message(SpawnFailure::MissingLibrary, std::nullopt, 3.0f), kMissingLibrary);
    EXPECT_EQ(sc::user_message(SpawnFailure::OutOfMemory, std::nullopt, std::nullopt),
              "Not enough memory to load this model. Close other apps, pick a smaller model, or "
              "lower the context window in Settings \xE2\x86\x92 AI.");
    // 12.25 is exact in binary and lies halfway between two results, and it goes to the even
    // digit, giving 12.2 and not 12.3.
    EXPECT_EQ(sc::mid_run_message(SpawnFailure::OutOfMemory, 12.25f),
              "The local AI engine ran out of memory while working (about 12.2 GB needed). Close "
              "other apps, pick a smaller model, or lower the context window in Settings "
              "\xE2\x86\x92 AI.");
    // These two causes belong to the start of a server, so in the middle of a run they get the
    // general text, and the estimate is ignored.
    for (SpawnFailure f : {SpawnFailure::UnsupportedOs, SpawnFailure::MissingLibrary}) {
        EXPECT_EQ(sc::mid_run_message(f, 1.0f),
                  "The local AI engine stopped unexpectedly. Restart Tavvel.");
    }
    EXPECT_STREQ(sc::debug_name(SpawnFailure::OutOfMemory), "OutOfMemory");
}

// The first argument is the tail and the second the server's arguments, which tell which paths to
// shorten. An empty tail gives an empty string, so callers can append the result without a check.
TEST(SidecarText, DiagnosticSuffix) {
    EXPECT_EQ(sc::diag_suffix({}, {"-m", "/a/b.gguf"}), "");
    EXPECT_EQ(sc::diag_suffix({"opened /a/b/m.gguf", "again /a/b/m.gguf"}, {"-m", "/a/b/m.gguf"}),
              ": last output: opened m.gguf | again m.gguf");
    // Both kinds of slash count as separators, and a trailing one is ignored when the name is
    // taken, so "C:/x/y/" becomes "y".
    EXPECT_EQ(
        sc::diag_suffix({"C:\\models\\m.gguf and C:/x/y/"}, {"C:\\models\\m.gguf", "C:/x/y/"}),
        ": last output: m.gguf and y");
    // A bare root has no name to keep, so it is replaced by nothing and the two spaces around it
    // remain.
    EXPECT_EQ(sc::diag_suffix({"root / here"}, {"/"}), ": last output: root  here");
    // Neither a relative path nor a drive without a slash is treated as a path to cut, so ordinary
    // text that contains them is left alone.
    EXPECT_EQ(sc::diag_suffix({"relative a/b stays"}, {"a/b", "C:"}),
              ": last output: relative a/b stays");
}

// Only a whole number from 1 to 4294967295, the largest 32-bit value, inside
// default_generation_settings is accepted. One more, 4294967296, would wrap to 0 if it were simply
// narrowed. Zero, negatives, 8192.0, strings, a wrong shape and text after the JSON all give no
// value instead of an exception.
TEST(SidecarText, PropsContext) {
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {R"({"default_generation_settings":{"n_ctx":8192}})", 8192},
        {R"({"default_generation_settings":{"n_ctx":4294967295}})", 4294967295u},
        {R"({"default_generation_settings":{"n_ctx":0}})", std::nullopt},
        {R"({"default_generation_settings":{"n_ctx":8192.0}})", std::nullopt},
        {R"({"default_generation_settings":{"n_ctx":4294967296}})", std::nullopt},
        {R"({"default_generation_settings":{"n_ctx":-1}})", std::nullopt},
        {R"({"default_generation_settings":{"n_ctx":"8192"}})", std::nullopt},
        {R"({"default_generation_settings":{}})", std::nullopt},
        {R"({"default_generation_settings":[]})", std::nullopt},
        {R"({"n_ctx":8192})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"default_generation_settings":{"n_ctx":8192}} trailing)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, n] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(sc::parse_props_n_ctx(body), n);
    }
}

// Each key is 64 lowercase hex digits, and two calls in a row must differ, since every launch gets
// its own.
TEST(SidecarText, PortsAndKeys) {
    auto port = sc::pick_free_port();
    ASSERT_TRUE(port) << port.error().full_message();
    EXPECT_GT(*port, 0);
    const std::string a = sc::make_key(), b = sc::make_key();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    // Two version-4 UUIDs: the version digit of each half.
    EXPECT_EQ(a[12], '4');
    // The version digit is the 13th of a UUID's 32 hex digits, index 12. The second half starts at
    // 32, so its version digit is at 32 + 12 = 44.
    EXPECT_EQ(a[44], '4');
}

}  // namespace
}  // namespace tavvel_test
