#pragma once
// The real program with its inference server replaced: a folder holding the program (a hard
// link, or a copy where links cannot be made) and its companion files, beside a `llama-server`
// script that starts the fake inference server with a script folder. The program finds its
// engine beside itself, so the window's chat and tavvel runs answer from the replies a test
// writes there and leave every request they sent for the test to read.

#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace tavvel_window_test {

class EngineStandIn {
  public:
    // Made under `dir`, from the build's program and fake server.
    explicit EngineStandIn(const std::filesystem::path& dir);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The program to start instead of the build's own.
    const std::filesystem::path& binary() const { return binary_; }
    const std::filesystem::path& script() const { return script_; }

    // The reply to chat completion `n` (from 0 in the server's life): a text answer, or one
    // call of `tool` with `arguments`.
    void reply_text(int n, const std::string& text) const;
    void reply_tool(int n, const std::string& tool, const tavvel_lib::Json& arguments) const;
    // Holds completion `n` for `ms` milliseconds before it answers.
    void delay(int n, int ms) const;
    // Holds completion `n` until `release(n)`: the test decides when it answers.
    void hold(int n) const;
    void release(int n) const;
    // Completion `n` answers with this HTTP status (and its reply, if any).
    void status(int n, int code) const;
    // The body completion `n` was sent with; null until it came.
    tavvel_lib::Json request(int n) const;

  private:
    std::filesystem::path binary_, script_;
    std::string error_;
};

// The tests' small chat model record installed in the program's data folder, so the engine
// has a model to start the server with.
void install_chat_model(const std::filesystem::path& data);

}  // namespace tavvel_window_test
