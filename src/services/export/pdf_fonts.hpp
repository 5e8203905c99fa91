#pragma once
// A private font set for one PDF render: the export's own faces, with the synthetic slant and
// weight the family lacks, and only those faces of the machine that have characters the
// export's own lack.

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/export/pdf_renderer.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::services::pdf_export {

struct GObjectUnref {
    void operator()(void* object) const;
};

struct CharSetDestroy {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using CharSet = std::unique_ptr<FcCharSet, CharSetDestroy>;

struct PrivateFonts {
    std::unique_ptr<PangoFontMap, GObjectUnref> map;
    std::string body;  // the family list of the text: the family, the fallback, the extras
    std::string mono;  // the family list of code
    CharSet coverage;  // every character some face of the set has
};

Result<PrivateFonts> load_private_fonts(const RenderFonts& fonts);

// The font set of `fonts`, made once per process and kept: every new font map leaves font
// data in the libraries' global caches, so one per export would grow without end. A map is
// used by one render at a time, under `lock`.
struct SharedFonts {
    util::Mutex lock;
    PrivateFonts fonts;
};
Result<std::shared_ptr<SharedFonts>> shared_private_fonts(const RenderFonts& fonts);

// The machine's faces that have characters of `wanted` which `coverage` lacks, best first
// (at most kMaxExtraFaces), and the characters that no face of the machine has either.
inline constexpr std::size_t kMaxExtraFaces = 8;
struct SystemFallback {
    std::vector<std::filesystem::path> files;
    std::vector<uint32_t> missing;
};
SystemFallback system_fallback(const FcCharSet* coverage, const std::set<uint32_t>& wanted);

}  // namespace tavvel_lib::services::pdf_export
