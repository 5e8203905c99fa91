// The playbook exceptions of a front matter: for any front-matter YAML that the front-matter
// reader takes, read_state succeeds; the list written back through the memory block and the
// front-matter writer reads again as the same entries, unreadable ones behind them; and the
// exceptions hash does not depend on the order of the entries.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "filesystem/frontmatter.hpp"
#include "playbook/exceptions.hpp"
#include "services/documents/memory_block.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
namespace ex = tavvel_lib::playbook::exceptions;
namespace fm = tavvel_lib::filesystem::frontmatter;
namespace mb = tavvel_lib::services::memory_block;

namespace {

// Knows every hash, so that trust takes no part.
class AllKnown final : public ex::ExceptionTrust {
  public:
    bool exceptions_known(std::string_view, std::string_view) override { return true; }
    tavvel_lib::Status record_exceptions(std::string_view, std::string_view) override {
        return tavvel_lib::ok();
    }
    tavvel_lib::Status forget_exceptions(std::string_view) override { return tavvel_lib::ok(); }
};

const fs::path& scratch_file() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("tavvel-fuzz-exceptions-" + std::to_string(::getpid()) + ".md");
    }();
    return path;
}

ex::ExceptionList list_in(const fm::DocumentFrontmatter& frontmatter) {
    if (!frontmatter.tavvel || !frontmatter.tavvel->is_mapping()) return {};
    const auto* value = frontmatter.tavvel->find("playbook_exceptions");
    return ex::read_list(value ? std::optional(*value) : std::nullopt);
}

// Equal as the hash and the fixed fields see them (a NaN in an extra value is never equal
// to itself).
void require_same(const std::vector<ex::PlaybookException>& a,
                  const std::vector<ex::PlaybookException>& b) {
    FUZZ_REQUIRE(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        FUZZ_REQUIRE(a[i].document == b[i].document && a[i].playbook == b[i].playbook &&
                     a[i].position == b[i].position && a[i].accepted_text == b[i].accepted_text &&
                     a[i].note == b[i].note && a[i].date == b[i].date);
        FUZZ_REQUIRE(ex::exceptions_hash({a[i]}) == ex::exceptions_hash({b[i]}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tavvel_lib::log::set_quiet(true);
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    const std::string text = "---\n" + std::string(yaml) + "\n---\nBody.\n";
    if (!tavvel_lib::util::valid_utf8(text)) return 0;
    const auto parsed = fm::parse_frontmatter(text);
    if (!parsed) return 0;
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_REQUIRE(out.good());
    }
    AllKnown trust;
    const auto state = ex::read_state(scratch_file(), trust);
    FUZZ_REQUIRE(state.has_value());
    const ex::ExceptionList list = list_in(parsed->first);
    require_same(state->exceptions, list.entries);

    // The hash of the entries in reverse order is the same.
    auto reversed = list.entries;
    std::reverse(reversed.begin(), reversed.end());
    FUZZ_REQUIRE(ex::exceptions_hash(reversed) == ex::exceptions_hash(list.entries));

    // Written back through the memory block and the front matter, then read again.
    if (parsed->first.tavvel) {
        auto block = mb::from_yaml(*parsed->first.tavvel);
        if (!block) return 0;
        block->playbook_exceptions = ex::write_list(list);
        fm::DocumentFrontmatter changed = parsed->first;
        changed.tavvel = mb::to_yaml(*block);
        const auto written = fm::combine_frontmatter_and_body(changed, parsed->second);
        if (!written) return 0;
        const auto again = fm::parse_frontmatter(*written);
        FUZZ_REQUIRE(again.has_value());
        const ex::ExceptionList back = list_in(again->first);
        require_same(back.entries, list.entries);
        FUZZ_REQUIRE(back.unreadable.size() == list.unreadable.size());
        FUZZ_REQUIRE(back.raw_value.has_value() == list.raw_value.has_value());
        if (list.raw_value) {
            FUZZ_REQUIRE(back.raw_value->kind() == list.raw_value->kind());
        } else if (!list.unreadable.empty()) {
            // Behind the readable entries.
            const auto& items = again->first.tavvel->find("playbook_exceptions")->items();
            FUZZ_REQUIRE(items.size() == list.entries.size() + list.unreadable.size());
            for (std::size_t i = 0; i < list.unreadable.size(); ++i)
                FUZZ_REQUIRE(items[list.entries.size() + i].kind() == list.unreadable[i].kind());
        }
    }
    return 0;
}
