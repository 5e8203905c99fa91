#pragma once
// Where the Playbook Check gets its playbooks: reading and parsing a file, and loading one
// that is approved on this computer. A managed service; without one a Playbook Check does not
// run.

#include <string_view>

#include "playbook/file.hpp"
#include "util/result.hpp"

namespace tavvel_lib::playbook {

inline constexpr std::string_view kFormatErrors =
    "This playbook has format errors. Fix them and approve it again.";
inline constexpr std::string_view kNotApproved =
    "This playbook is not approved on this computer. Review and approve it first.";
inline constexpr std::string_view kChangedSinceApproval =
    "This playbook changed since it was approved. Review and approve it first.";
inline constexpr std::string_view kCheckUnavailable =
    "This output type is not available in this version.";

// A loaded playbook without format errors whose hash is the one approved for its path.
struct ApprovedPlaybook {
    file::LoadedPlaybook loaded;
};

class PlaybookSource {
  public:
    virtual ~PlaybookSource() = default;
    // The file read and parsed, or the user-facing message of why it cannot be.
    virtual Result<file::LoadedPlaybook> read_playbook(std::string_view path) const = 0;
    // read_playbook, then refused with kFormatErrors, kNotApproved or kChangedSinceApproval.
    virtual Result<ApprovedPlaybook> load_approved(std::string_view path) const = 0;
};

}  // namespace tavvel_lib::playbook
