#pragma once
// A private font set for one PDF render: only the export's own faces are known to it, with
// the synthetic slant and weight the family lacks, so the machine's fonts never take part.

#include <pango/pango.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "services/export/pdf_renderer.hpp"
#include "util/result.hpp"

namespace tavvel_lib::services::pdf_export {

struct GObjectUnref {
    void operator()(void* object) const;
};

struct PrivateFonts {
    std::unique_ptr<PangoFontMap, GObjectUnref> map;
    std::string body;  // the family list of the text: the family, then the fallback
    std::string mono;  // the family list of code
};

Result<PrivateFonts> load_private_fonts(const RenderFonts& fonts);

// The font set of `fonts`, made once per process and kept: every new font map leaves font
// data in the libraries' global caches, so one per export would grow without end. A map is
// used by one render at a time, under `lock`.
struct SharedFonts {
    std::mutex lock;
    PrivateFonts fonts;
};
Result<std::shared_ptr<SharedFonts>> shared_private_fonts(const RenderFonts& fonts);

}  // namespace tavvel_lib::services::pdf_export
