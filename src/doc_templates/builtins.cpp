#include "doc_templates/builtins.hpp"

#include <cerrno>
#include <cstring>

#include "doc_templates/library.hpp"
#include "doc_templates/template_file.hpp"
#include "filesystem/atomic_write.hpp"
#include "filesystem/config.hpp"
#include "filesystem/paths.hpp"
#include "resources/resources.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::doc_templates {

namespace {

std::string_view resource(std::string_view path) {
    // The texts are compiled in; a missing one is a fault of the build.
    const auto found = resources::find(path);
    return found ? *found : std::string_view{};
}

std::optional<std::string> builtin_version(std::string_view text) {
    const Parts parts = split(text);
    if (parts.state != FrontState::Mapping) return std::nullopt;
    return meta_from_mapping(parts.mapping).version;
}

// Whether the file on disk is to be replaced by `builtin`: only a file still marked
// built-in with a version other than the program's.
bool outdated(std::string_view on_disk, std::string_view builtin) {
    const Parts parts = split(on_disk);
    if (parts.state != FrontState::Mapping) return false;
    const Meta meta = meta_from_mapping(parts.mapping);
    return meta.builtin && meta.version != builtin_version(builtin);
}

}  // namespace

const std::vector<Builtin>& builtins() {
    static const std::vector<Builtin> table = [] {
        std::vector<Builtin> out;
        for (std::string_view name :
             {"services-msa-customer.playbook.md", "nda-mutual.playbook.md",
              "uslugi-b2b-zamawiajacy.playbook.md", "nda-wzajemna.playbook.md"}) {
            out.push_back({name, resource("templates/" + std::string(name))});
        }
        return out;
    }();
    return table;
}

std::string_view blank_playbook() { return resource("templates/blank-playbook.md"); }

Result<std::size_t> restore_builtins(const filesystem::TavvelConfig& config,
                                     bool include_playbooks) {
    const auto folder = templates_dir(config.app_data());
    TRY(ensure_dir(folder));
    std::size_t written = 0;
    for (const auto& builtin : builtins()) {
        if (!include_playbooks && filesystem::paths::is_playbook_path(builtin.file_name)) continue;
        const auto path = folder / std::string(builtin.file_name);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        bool write = status.type() == std::filesystem::file_type::not_found;
        if (!write) {
            // Only a regular file, and never more than a template may hold: a pipe or a huge
            // file under the name must not stall the start.
            auto text = util::read_regular_file(path, kMaxTemplateBytes);
            if (text && !util::valid_utf8(*text)) {
                text = fail("The file is not UTF-8 text.");
            }
            if (!text) {
                log::warn("doc_templates: cannot read built-in {}: {}", builtin.file_name,
                          text.error().message());
                continue;
            }
            write = outdated(*text, builtin.text);
        }
        if (!write) continue;
        if (auto done = filesystem::atomic_write(path, builtin.text); !done) {
            log::warn("doc_templates: cannot restore {}: {}", builtin.file_name,
                      done.error().message());
            continue;
        }
        ++written;
    }
    return written;
}

}  // namespace tavvel_lib::doc_templates
