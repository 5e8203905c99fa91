// The menu model reader: a model that reads keeps its rules (some submenu, a dynamic one
// ships no items, a static one has some), and the accelerator rules give the same text when
// applied twice and never flag a text the model's own did not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "menu/model.hpp"

namespace menu = tavvel_lib::menu;

namespace {

void check_accelerator(const std::string& id, const std::string& accelerator) {
    const std::string native = menu::to_native_accelerator(accelerator);
    FUZZ_REQUIRE(menu::to_native_accelerator(native) == native);
    FUZZ_REQUIRE(menu::effective_accelerator(accelerator, id, {}) == native);
    FUZZ_REQUIRE(!menu::effective_accelerator(accelerator, id, {{id, std::nullopt}}));
    FUZZ_REQUIRE(!menu::effective_accelerator(std::nullopt, id, {{id, accelerator}}));
    // Trimming and the "Cmd" spelling add no empty or non-ASCII key: what the menu layer gets
    // is suspect only when the model's text was (the model's text may be suspect only for the
    // non-ASCII white space trimmed away).
    FUZZ_REQUIRE(!menu::suspect_accelerator(native) || menu::suspect_accelerator(accelerator));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_accelerator("fuzz", std::string(text));
    auto model = menu::parse_model(text);
    if (!model) {
        FUZZ_REQUIRE(!model.error().message().empty());
        return 0;
    }
    FUZZ_REQUIRE(!model->submenus.empty());
    for (const auto& submenu : model->submenus) {
        FUZZ_REQUIRE(submenu.source.has_value() == submenu.items.empty());
        for (const auto& item : submenu.items) {
            const auto* command = std::get_if<menu::AppMenuItem::Command>(&item.value);
            if (command && command->accelerator)
                check_accelerator(command->id, *command->accelerator);
        }
    }
    return 0;
}
