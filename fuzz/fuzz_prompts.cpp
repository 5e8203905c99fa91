// The user's prompts.yaml: any file reads as an overlay or as one of the kinds that leave the
// defaults in force, never fails the load over the built-in prompts, and an overlay that was
// read is written to a file that reads back as the same overlay.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "prompts/loader.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
namespace prompts = tavvel_lib::prompts;

namespace {

// Two of the real prompts, as defaults small enough not to slow every input down.
constexpr std::string_view kDefaults =
    "version: 1\n"
    "prompts:\n"
    "  document-chat:\n"
    "    system: Answer about the document.\n"
    "  non-tool-grounding:\n"
    "    description: Grounding without tools\n"
    "    system: Use only the text given.\n"
    "    user: \"{{question}}\"\n";

// Each input gets a folder of its own, removed when it is done. It is in memory when the
// system has a memory-backed folder: every input is written and synced twice.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "tavvel-fuzz-prompts.XXXXXX").string();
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
    // The warnings are still written, only not printed on every input.
    tavvel_lib::log::set_quiet(true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = prompts::parse_prompt_config(text);
    if (!config) FUZZ_REQUIRE(!config.error().message().empty());

    const Scratch scratch;
    const fs::path file = scratch.dir / "prompts.yaml";
    const fs::path copy = scratch.dir / "written" / "prompts.yaml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_REQUIRE(out.good());
    }
    const auto read = prompts::read_overlay(file);
    FUZZ_REQUIRE(read.kind != prompts::OverlayRead::Kind::Missing);
    FUZZ_REQUIRE(read.kind == prompts::OverlayRead::Kind::Entries || read.entries.empty());

    auto loaded = prompts::load_prompts_over(kDefaults, file);
    FUZZ_REQUIRE(loaded.has_value());
    FUZZ_REQUIRE(loaded->overlay_state != prompts::PromptsOverlayState::None);
    // Every default stays, and a customized one has only the overlay's texts replaced.
    static const auto defaults = prompts::parse_prompt_config(kDefaults);
    FUZZ_REQUIRE(defaults.has_value());
    FUZZ_REQUIRE(loaded->prompts.size() == defaults->prompts.size());
    for (const auto& [key, prompt] : defaults->prompts) {
        FUZZ_REQUIRE(loaded->prompts.contains(key));
        const bool customized = loaded->customized.contains(key);
        FUZZ_REQUIRE(!customized || read.entries.contains(key));
        const auto expected = customized ? read.entries.at(key).apply_to(prompt) : prompt;
        FUZZ_REQUIRE(loaded->prompts.at(key) == expected);
    }
    for (const auto& key : loaded->customized) FUZZ_REQUIRE(defaults->prompts.contains(key));

    if (read.kind != prompts::OverlayRead::Kind::Entries) return 0;
    auto written = prompts::write_overlay_map(copy, read.entries);
    if (!written) {
        FUZZ_REQUIRE(!written.error().message().empty());
        return 0;
    }
    const auto again = prompts::read_overlay(copy);
    if (read.entries.empty()) {
        FUZZ_REQUIRE(again.kind == prompts::OverlayRead::Kind::Missing);
    } else {
        FUZZ_REQUIRE(again.kind == prompts::OverlayRead::Kind::Entries);
        FUZZ_REQUIRE(again.entries == read.entries);
    }
    return 0;
}
