#pragma once
// Reading the body of a call posted on the private scheme, never more than a stated number of
// bytes: a page that posts without end cannot make the window hold it all.

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tavvel_lib::shell::gtk {

// The whole stream when it holds at most `limit` bytes; reading stops at the first byte past
// it. Errors: "The data sent to {command} is larger than N MiB, more than any command takes."
// and "The data sent to {command} could not be read: {cause}".
Result<std::string> read_bounded_body(GInputStream* in, std::size_t limit,
                                      std::string_view command);

}  // namespace tavvel_lib::shell::gtk
