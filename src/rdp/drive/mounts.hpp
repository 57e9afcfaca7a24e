// Changes of the device list of a running session: the encoded device-list announce for a
// drive mounted after the start, and the device-list remove for one withdrawn. The session
// loop's drive steps (rdp/session/drives.hpp) register the folder in the registry first and
// send these bytes. Called on the session's task, which owns the channel set.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "rdp/drive/drive_error.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tolvarin::rdp::drive {

// Adds the drive to the running device-redirection processor and returns the framed device
// list announce of that one device (announced under a time name to a server of minor version
// 12 or lower when the name is not ASCII). Errors: NoProcessor, ChannelNotJoined, Encode.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriveError> mount_device_bytes(
    tessel::svc::StaticChannelSet& channels, std::uint32_t device_id, std::string_view name);

// Removes the device from the processor and returns the framed device list remove; no bytes
// when the processor does not list it. Errors as above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DriveError> unmount_device_bytes(
    tessel::svc::StaticChannelSet& channels, std::uint32_t device_id);

}  // namespace tolvarin::rdp::drive
