// Byte fixtures written as hex text ("00 00 00 0B 04 ...") and shown as hex in failures.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "corvash/sftp/cursor.hpp"

namespace corvash::sftp::testing {

inline Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                            : std::tolower(c) - 'a' + 10;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t x : b) {
        if (!s.empty()) s.push_back(' ');
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace corvash::sftp::testing
