#pragma once
// Percent-encoding of a header text as the page's encodeURIComponent sends it (letters,
// digits and a few marks stay; every other byte becomes %XX).

#include <cctype>
#include <string>

namespace tavvel_test {

inline std::string percent(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tavvel_test
