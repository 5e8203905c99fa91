// The trust registry's file: for any trust.yaml text, loading never throws or fails, and
// only entries with well-formed hashes (and exception sets with a document id) survive; a
// file that loads writes back as the same registry.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "playbook/content_hash.hpp"
#include "trust/registry.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
namespace reg = tavvel_lib::trust::registry;

namespace {

// A folder of its own per input, in memory when the system has such a folder.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "tavvel-fuzz-trust.XXXXXX").string();
        FUZZ_REQUIRE(::mkdtemp(name.data()) != nullptr);
        dir = name;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tavvel_lib::log::set_quiet(true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Scratch scratch;
    {
        std::ofstream out(scratch.dir / "trust.yaml", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_REQUIRE(out.good());
    }
    const auto registry = reg::TrustRegistry::load(scratch.dir);
    FUZZ_REQUIRE(registry != nullptr);
    FUZZ_REQUIRE(!registry->read_only());
    const reg::TrustFile file = registry->contents();
    FUZZ_REQUIRE(file.version == 1);
    for (const auto& e : file.playbooks)
        FUZZ_REQUIRE(tavvel_lib::playbook::is_well_formed_hash(e.hash));
    for (const auto& e : file.exceptions) {
        FUZZ_REQUIRE(!e.document.empty());
        FUZZ_REQUIRE(tavvel_lib::playbook::is_well_formed_hash(e.hash));
    }
    // Kept in place only when it loaded; moved aside otherwise.
    const bool kept = fs::exists(scratch.dir / "trust.yaml");
    auto parsed = reg::from_yaml(text);
    if (kept) {
        FUZZ_REQUIRE(parsed.has_value() && parsed->version == 1);
        auto again = reg::from_yaml(reg::to_yaml(file));
        FUZZ_REQUIRE(again.has_value());
        FUZZ_REQUIRE(*again == file);
    }
    return 0;
}
