#include "text.hpp"

#include <algorithm>

#include "tessel/pdu/utils.hpp"

namespace tessel::pdu::license::text {

std::string from_utf16le(std::span<const std::uint8_t> bytes) {
    std::string out = utils::utf16_bytes_to_string(bytes);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::vector<std::uint8_t> to_utf16le_nul(std::string_view s) {
    std::vector<std::uint8_t> out = utils::str_to_utf16_bytes(s);
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::string from_nul_terminated(std::span<const std::uint8_t> bytes) {
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

std::vector<std::uint8_t> to_nul_terminated(std::string_view s) {
    std::vector<std::uint8_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

}  // namespace tessel::pdu::license::text
