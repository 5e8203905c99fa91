#pragma once
// An HTML page parsed by gumbo within a memory budget. Every allocation of the parse goes
// through a counting hook; past the budget, or once the cancel flag is seen set, the parse is
// abandoned and all it held is freed. The tree is freed block by block, never by walking it,
// so a deep page costs no stack.

#include <gumbo.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "convert/converted.hpp"
#include "util/result.hpp"

namespace tavvel_lib::convert::html {

inline constexpr std::string_view kTooComplex = "The HTML file is too large or complex to convert";

// How often the parse looks at the cancel flag, in allocations (about one per token or node).
inline constexpr uint64_t kCancelCheckAllocations = 4096;

class ParsedPage {
  public:
    // The text must outlive the page: the tree points into it.
    static Result<ParsedPage> parse(std::string_view text, uint64_t budget_bytes,
                                    const CancelFlag* cancel);
    ParsedPage(ParsedPage&&) noexcept;
    ParsedPage& operator=(ParsedPage&&) noexcept;
    ~ParsedPage();

    const GumboNode* document() const;

    // The blocks of one parse; defined beside the allocation hooks.
    struct Arena;

  private:
    explicit ParsedPage(std::unique_ptr<Arena> arena);
    std::unique_ptr<Arena> arena_;
};

}  // namespace tavvel_lib::convert::html
