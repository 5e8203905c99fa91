#pragma once
// TAVVEL_VERIFY(cond, "why"): a rule the code relies on and cannot recover from breaking.
// Always on, in every build: logs the rule and where it was broken, then aborts.

namespace tavvel_lib::detail {
[[noreturn]] void verify_failed(const char* condition, const char* why, const char* file, int line);
}  // namespace tavvel_lib::detail

#define TAVVEL_VERIFY(cond, why)   \
    ((cond) ? static_cast<void>(0) \
            : ::tavvel_lib::detail::verify_failed(#cond, why, __FILE__, __LINE__))
