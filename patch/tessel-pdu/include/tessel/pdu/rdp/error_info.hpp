// Texts of the error-info values a server sends in Set Error Info before it disconnects.
#pragma once

#include <cstdint>
#include <string>

namespace tessel::pdu::rdp {

struct ErrorInfo {
    static constexpr std::uint32_t NONE = 0;
    // "<category>: <description>", e.g. "[Protocol independent code]: The idle session limit
    // timer on the server has elapsed". An unknown value gives the category of its range and
    // "unknown code" with the value in hexadecimal. Cannot fail.
    [[nodiscard]] static std::string description(std::uint32_t code);
};

}  // namespace tessel::pdu::rdp
