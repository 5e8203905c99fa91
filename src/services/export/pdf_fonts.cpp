/*
 * Builds font sets for rendering from given files and finds machine fonts for characters those
 * files lack. Each set starts from an empty fontconfig configuration, gets the rules and files
 * added, and is then read back for family names and coverage. Finished sets are kept in a
 * process-wide table under a mutex. The search for machine fonts uses a separate configuration
 * with its own lock, and it yields file paths, the form in which a set takes its extra fonts.
 */
#include "services/export/pdf_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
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

// Gives back one reference; the configuration itself lives on while a font map still holds
// another.
struct ConfigDestroy {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

// The faces beside a regular face: stem + suffix + extension.
std::filesystem::path beside(const std::filesystem::path& regular, std::string_view suffix) {
    // For example "/f/Serif.ttf" with "-Bold" gives "/f/Serif-Bold.ttf".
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
    // The set belongs to the configuration and must not be freed here; it can be null, hence the
    // test in the loop.
    FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* path = nullptr;
        FcChar8* family = nullptr;
        // Paths are compared as written, so `file` must be spelled as it was when added. The first
        // face listed for it decides, and the name is copied out because the pattern owns it.
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &path) == FcResultMatch &&
            file == reinterpret_cast<const char*>(path) &&
            FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
            return std::string(reinterpret_cast<const char*>(family));
    }
    return fail("The font file " + file.string() + " names no family.");
}

// The union of the character sets of the faces added to `config`.
CharSet coverage_of(FcConfig* config) {
    CharSet all(FcCharSetCreate());
    FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
    for (int i = 0; set && i < set->nfont; ++i) {
        FcCharSet* chars = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch)
            FcCharSetMerge(all.get(), chars, nullptr);
    }
    return all;
}

// The machine's own font configuration, read once: reading it scans the font caches.
struct SystemConfig {
    util::Mutex lock;
    std::unique_ptr<FcConfig, ConfigDestroy> config;
};
SystemConfig& system_config() {
    // Built on the first call, while other callers wait for that one load. The pointer is null if
    // fontconfig could not load, so users must test it.
    static SystemConfig made{
        .lock{}, .config = std::unique_ptr<FcConfig, ConfigDestroy>(FcInitLoadConfigAndFonts())};
    return made;
}

}  // namespace

void GObjectUnref::operator()(void* object) const {
    if (object) g_object_unref(object);
}

Result<PrivateFonts> load_private_fonts(const RenderFonts& fonts) {
    // A newly created configuration holds no fonts, so only the files added below can be matched.
    std::unique_ptr<FcConfig, ConfigDestroy> config(FcConfigCreate());
    if (!config) return fail("The font configuration could not be made.");
    if (!FcConfigParseAndLoadFromMemory(config.get(),
                                        reinterpret_cast<const FcChar8*>(kSyntheticRules), FcTrue))
        return fail("The font rules could not be read.");
    TRY(add_file(config.get(), fonts.regular));
    for (std::string_view suffix : {"-Bold", "-Italic", "-BoldItalic"}) {
        const auto face = beside(fonts.regular, suffix);
        std::error_code ec;
        // A missing sibling is no error: the rules above then slant or embolden a face that
        // exists. The error code form answers false instead of throwing.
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
    for (const auto& extra : fonts.extra) TRY(add_file(config.get(), extra));
    const std::string body = TRY(family_of(config.get(), fonts.regular));
    const std::string fallback = TRY(family_of(config.get(), fonts.fallback));
    const std::string mono = TRY(family_of(config.get(), fonts.mono));
    std::string extras;
    // Each name gets a comma in front so that the string can be appended as it is: extras A and B
    // give ",A,B", no extras give an empty string.
    for (const auto& extra : fonts.extra) extras += "," + TRY(family_of(config.get(), extra));

    PrivateFonts out;
    out.map.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!out.map) return fail("The font map could not be made.");
    // The map takes its own reference.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(out.map.get()), config.get());
    // With body X, fallback Y and extras A and B the list is "X,Y,A,B"; if X and Y are one family
    // it is "X,A,B".
    out.body = (body == fallback ? body : body + "," + fallback) + extras;
    out.mono = mono + "," + fallback + extras;
    out.coverage = coverage_of(config.get());
    return out;
}

Result<std::shared_ptr<SharedFonts>> shared_private_fonts(const RenderFonts& fonts) {
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    static util::Mutex mutex;
    static std::map<Key, std::shared_ptr<SharedFonts>> made;
    std::string extra;
    for (const auto& file : fonts.extra) extra += file.string() + '\n';
    const Key key{fonts.regular.string(), fonts.fallback.string(), fonts.mono.string(), extra};
    // Held through the load, so two callers with the same key cannot build the set twice; callers
    // with other keys wait as well.
    util::MutexLock guard(mutex);
    if (auto found = made.find(key); found != made.end()) return found->second;
    auto shared = std::make_shared<SharedFonts>();
    // A failure returns here before the table is touched, so the next call tries again.
    shared->fonts = TRY(load_private_fonts(fonts));
    made.emplace(key, shared);
    return shared;
}

SystemFallback system_fallback(const FcCharSet* coverage, const std::set<uint32_t>& wanted) {
    SystemFallback out;
    CharSet need(FcCharSetCreate());
    for (uint32_t cp : wanted)
        if (!FcCharSetHasChar(coverage, cp)) FcCharSetAddChar(need.get(), cp);
    // Leaves before the machine's configuration is loaded, which is slow, when the given coverage
    // is enough.
    if (FcCharSetCount(need.get()) == 0) return out;

    SystemConfig& system = system_config();
    if (system.config) {
        util::MutexLock guard(system.lock);
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddCharSet(pattern, FC_CHARSET, need.get());
        FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
        // FcFontSort expects a pattern that has been through both substitutions, in this order.
        FcConfigSubstitute(system.config.get(), pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcFontSet* sorted = FcFontSort(system.config.get(), pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        for (int i = 0; sorted && i < sorted->nfont && FcCharSetCount(need.get()) > 0 &&
                        out.files.size() < kMaxExtraFaces;
             ++i) {
            FcPattern* font = sorted->fonts[i];
            FcBool outline = FcFalse;
            FcChar8* file = nullptr;
            FcCharSet* chars = nullptr;
            // Bitmap faces cannot be scaled or embedded as outlines.
            if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline ||
                FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
                FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch)
                continue;
            if (FcCharSetIntersectCount(need.get(), chars) == 0) continue;
            // What a chosen face covers is no longer looked for. With a, b and c needed, a face
            // having a and b leaves c, and a later face with just a is passed over.
            need.reset(FcCharSetSubtract(need.get(), chars));
            const std::filesystem::path path(reinterpret_cast<const char*>(file));
            // One file can hold several faces, so its path may come up again.
            if (std::find(out.files.begin(), out.files.end(), path) == out.files.end())
                out.files.push_back(path);
        }
        if (sorted) FcFontSetDestroy(sorted);
    }
    // What remains is reported in ascending order: no usable face had it, the limit of eight files
    // was reached first, or the machine's configuration did not load.
    for (uint32_t cp : wanted)
        if (FcCharSetHasChar(need.get(), cp)) out.missing.push_back(cp);
    return out;
}

}  // namespace tavvel_lib::services::pdf_export
