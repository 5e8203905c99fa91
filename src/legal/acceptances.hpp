#pragma once
// The `acceptances` table, the audit trail of the legal documents a user accepted: a row per
// recorded acceptance, earlier rows kept, and the version that counts for a document now.

#include <optional>
#include <string>
#include <string_view>

#include "database/database.hpp"
#include "util/result.hpp"

namespace tavvel_lib::legal::acceptances {

struct Acceptance {
    std::string document_id;
    std::string document_version;
    std::string accepted_at;  // RFC 3339
    std::string locale;
    std::string app_version;
    std::string os_platform;
    std::string device_id_hash;
    std::string acceptance_method;
};

// Adds the row; an earlier acceptance of the same document stays beside it.
Status record(const database::Database& db, const Acceptance& acceptance);

// The version of the document's newest acceptance that is not withdrawn (of rows stamped
// alike, the one recorded later); nullopt when it has none.
Result<std::optional<std::string>> accepted_version(const database::Database& db,
                                                    std::string_view document_id);

}  // namespace tavvel_lib::legal::acceptances
