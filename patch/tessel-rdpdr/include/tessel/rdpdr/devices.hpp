// The devices the client announces: announce entries, drive entries (display name or a name
// made from the local time), and the processor's ordered device list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

inline constexpr std::uint32_t RDPDR_DTYP_SERIAL = 0x1;
inline constexpr std::uint32_t RDPDR_DTYP_PARALLEL = 0x2;
inline constexpr std::uint32_t RDPDR_DTYP_PRINT = 0x4;
inline constexpr std::uint32_t RDPDR_DTYP_FILESYSTEM = 0x8;
inline constexpr std::uint32_t RDPDR_DTYP_SMARTCARD = 0x20;

// The short name of a drive whose name keeps no letter or digit.
inline constexpr std::string_view DRIVE_FALLBACK_DOS_NAME = "DRIVE";
// The longest short name: the 8-byte field keeps room for its terminator.
inline constexpr std::size_t DRIVE_DOS_NAME_MAX = 7;

// An ASCII name written as exactly 8 bytes: its first 7 bytes when it has 8 or more, then
// zero bytes.
struct PreferredDosName {
    static constexpr std::size_t SIZE = 8;
    std::string text;
    void encode_unchecked(core::WriteCursor& dst) const;
    bool operator==(const PreferredDosName&) const = default;
};

struct DeviceAnnounceHeader {
    static constexpr std::size_t FIXED_SIZE = 20;

    std::uint32_t device_type = 0;
    std::uint32_t device_id = 0;
    PreferredDosName preferred_dos_name;
    std::vector<std::uint8_t> device_data;

    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE + device_data.size(); }
    // Field by field with checked writes, so a short buffer is refused without writing past
    // the cursor: NotEnoughBytes ("DeviceAnnounceHeader"); InvalidField "DeviceDataLength" /
    // "too many elements" (context "DeviceAnnounceHeader") for 2^32 bytes of data or more.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The drive entry: type 8, the id, DOS name `drive_short_name(display_name)`, device
    // data = the display name's UTF-8 bytes and one NUL.
    [[nodiscard]] static DeviceAnnounceHeader drive(std::uint32_t device_id,
                                                    std::string_view display_name);
    // The display name of a drive entry: the device data without its terminator.
    [[nodiscard]] std::string display_name() const;
    // Whether any byte of the device data is 0x80 or above (not announceable to a server of
    // protocol minor version 12 or lower).
    [[nodiscard]] bool has_non_ascii_data() const noexcept;
    bool operator==(const DeviceAnnounceHeader&) const = default;
};

// The short (DOS) name announced for a drive. Servers that read only this field (xrdp names
// the session's folder after it) would otherwise show every drive under one name: the ASCII
// letters, digits, '-' and '_' of the display name, in order, at most 7 of them;
// DRIVE_FALLBACK_DOS_NAME when none is left.
[[nodiscard]] std::string drive_short_name(std::string_view display_name);

// "Driver-%Y%m%d-%H%M%S" of `when` in the machine's local time zone (localtime_r). A clock
// before 1970 still formats whatever local time it converts to; a time localtime_r cannot
// convert gives "Driver-00000000-000000".
[[nodiscard]] std::string drive_time_name(std::time_t when);
// A drive entry for `device_id` whose display name is drive_time_name of the clock now. Two
// drives named within one second get the same name.
[[nodiscard]] DeviceAnnounceHeader device_announce_with_time_name(std::uint32_t device_id);

// The devices announced so far, in announcement order. Ids are the caller's and are not
// checked for uniqueness: lookups take the first entry with the id. Short names of drives are
// kept unique within the list.
class Devices {
  public:
    // Appends a drive entry; returns it as appended.
    const DeviceAnnounceHeader& add_drive(std::uint32_t device_id, std::string_view display_name);
    // Appends the entry; a drive whose short name another drive of the list holds already
    // (compared without case, as Windows does) gets a "~N" ending in place of its last letters.
    const DeviceAnnounceHeader& push(DeviceAnnounceHeader entry);
    // Removes the first entry with the id, keeping the others in order; false when none.
    bool remove(std::uint32_t device_id);
    [[nodiscard]] const DeviceAnnounceHeader* find(std::uint32_t device_id) const noexcept;
    // The device type of the first entry with the id; InvalidField "device_id" / "no device
    // with that ID" (context "Devices::for_device_type") when there is none.
    [[nodiscard]] std::expected<std::uint32_t, core::DecodeError> for_device_type(
        std::uint32_t device_id) const;
    [[nodiscard]] const std::vector<DeviceAnnounceHeader>& entries() const noexcept {
        return list_;
    }
    [[nodiscard]] std::vector<DeviceAnnounceHeader>& entries() noexcept { return list_; }
    [[nodiscard]] std::size_t size() const noexcept { return list_.size(); }
    [[nodiscard]] bool empty() const noexcept { return list_.empty(); }
    [[nodiscard]] std::string to_string() const;

  private:
    [[nodiscard]] bool short_name_taken(std::string_view name) const noexcept;
    std::vector<DeviceAnnounceHeader> list_;
};

}  // namespace tessel::rdpdr
