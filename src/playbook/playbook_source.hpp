#pragma once
// Where the Playbook Check gets its playbooks: reading and parsing a file, and loading one
// that is approved on this computer. A managed service; without one a Playbook Check does not
// run.

#include <string_view>

#include "playbook/playbook_record.hpp"
#include "util/result.hpp"

namespace tavvel_lib::playbook {

inline constexpr std::string_view kNoPlaybookSelected = "No playbook selected.";
inline constexpr std::string_view kNotAPlaybookName =
    "A playbook file name must end in .playbook.md.";
inline constexpr std::string_view kNotAFile = "The playbook path is not a file.";
inline constexpr std::string_view kTooLarge = "The playbook file is larger than 1 MB.";
inline constexpr std::string_view kNotFound = "The playbook file could not be found.";
inline constexpr std::string_view kFormatErrors =
    "This playbook has format errors. Fix them and approve it again.";
inline constexpr std::string_view kNotApproved =
    "This playbook is not approved on this computer. Review and approve it first.";
inline constexpr std::string_view kChangedSinceApproval =
    "This playbook changed since it was approved. Review and approve it first.";
inline constexpr std::string_view kCheckUnavailable =
    "This output type is not available in this version.";

class PlaybookSource {
  public:
    virtual ~PlaybookSource() = default;
    // The file read and parsed, or the user-facing message of why it cannot be.
    virtual Result<LoadedPlaybook> read_playbook(std::string_view path) const = 0;
    // read_playbook, then refused with kFormatErrors, kNotApproved or kChangedSinceApproval.
    virtual Result<ApprovedPlaybook> load_approved(std::string_view path) const = 0;
};

}  // namespace tavvel_lib::playbook
