#pragma once
// The run plan of a Playbook Check: the playbook's positions with the keys the model names
// them by (p01, p02, …), their grouping into calls of at most 20 positions (one group on the
// cloud), and the block of text that describes each group. Built once per run; never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playbook/file.hpp"
#include "playbook/types.hpp"

namespace tavvel_lib::playbook {

// The most positions one local call reviews.
inline constexpr std::size_t kMaxGroupPositions = 20;

struct PlanPosition {
    std::string key;  // "p" + 1-based place, at least two digits
    std::string id;
    std::size_t acceptable_count = 0;
    bool required = false;
    types::Priority priority = types::Priority::Medium;
    friend bool operator==(const PlanPosition&, const PlanPosition&) = default;
};

struct PlaybookRunPlan {
    std::string playbook_name;
    std::string file_name;
    std::string path;
    std::string hash;
    std::optional<std::string> agreement_type;
    std::optional<std::string> our_side;
    std::optional<std::string> governing_law;
    types::ReviewFields review;  // what the model and the envelope see of the playbook
    std::vector<PlanPosition> positions;
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::string> blocks;  // one per group

    static PlaybookRunPlan build(const file::LoadedPlaybook& playbook, bool single_group);
    // The largest group's size; 0 without groups.
    std::size_t group_size() const;
    // The keys of group `g`'s positions, in group order.
    std::vector<std::string> group_keys(std::size_t g) const;
};

// "p" + n with at least two digits.
std::string position_key(std::size_t one_based);
// Consecutive runs of 0 … n − 1: one group when `single_group` or n ≤ 20, else ceil(n / 20)
// groups whose sizes differ by at most one, the larger first.
std::vector<std::vector<std::size_t>> group_indices(std::size_t n, bool single_group);
// The lines of one group's block: the playbook's name and header, then per position its key
// and title, preferred text, acceptable list and unacceptable text; no final line feed.
std::string render_block(const types::ReviewFields& review,
                         const std::vector<PlanPosition>& positions,
                         const std::vector<std::size_t>& group);

}  // namespace tavvel_lib::playbook
