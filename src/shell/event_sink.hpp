#pragma once
// Where events to the front end go: the window's page, or a recorder in tests.

#include <string>

#include "util/json.hpp"

namespace tavvel_lib::shell {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Called from any thread; implementations hop to their own thread as needed.
    virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace tavvel_lib::shell
