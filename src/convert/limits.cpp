/*
 * Words the refusal for a repeated part name, passing it through util::lossy_utf8 before quoting.
 */
#include "convert/limits.hpp"

#include "util/text.hpp"

namespace tavvel_lib::convert::limits {

std::string duplicate_member(std::string_view name) {
    return "The file holds two parts named " + util::lossy_utf8(name) + "; it cannot be converted";
}

}  // namespace tavvel_lib::convert::limits
