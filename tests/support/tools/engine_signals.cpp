// A program running both engines on the fake server with the termination-signal listener, for
// the tests that send it signals.
//
//   engine-signals ROOT [--hold]
//
// ROOT holds the folders (Folders::under) with the installed models "chat-model" (chat) and
// "embed-model" (embedding). Prints "servers CHAT_PID EMBED_PID", then "ready", then waits for
// the listener to ask it to exit; prints "exit requested" and whether either engine still
// serves ("serving chat=0 embed=0"), and ends with 0. With --hold it keeps waiting instead,
// for a second signal to end it.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/chat_engine.hpp"
#include "engine/compat.hpp"
#include "engine/embedding_server.hpp"
#include "engine/signal_shutdown.hpp"
#include "runtime/runtime.hpp"
#include "shell/exit_request.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/process.hpp"

namespace {

using namespace tavvel_lib;

struct NotifyingExit : shell::ExitRequest {
    void request_exit(int code) override {
        asked_code = code;
        asked.notify();
    }
    int asked_code = -1;
    runtime::Notifier asked;
};

void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine-signals ROOT [--hold]\n");
        return 2;
    }
    const bool hold = argc > 2 && std::strcmp(argv[2], "--hold") == 0;
    const std::string fake = tavvel_test::bin_path("fake-llama-server");
    shell::HeadlessApp headless(shell::Folders::under(argv[1]));
    shell::App& app = headless.app();
    auto exit = std::make_shared<NotifyingExit>();
    app.manage<shell::ExitRequest>(exit);

    engine::llama_server::ChatEngineOptions chat_options;
    chat_options.program = fake;
    chat_options.memory =
        std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48));
    auto chat = std::make_shared<engine::llama_server::ChatEngineHandle>(app, chat_options);
    app.manage<engine::llama_server::ChatEngineHandle>(chat);
    engine::embedding_server::EngineOptions embed_options;
    embed_options.program = fake;
    auto embed = std::make_shared<engine::embedding_server::EmbeddingEngineHandle>(app.borrowed(),
                                                                                   embed_options);
    app.manage<engine::embedding_server::EmbeddingEngineHandle>(embed);
    app.manage<engine::compat::MemoryReader>(
        std::make_shared<engine::compat::FixedMemory>(engine::compat::FixedMemory::gib(64, 48)));

    engine::install_signal_shutdown(app);
    auto loaded = chat->load_model("chat-model");
    if (!loaded) {
        say("chat load failed: " + loaded.error().full_message());
        return 3;
    }
    auto embedding = embed->ensure_loaded("embed-model");
    if (!embedding) {
        say("embedding load failed: " + embedding.error().full_message());
        return 3;
    }
    say("servers " + std::to_string(chat->server_pid().value_or(-1)) + " " +
        std::to_string(embed->server_pid().value_or(-1)));
    say("ready");

    if (!exit->asked.wait_for(std::chrono::seconds(60))) {
        say("no exit request");
        return 4;
    }
    say("exit requested " + std::to_string(exit->asked_code));
    say(std::string("serving chat=") + (chat->server_pid() ? "1" : "0") +
        " embed=" + (embed->server_pid() ? "1" : "0"));
    if (hold) {
        runtime::sleep(std::chrono::seconds(60));  // a second signal ends this sooner
        say("still running");
        return 5;
    }
    return 0;
}
