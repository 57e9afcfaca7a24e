// SMBIOS walking and the once-per-process machine identifier.
#include "util/system/machine_id.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace tolvarin::util::system {
namespace {

constexpr std::size_t kRawHeaderSize = 8;
constexpr std::size_t kStructureHeaderSize = 4;
constexpr std::uint8_t kSystemInformationType = 1;
constexpr std::uint8_t kEndOfTableType = 127;
constexpr std::size_t kUuidOffset = 8;
constexpr std::size_t kUuidSize = 16;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::string> smbios_system_uuid(std::span<const std::uint8_t> raw) {
    if (raw.size() <= kRawHeaderSize) return std::nullopt;
    const std::uint32_t length = std::uint32_t{raw[4]} | (std::uint32_t{raw[5]} << 8) |
                                 (std::uint32_t{raw[6]} << 16) | (std::uint32_t{raw[7]} << 24);
    if (raw.size() - kRawHeaderSize != length) return std::nullopt;
    const auto table = raw.subspan(kRawHeaderSize);

    std::size_t pos = 0;
    while (table.size() - pos >= kStructureHeaderSize) {
        const std::uint8_t type = table[pos];
        const std::size_t formatted = table[pos + 1];
        // A formatted area shorter than its own header, or beyond the table, ends the walk.
        if (formatted < kStructureHeaderSize || formatted > table.size() - pos) break;
        const auto area = table.subspan(pos, formatted);
        if (type == kSystemInformationType && formatted >= kUuidOffset + kUuidSize) {
            const auto u = area.subspan(kUuidOffset, kUuidSize);
            const bool all_zero = std::all_of(u.begin(), u.end(), [](auto b) { return b == 0x00; });
            const bool all_ff = std::all_of(u.begin(), u.end(), [](auto b) { return b == 0xFF; });
            if (!all_zero && !all_ff)
                return fmt::format(
                    "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                    "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                    u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12],
                    u[13], u[14], u[15]);
        }
        if (type == kEndOfTableType) break;
        // The string set follows the formatted area and ends with two NUL bytes in a row.
        std::size_t next = pos + formatted;
        while (next + 1 < table.size() && !(table[next] == 0 && table[next + 1] == 0)) ++next;
        if (next + 1 >= table.size()) break;
        pos = next + 2;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> compute_machine_id(
    const platform::MachineIdentitySources& sources) {
    const auto raw = platform::read_raw_smbios(sources);
    if (auto uuid = smbios_system_uuid(raw)) return *uuid;
    auto text = platform::read_installation_id(sources);
    if (!text) return std::unexpected(text.error());
    std::string_view v = *text;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    if (v.empty())
        return std::unexpected(fmt::format("{}: empty", sources.machine_id_file.string()));
    return std::string(v);
}

const std::expected<std::string, std::string>& machine_identifier() {
    static const std::expected<std::string, std::string> result = compute_machine_id();
    return result;
}

}  // namespace tolvarin::util::system
