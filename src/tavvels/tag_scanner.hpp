#pragma once
// Reading chain steps and variable references out of template text without rendering it:
// the registry marks broken tavvels and the chain resolver finds steps from these alone, so
// they see a template exactly as written, even one the engine would refuse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavvel_lib::tavvels::chain {

// The texts inside the tags of a template, in order. "{{{" opens a triple tag that ends at
// the next "}}}"; "{{" otherwise opens one that ends at the next "}}". An unterminated tag
// ends the scan: the tags after it are not seen.
class MustacheIter {
  public:
    explicit MustacheIter(std::string_view text) : rest_(text) {}
    // The next tag's inner text (a view into the scanned text), or nullopt at the end.
    std::optional<std::string_view> next();

  private:
    std::string_view rest_;
};

// The step ids of one chain tag, in written order.
struct ChainSpec {
    std::vector<std::string> ids;
    friend bool operator==(const ChainSpec&, const ChainSpec&) = default;
};

// One spec for each tag whose first token is `chain` and that names at least one quoted id.
std::vector<ChainSpec> parse_chain_calls(std::string_view template_text);

// The variable names read as `variables.<name>` or `variables.[<name>]` inside tags (comments
// and partials excluded, block openers and closers included), each once, in order of first
// appearance.
std::vector<std::string> extract_referenced_variables(std::string_view template_text);

}  // namespace tavvel_lib::tavvels::chain
