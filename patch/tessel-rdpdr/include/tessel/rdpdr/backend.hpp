// What the device-redirection processor hands device work to. The processor decodes every
// request; the backend executes it and builds the completions. Called on the session's task,
// one message at a time, with exclusive access.
#pragma once

#include <expected>
#include <string>

#include "tessel/core/error.hpp"
#include "tessel/rdpdr/io_request.hpp"
#include "tessel/rdpdr/pdu.hpp"
#include "tessel/rdpdr/scard.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::rdpdr {

class DeviceBackend {
  public:
    DeviceBackend() = default;
    DeviceBackend(const DeviceBackend&) = delete;
    DeviceBackend& operator=(const DeviceBackend&) = delete;
    virtual ~DeviceBackend() = default;

    // The server accepted (result code 0) or refused a device the client announced.
    [[nodiscard]] virtual std::expected<void, core::PduError> handle_device_announce_response(
        const ServerDeviceAnnounceResponse& response) = 0;
    // A decoded smart-card call; nothing is sent for it.
    [[nodiscard]] virtual std::expected<void, core::PduError> handle_smartcard_call(
        const DeviceControlRequest<ScardIoCtlCode>& request, const ScardCall& call) = 0;
    // A decoded request for a filesystem device; returns the messages to send (each one
    // RdpdrPdu, no channel flags), in order. The request is the backend's to keep or consume
    // (handed over, not copied: it is made for this one call).
    [[nodiscard]] virtual std::expected<svc::SvcMessages, core::PduError> handle_drive_io_request(
        ServerDriveIoRequest&& request) = 0;
    // Printed form in the processor's own.
    [[nodiscard]] virtual std::string debug_string() const { return "DeviceBackend"; }
};

// Accepts every announce response and smart-card call and answers no drive request: the
// backend of a client that redirects nothing (and of tests that only watch the processor).
class NoopDeviceBackend final : public DeviceBackend {
  public:
    std::expected<void, core::PduError> handle_device_announce_response(
        const ServerDeviceAnnounceResponse&) override {
        return {};
    }
    std::expected<void, core::PduError> handle_smartcard_call(
        const DeviceControlRequest<ScardIoCtlCode>&, const ScardCall&) override {
        return {};
    }
    std::expected<svc::SvcMessages, core::PduError> handle_drive_io_request(
        ServerDriveIoRequest&&) override {
        return svc::SvcMessages{};
    }
    std::string debug_string() const override { return "NoopDeviceBackend"; }
};

}  // namespace tessel::rdpdr
