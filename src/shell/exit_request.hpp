#pragma once
// How the core asks the running front to quit, as the user's Quit would: the front registers
// one as managed state. Without one (tests, tools) nobody is asked. The updater restarts the
// program through it once an update is in place.

namespace tavvel_lib::shell {

class ExitRequest {
  public:
    virtual ~ExitRequest() = default;
    // Callable from any thread; the front ends its event loop with `code` as the status.
    virtual void request_exit(int code) = 0;
    // Callable from any thread; the front ends as for request_exit(0) and starts the program
    // again from where it was installed (an update may have replaced it there). A front that
    // cannot start the program again only ends.
    virtual void request_restart() { request_exit(0); }
};

}  // namespace tavvel_lib::shell
