// The client side of the device-redirection static virtual channel "rdpdr".
//
//   server                                 client (Rdpdr)
//   Server Announce (version, client id) ─▶ [drives with a non-ASCII name renamed
//                                            "Driver-%Y%m%d-%H%M%S" when minor <= 12]
//               ◀───────────────────────── Client Announce Reply (1.12, same client id),
//                                          Client Name Request (Unicode)
//   Server Capability Request ────────────▶ validated, then ignored
//               ◀───────────────────────── Client Capability Response (the client's list)
//   Client ID Confirm ────────────────────▶
//               ◀───────────────────────── Device List Announce (every device so far)
//   Device Announce Response (per device) ▶ backend.handle_device_announce_response
//   User Logged On ───────────────────────▶ (nothing)
//   Device I/O Request ───────────────────▶ filesystem: decoded, backend.handle_drive_io_request
//               ◀───────────────────────── whatever the backend answers
//                                          smart card: decoded, backend.handle_smartcard_call
//                                          (nothing answered)
//
// No state machine: each message is handled on arrival, as often as it comes. A drive request
// whose header decoded but whose record did not is answered STATUS_NOT_SUPPORTED for its
// device and completion id (not_supported_response), so the server's request does not wait
// for ever; any other message that does not decode fails `process` and nothing is sent.
//
// Threads: owned by the RDP session and used from its task only; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/rdpdr/backend.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/devices.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::rdpdr {

// A drive named at start: its device id and display name.
using DriveAnnouncement = std::pair<std::uint32_t, std::string>;

class Rdpdr final : public svc::SvcProcessor {
  public:
    // `backend` must not be null. The device list starts empty.
    Rdpdr(std::string computer_name, std::vector<CapabilityMessage> capabilities,
          std::unique_ptr<DeviceBackend> backend);

    // Appends the drive capability set (whether or not drives are given), then a drive entry
    // per pair in order. Returns this processor.
    Rdpdr& with_drives(const std::optional<std::vector<DriveAnnouncement>>& drives);

    // SvcProcessor
    [[nodiscard]] svc::ChannelName channel_name() const override {
        return svc::ChannelName{"rdpdr"};
    }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(
        core::Bytes payload) override;
    [[nodiscard]] std::string debug_string() const override;

    // A drive mounted while the session runs: appends its entry to the device list and returns
    // the device list announce of that one device. A server of minor version 12 or lower
    // gets a time name for a display name with a non-ASCII byte; the name is made once, so
    // the list and the message agree.
    [[nodiscard]] svc::SvcMessage announce_drive(std::uint32_t device_id,
                                                 std::string_view display_name);
    // Removes the first entry with the id and returns the device list remove for it, or
    // nothing when the list has no such device.
    [[nodiscard]] std::optional<svc::SvcMessage> remove_device(std::uint32_t device_id);

    [[nodiscard]] Devices& devices() noexcept { return device_list_; }
    [[nodiscard]] const Devices& devices() const noexcept { return device_list_; }
    [[nodiscard]] std::optional<std::uint16_t> server_version_minor() const noexcept {
        return server_version_minor_;
    }
    [[nodiscard]] const std::string& computer_name() const noexcept { return computer_name_; }
    [[nodiscard]] const std::vector<CapabilityMessage>& capabilities() const noexcept {
        return capabilities_;
    }
    [[nodiscard]] DeviceBackend& backend() noexcept { return *backend_; }
    // The backend as its concrete type, or null.
    template <class T>
    [[nodiscard]] T* backend_as() noexcept {
        return dynamic_cast<T*>(backend_.get());
    }

  private:
    [[nodiscard]] svc::SvcMessages handle_server_announce(const VersionAndIdPdu& announce);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> handle_device_io_request(
        const DeviceIoRequest& header, core::ReadCursor& src);
    [[nodiscard]] bool needs_time_name(const DeviceAnnounceHeader& entry) const noexcept;

    std::string computer_name_;
    std::vector<CapabilityMessage> capabilities_;
    Devices device_list_;
    std::unique_ptr<DeviceBackend> backend_;
    std::optional<std::uint16_t> server_version_minor_;
};

}  // namespace tessel::rdpdr
