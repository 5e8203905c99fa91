/*
 * Writes a list of named byte strings as a ZIP archive and wraps document markup for use as one of
 * its members; a failure to create, add or write ends the program.
 */
#include "support/zip_package.hpp"

#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace tavvel_test {

void write_package(const std::filesystem::path& path, const PackageMembers& members) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::abort();
    }
    for (const auto& [name, data] : members) {
        // The final 0 leaves the buffer owned by members. libzip reads it only in zip_close, so
        // members must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            std::fprintf(stderr, "cannot add %s\n", name.c_str());
            std::abort();
        }
    }
    if (zip_close(z) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

// The body is inserted as it stands, so callers must pass well-formed, escaped XML.
std::string word_document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
           "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
           "<w:body>" +
           body + "</w:body></w:document>";
}

}  // namespace tavvel_test
