#include "services/export/pdf_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <map>
#include <tuple>

namespace tavvel_lib::services::pdf_export {

namespace {

// An italic asked of a face without one is slanted; a bold asked of a light face is
// emboldened.
constexpr const char* kSyntheticRules = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <match target="font">
    <test name="slant" compare="eq"><const>roman</const></test>
    <test target="pattern" name="slant" compare="not_eq"><const>roman</const></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name>
        <matrix><double>1</double><double>0.2</double><double>0</double><double>1</double></matrix>
      </times>
    </edit>
    <edit name="slant" mode="assign"><const>oblique</const></edit>
  </match>
  <match target="font">
    <test name="weight" compare="less_eq"><const>medium</const></test>
    <test target="pattern" name="weight" compare="more_eq"><const>bold</const></test>
    <edit name="embolden" mode="assign"><bool>true</bool></edit>
    <edit name="weight" mode="assign"><const>bold</const></edit>
  </match>
</fontconfig>
)";

struct ConfigDestroy {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

// The faces beside a regular face: stem + suffix + extension.
std::filesystem::path beside(const std::filesystem::path& regular, std::string_view suffix) {
    return regular.parent_path() /
           (regular.stem().string() + std::string(suffix) + regular.extension().string());
}

Status add_file(FcConfig* config, const std::filesystem::path& file) {
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str())))
        return fail("The font file " + file.string() + " could not be read.");
    return ok();
}

// The family name fontconfig read from `file`.
Result<std::string> family_of(FcConfig* config, const std::filesystem::path& file) {
    FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* path = nullptr;
        FcChar8* family = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &path) == FcResultMatch &&
            file == reinterpret_cast<const char*>(path) &&
            FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
            return std::string(reinterpret_cast<const char*>(family));
    }
    return fail("The font file " + file.string() + " names no family.");
}

}  // namespace

void GObjectUnref::operator()(void* object) const {
    if (object) g_object_unref(object);
}

Result<PrivateFonts> load_private_fonts(const RenderFonts& fonts) {
    std::unique_ptr<FcConfig, ConfigDestroy> config(FcConfigCreate());
    if (!config) return fail("The font configuration could not be made.");
    if (!FcConfigParseAndLoadFromMemory(config.get(),
                                        reinterpret_cast<const FcChar8*>(kSyntheticRules), FcTrue))
        return fail("The font rules could not be read.");
    TRY(add_file(config.get(), fonts.regular));
    for (std::string_view suffix : {"-Bold", "-Italic", "-BoldItalic"}) {
        const auto face = beside(fonts.regular, suffix);
        std::error_code ec;
        if (std::filesystem::is_regular_file(face, ec)) TRY(add_file(config.get(), face));
    }
    if (fonts.fallback != fonts.regular) {
        TRY(add_file(config.get(), fonts.fallback));
        for (std::string_view suffix : {"-Bold", "-Italic"}) {
            const auto face = beside(fonts.fallback, suffix);
            std::error_code ec;
            if (std::filesystem::is_regular_file(face, ec)) TRY(add_file(config.get(), face));
        }
    }
    TRY(add_file(config.get(), fonts.mono));
    const std::string body = TRY(family_of(config.get(), fonts.regular));
    const std::string fallback = TRY(family_of(config.get(), fonts.fallback));
    const std::string mono = TRY(family_of(config.get(), fonts.mono));

    PrivateFonts out;
    out.map.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!out.map) return fail("The font map could not be made.");
    // The map takes its own reference.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(out.map.get()), config.get());
    out.body = body == fallback ? body : body + "," + fallback;
    out.mono = mono + "," + fallback;
    return out;
}

Result<std::shared_ptr<SharedFonts>> shared_private_fonts(const RenderFonts& fonts) {
    using Key = std::tuple<std::string, std::string, std::string>;
    static std::mutex mutex;
    static std::map<Key, std::shared_ptr<SharedFonts>> made;
    const Key key{fonts.regular.string(), fonts.fallback.string(), fonts.mono.string()};
    std::lock_guard guard(mutex);
    if (auto found = made.find(key); found != made.end()) return found->second;
    auto shared = std::make_shared<SharedFonts>();
    shared->fonts = TRY(load_private_fonts(fonts));
    made.emplace(key, shared);
    return shared;
}

}  // namespace tavvel_lib::services::pdf_export
