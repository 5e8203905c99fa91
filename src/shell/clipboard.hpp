#pragma once
// The system clipboard as the core asks about it. The desktop shell registers one as managed
// state; without a window there is none, and nothing is on a clipboard.

namespace tavvel_lib::shell {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Whether plain text is available; the content is not read.
    virtual bool has_text() = 0;
};

}  // namespace tavvel_lib::shell
