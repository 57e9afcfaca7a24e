// The machine identifier: the firmware's system UUID when it has a real one, otherwise the
// installation's identifier. Computed at most once per process; a failure is kept as well.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/machine_identity.hpp"

namespace tolvarin::util::system {

// The UUID of the first System Information structure (type 1) whose formatted area holds one
// (at least 24 bytes) and whose UUID is neither all 0x00 nor all 0xFF, from raw SMBIOS data
// (8-byte header, then the table). Nothing when the data is malformed or no structure fits.
// The first three UUID fields are stored little-endian and are written reversed.
[[nodiscard]] std::optional<std::string> smbios_system_uuid(std::span<const std::uint8_t> raw);

// SMBIOS first, then the installation identifier trimmed of white space. The error is the
// system's description of why the fallback failed.
[[nodiscard]] std::expected<std::string, std::string> compute_machine_id(
    const platform::MachineIdentitySources& sources = {});

// The identifier of this process, computed on the first call from any thread; later calls
// return the stored result without locking.
[[nodiscard]] const std::expected<std::string, std::string>& machine_identifier();

}  // namespace tolvarin::util::system
