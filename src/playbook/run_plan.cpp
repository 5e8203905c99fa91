/*
 * Turns a loaded playbook into the plan for one run. build copies the playbook's facts, reduces
 * its positions to review fields, gives each position a key, splits the positions into groups and
 * renders one text block per group. Groups hold indices rather than copies, so review.positions,
 * positions and the groups must keep the playbook's order. The block at place g belongs to the
 * group at place g.
 */
#include "playbook/run_plan.hpp"

#include <algorithm>

namespace tavvel_lib::playbook {

std::string position_key(std::size_t one_based) {
    std::string digits = std::to_string(one_based);
    // Pads to two digits, so 7 gives "p07" and 12 gives "p12"; 100 is already long enough and
    // gives "p100".
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    return "p" + digits;
}

std::vector<std::vector<std::size_t>> group_indices(std::size_t n, bool single_group) {
    std::vector<std::vector<std::size_t>> groups;
    if (n == 0) return groups;
    // The division rounds up: 41 positions give (41 + 19) / 20 = 3 groups. base is then 13 and
    // larger is 2, so the sizes are 14, 14 and 13.
    const std::size_t count = single_group || n <= kMaxGroupPositions
                                  ? 1
                                  : (n + kMaxGroupPositions - 1) / kMaxGroupPositions;
    const std::size_t base = n / count;
    const std::size_t larger = n % count;
    // Runs on across the groups, which makes them consecutive and puts each index in exactly one
    // group.
    std::size_t next = 0;
    for (std::size_t g = 0; g < count; ++g) {
        const std::size_t size = base + (g < larger ? 1 : 0);
        std::vector<std::size_t> group;
        for (std::size_t i = 0; i < size; ++i) group.push_back(next++);
        groups.push_back(std::move(group));
    }
    return groups;
}

std::string render_block(const types::ReviewFields& review,
                         const std::vector<PlanPosition>& positions,
                         const std::vector<std::size_t>& group) {
    std::vector<std::string> lines;
    lines.push_back("Playbook: " + review.name);
    if (review.header.agreement_type)
        lines.push_back("Agreement type: " + *review.header.agreement_type);
    if (review.header.our_side) lines.push_back("Our side: " + *review.header.our_side);
    if (review.header.governing_law)
        lines.push_back("Governing law: " + *review.header.governing_law);
    for (std::size_t t : group) {
        // The same index reads both lists, so review and positions must come from the same
        // playbook, with t inside both.
        const types::ReviewPosition& p = review.positions[t];
        lines.emplace_back();
        lines.push_back(positions[t].key + ": " + p.title);
        lines.push_back("  Preferred: " + p.preferred);
        if (!p.acceptable.empty()) {
            lines.emplace_back("  Acceptable:");
            for (const std::string& a : p.acceptable) lines.push_back("    - " + a);
        }
        if (p.unacceptable) lines.push_back("  Unacceptable: " + *p.unacceptable);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line feed goes before each line but the first, so the block ends without one.
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

PlaybookRunPlan PlaybookRunPlan::build(const file::LoadedPlaybook& loaded, bool single_group) {
    const types::Playbook& book = loaded.playbook;
    PlaybookRunPlan plan;
    plan.playbook_name = book.name;
    plan.file_name = loaded.file_name;
    plan.path = loaded.path;
    plan.hash = loaded.hash;
    plan.agreement_type = book.header.agreement_type;
    plan.our_side = book.header.our_side;
    plan.governing_law = book.header.governing_law;
    plan.review = types::ReviewFields::from_playbook(book);
    for (std::size_t i = 0; i < book.positions.size(); ++i) {
        const types::Position& p = book.positions[i];
        plan.positions.push_back(
            {position_key(i + 1), p.id, p.acceptable.size(), p.required, p.priority});
    }
    // Needs review and positions complete, since the blocks below are rendered from both.
    plan.groups = group_indices(book.positions.size(), single_group);
    for (const auto& group : plan.groups)
        plan.blocks.push_back(render_block(plan.review, plan.positions, group));
    return plan;
}

std::size_t PlaybookRunPlan::group_size() const {
    std::size_t largest = 0;
    for (const auto& g : groups) largest = std::max(largest, g.size());
    return largest;
}

std::vector<std::string> PlaybookRunPlan::group_keys(std::size_t g) const {
    std::vector<std::string> keys;
    // at() throws std::out_of_range when g is not a group of this plan.
    for (std::size_t i : groups.at(g)) keys.push_back(positions[i].key);
    return keys;
}

}  // namespace tavvel_lib::playbook
