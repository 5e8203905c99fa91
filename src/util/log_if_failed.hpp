#pragma once
// A failure the caller goes on without is said in the log, never dropped in silence: a
// warning "{what} failed: {message}". Only the outermost message is written; a caller whose
// error may carry a secret in its words does not use this.

#include <string_view>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/result.hpp"

namespace tavvel_lib {

template <class T>
void log_if_failed(const Result<T>& result, std::string_view what,
                   log::Level level = log::Level::Warn) {
    if (!result) log::write(level, fmt::format("{} failed: {}", what, result.error().message()));
}

}  // namespace tavvel_lib
