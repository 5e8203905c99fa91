#pragma once
// How the core asks the running front to quit, as the user's Quit would: the front registers
// one as managed state. Without one (tests, tools) nobody is asked.

namespace tavvel_lib::shell {

class ExitRequest {
  public:
    virtual ~ExitRequest() = default;
    // Callable from any thread; the front ends its event loop with `code` as the status.
    virtual void request_exit(int code) = 0;
};

}  // namespace tavvel_lib::shell
