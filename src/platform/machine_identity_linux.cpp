// Linux sources of the machine identifier: sysfs exposes the SMBIOS structure table and its
// entry point separately, so the header the caller expects is rebuilt from the entry point.
#include "platform/machine_identity.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace tolvarin::platform {
namespace {

// The table is a few KiB; anything far larger is not an SMBIOS table.
constexpr std::uintmax_t kMaxTableSize = 1u << 20;

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::uintmax_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::vector<std::uint8_t> bytes;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        if (bytes.size() > limit)
            return std::unexpected(fmt::format("{}: too large", path.string()));
    }
    if (in.bad()) return std::unexpected(fmt::format("{}: read error", path.string()));
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> read_raw_smbios(const MachineIdentitySources& sources) {
    auto table = read_file(sources.dmi_tables / "DMI", kMaxTableSize);
    if (!table || table->empty()) return {};
    std::uint8_t major = 0, minor = 0, revision = 0;
    if (auto entry = read_file(sources.dmi_tables / "smbios_entry_point", 64)) {
        const auto& e = *entry;
        // "_SM3_" (64-bit entry point): version at 7 and 8, revision at 9.
        if (e.size() >= 10 && std::memcmp(e.data(), "_SM3_", 5) == 0) {
            major = e[7];
            minor = e[8];
            revision = e[9];
        } else if (e.size() >= 0x1F && std::memcmp(e.data(), "_SM_", 4) == 0) {
            major = e[6];
            minor = e[7];
            revision = e[0x0F];
        }
    }
    const auto length = static_cast<std::uint32_t>(table->size());
    std::vector<std::uint8_t> raw = {0,
                                     major,
                                     minor,
                                     revision,
                                     static_cast<std::uint8_t>(length),
                                     static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 24)};
    raw.insert(raw.end(), table->begin(), table->end());
    return raw;
}

std::expected<std::string, std::string> read_installation_id(
    const MachineIdentitySources& sources) {
    auto bytes = read_file(sources.machine_id_file, 4096);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace tolvarin::platform
