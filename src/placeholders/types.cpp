/*
 * Turns the placeholder enums into fixed lower-case words. Both functions return string literals,
 * so the caller frees nothing.
 */
#include "placeholders/types.hpp"

namespace tavvel_lib::placeholders::types {

const char* type_word(PlaceholderType type) {
    switch (type) {
        case PlaceholderType::Date:
            return "date";
        case PlaceholderType::Money:
            return "money";
        case PlaceholderType::Number:
            return "number";
        case PlaceholderType::Choice:
            return "choice";
        // Text shares the final return, which also answers a value outside the enum.
        case PlaceholderType::Text:
            break;
    }
    return "text";
}

const char* format_word(PlaceholderFormat format) {
    return format == PlaceholderFormat::Bracket ? "bracket" : "handlebars";
}

}  // namespace tavvel_lib::placeholders::types
