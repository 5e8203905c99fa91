#pragma once
// The current time as the module's files write it.

#include <chrono>
#include <string>

#include "util/time.hpp"

namespace tavvel_lib::filesystem {

// RFC 3339 in UTC with the numeric offset "+00:00" and the fraction digits the instant needs.
inline std::string utc_now_with_offset() {
    std::string text = util::format_rfc3339_precise(std::chrono::system_clock::now());
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

}  // namespace tavvel_lib::filesystem
