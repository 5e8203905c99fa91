#pragma once
// ZIP packages from outside, read over libzip. Members are found by their exact stored name
// and never become a path; their bytes are read only through assets::read_bounded, which
// counts what it inflates. The package as a whole is bounded: how many members it may have,
// no two of one name, and how much one conversion may inflate in all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct zip;

namespace tavvel_lib::convert::zip {

class Archive;

// One member of an open archive, valid while the archive lives.
struct Member {
    Archive* archive = nullptr;
    uint64_t index = 0;
    uint64_t compressed_size = 0;
    std::optional<uint64_t> declared_size;  // the inflated size the package states, if any
};

class Archive {
  public:
    // Reads the regular file open at `fd` (lent: the archive reads a duplicate of it) as a
    // package. The system's text when the descriptor cannot be read, the ZIP reader's when it
    // is no package, the named limits' when it breaks them.
    static Result<Archive> open(int fd);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::optional<Member> find(std::string_view name);

    // Bytes the conversion may still inflate; once spent, no member is read again.
    uint64_t budget_left() const { return budget_left_; }
    bool budget_spent() const { return budget_spent_; }

  private:
    Archive() = default;
    friend struct ReadAccess;

    ::zip* handle_ = nullptr;
    uint64_t budget_left_ = 0;
    bool budget_spent_ = false;
};

// Why a member's bytes were not handed out.
enum class Refusal {
    OverLimit,    // more inflated bytes than the caller's limit
    TooSteep,     // it inflates beyond the ratio limit to its stored size
    BudgetSpent,  // the conversion's inflate budget ran out
    Unreadable,   // the ZIP reader failed
};

// Reads at most `limit` + 1 inflated bytes of the member: the bytes when there were at most
// `limit`; nothing when there were more, when the member inflates too steeply, when the
// conversion's budget ran out (the archive then reports it spent) or on a read error. `why`,
// when given, is set to the reason of a refusal.
std::optional<std::string> read_capped(Member member, uint64_t limit, Refusal* why = nullptr);

// The sentence for the part `name` refused for `why` under the read limit `limit`: it names
// the bound that was hit.
std::string refusal_message(std::string_view name, Refusal why, uint64_t limit);

}  // namespace tavvel_lib::convert::zip
