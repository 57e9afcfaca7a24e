// Byte fixtures written as hex text ("00 00 00 0B 04 ...") and shown as hex in failures.
#pragma once

#include <string>
#include <string_view>

#include "corvash/sftp/cursor.hpp"
#include "support/hex_text.hpp"

namespace corvash::sftp::testing {

// "00 00 00 0B 04 ..." to bytes, and bytes back to that form for failure messages.
inline Bytes hex(std::string_view text) {
    return tolvarin::testing::from_hex(text);
}
inline std::string to_hex(const Bytes& b) {
    return tolvarin::testing::to_hex(b);
}

inline Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace corvash::sftp::testing
