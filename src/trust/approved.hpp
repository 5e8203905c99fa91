#pragma once
// Loading a playbook approved on this computer: read and parsed, free of format errors, and
// its content hash the one the trust registry approved for its path. The playbook source
// that the Playbook Check uses is this loader over the process's registry.

#include <filesystem>
#include <memory>
#include <string_view>

#include "filesystem/private_files.hpp"
#include "playbook/playbook_source.hpp"
#include "trust/registry.hpp"
#include "util/result.hpp"

namespace tavvel_lib::trust {

// The reader's own message, or kFormatErrors (before the registry is asked), kChangedSince-
// Approval or kNotApproved. Blocking: it reads the file, never one of `judge`'s private files.
Result<playbook::ApprovedPlaybook> load_approved(
    std::string_view path, registry::TrustRegistry& registry,
    const filesystem::private_files::PrivateFiles& judge);

// Reads no private file of the data folder `app_data` or the program's user configuration
// folder `user_config` (either may be empty), judged afresh at every read.
class RegistryPlaybookSource final : public playbook::PlaybookSource {
  public:
    RegistryPlaybookSource(std::shared_ptr<registry::TrustRegistry> registry,
                           std::filesystem::path app_data, std::filesystem::path user_config)
        : registry_(std::move(registry)),
          app_data_(std::move(app_data)),
          user_config_(std::move(user_config)) {}
    Result<playbook::file::LoadedPlaybook> read_playbook(std::string_view path) const override;
    Result<playbook::ApprovedPlaybook> load_approved(std::string_view path) const override;

  private:
    filesystem::private_files::PrivateFiles judge() const;

    std::shared_ptr<registry::TrustRegistry> registry_;
    std::filesystem::path app_data_;
    std::filesystem::path user_config_;
};

}  // namespace tavvel_lib::trust
