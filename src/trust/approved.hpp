#pragma once
// Loading a playbook approved on this computer: read and parsed, free of format errors, and
// its content hash the one the trust registry approved for its path. The playbook source
// that the Playbook Check uses is this loader over the process's registry.

#include <memory>
#include <string_view>

#include "playbook/playbook_source.hpp"
#include "trust/registry.hpp"
#include "util/result.hpp"

namespace tavvel_lib::trust {

// The reader's own message, or kFormatErrors (before the registry is asked), kChangedSince-
// Approval or kNotApproved. Blocking: it reads the file.
Result<playbook::ApprovedPlaybook> load_approved(std::string_view path,
                                                 registry::TrustRegistry& registry);

class RegistryPlaybookSource final : public playbook::PlaybookSource {
  public:
    explicit RegistryPlaybookSource(std::shared_ptr<registry::TrustRegistry> registry)
        : registry_(std::move(registry)) {}
    Result<playbook::file::LoadedPlaybook> read_playbook(std::string_view path) const override;
    Result<playbook::ApprovedPlaybook> load_approved(std::string_view path) const override;

  private:
    std::shared_ptr<registry::TrustRegistry> registry_;
};

}  // namespace tavvel_lib::trust
