/*
 * Admits a playbook only when its file reads without format errors and the registry answers that
 * its path and hash are approved. RegistryPlaybookSource supplies its own registry and a newly
 * loaded judge to the free functions.
 */
#include "trust/approved.hpp"

#include <string>

namespace tavvel_lib::trust {

Result<playbook::ApprovedPlaybook> load_approved(
    std::string_view path, registry::TrustRegistry& registry,
    const filesystem::private_files::PrivateFiles& judge) {
    playbook::file::LoadedPlaybook loaded = TRY(playbook::file::read_playbook(path, judge));
    if (!loaded.playbook.errors.empty()) return fail(std::string(playbook::kFormatErrors));
    // Asked with the path and hash the reader returned, so the answer concerns the content just
    // read. The call can also write: playbook_state may record a new path for content already
    // approved elsewhere.
    const registry::TrustState state = registry.playbook_state(loaded.path, loaded.hash);
    switch (state.kind) {
        case registry::TrustState::Kind::Approved:
            return playbook::ApprovedPlaybook{std::move(loaded)};
        case registry::TrustState::Kind::Changed:
            return fail(std::string(playbook::kChangedSinceApproval));
        case registry::TrustState::Kind::Unapproved:
            break;
    }
    return fail(std::string(playbook::kNotApproved));
}

filesystem::private_files::PrivateFiles RegistryPlaybookSource::judge() const {
    return filesystem::private_files::PrivateFiles::load(app_data_, user_config_);
}

Result<playbook::file::LoadedPlaybook> RegistryPlaybookSource::read_playbook(
    std::string_view path) const {
    return playbook::file::read_playbook(path, judge());
}

Result<playbook::ApprovedPlaybook> RegistryPlaybookSource::load_approved(
    std::string_view path) const {
    return trust::load_approved(path, *registry_, judge());
}

}  // namespace tavvel_lib::trust
