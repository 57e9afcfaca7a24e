// Where the machine identifier comes from on this system: the firmware's SMBIOS table, laid
// out as the Windows firmware-table call delivers it, and the OS installation's identifier
// (/etc/machine-id here, the registry's MachineGuid there). Paths are injectable for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvarin::platform {

struct MachineIdentitySources {
    // Folder with "DMI" (the structure table) and "smbios_entry_point".
    std::filesystem::path dmi_tables = "/sys/firmware/dmi/tables";
    // A text file whose trimmed content identifies the installation.
    std::filesystem::path machine_id_file = "/etc/machine-id";
};

// The raw SMBIOS data: an 8-byte header (calling method, major, minor, DMI revision, table
// length little-endian) followed by the structure table. Nothing when the table cannot be
// read; the reason is not reported, since the caller falls back silently.
[[nodiscard]] std::vector<std::uint8_t> read_raw_smbios(const MachineIdentitySources& sources);

// The content of the installation identifier file, untrimmed, or the system's description of
// why it could not be read.
[[nodiscard]] std::expected<std::string, std::string> read_installation_id(
    const MachineIdentitySources& sources);

}  // namespace tolvarin::platform
