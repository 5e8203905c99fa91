/*
 * Makes and recognises vector table names from one shared prefix, so a name built for 768
 * dimensions, `vec_chunks_768`, also passes the check.
 */
#include "database/vec_tables.hpp"

#include <fmt/format.h>

namespace tavvel_lib::database {

bool is_vec_table_name(std::string_view name) {
    // The bare prefix is refused here, since the digit loop would accept an empty rest.
    if (name.size() <= kVecTablePrefix.size() ||
        name.substr(0, kVecTablePrefix.size()) != kVecTablePrefix) {
        return false;
    }
    for (char c : name.substr(kVecTablePrefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Result<std::string> vec_table_name(int64_t dimensions) {
    if (dimensions < 1) {
        return fail(fmt::format(
            "The default embedding model has an invalid dimension count ({}), so no vector "
            "table can be made for it.",
            dimensions));
    }
    return fmt::format("{}{}", kVecTablePrefix, dimensions);
}

}  // namespace tavvel_lib::database
