// The device-redirection channel processor.
#include "tessel/rdpdr/rdpdr.hpp"

#include <utility>

#include "tessel/core/log.hpp"

namespace tessel::rdpdr {
namespace {

constexpr std::string_view TARGET = "tessel_rdpdr";
// The context strings end up in the errors returned to the caller and tell a failure in decoding a
// message from one in handling a device request.
constexpr std::string_view PROCESS_CTX =
    "<tessel_rdpdr::Rdpdr as tessel_svc::SvcProcessor>::process::{{closure}}";
constexpr std::string_view IO_CTX = "tessel_rdpdr::Rdpdr::handle_device_io_request::{{closure}}";

// Takes the pdu by value, so a message struct that converts to RdpdrPdu can be passed directly.
svc::SvcMessages one(RdpdrPdu pdu) {
    svc::SvcMessages out;
    out.emplace_back(std::move(pdu));
    return out;
}

}  // namespace

// The backend must not be null: request handling and debug_string() use it without a check.
Rdpdr::Rdpdr(std::string computer_name, std::vector<CapabilityMessage> capabilities,
             std::unique_ptr<DeviceBackend> backend)
    : computer_name_(std::move(computer_name)),
      capabilities_(std::move(capabilities)),
      backend_(std::move(backend)) {}

Rdpdr& Rdpdr::with_drives(const std::optional<std::vector<DriveAnnouncement>>& drives) {
    // The drive capability is added even when drives is empty, which leaves room for drives
    // announced later. Each call appends it again, so call this once, and before the server asks
    // for capabilities.
    capabilities_.push_back(drive_capability());
    if (drives) {
        for (const auto& [id, name] : *drives) device_list_.add_drive(id, name);
    }
    return *this;
}

// False until the server has announced its version, because the minor version is unset before
// that. Even then it holds only for file system entries with non-ASCII data and a server whose
// minor version is at or below the limit.
bool Rdpdr::needs_time_name(const DeviceAnnounceHeader& entry) const noexcept {
    return server_version_minor_ &&
           *server_version_minor_ <= MAX_MINOR_VERSION_WITHOUT_UNICODE_NAMES &&
           entry.device_type == RDPDR_DTYP_FILESYSTEM && entry.has_non_ascii_data();
}

svc::SvcMessages Rdpdr::handle_server_announce(const VersionAndIdPdu& announce) {
    // Must be set before the loop, since needs_time_name() reads it.
    server_version_minor_ = announce.version_minor;
    // Only the display name changes: the short name stays the one the list made unique.
    for (auto& entry : device_list_.entries()) {
        if (needs_time_name(entry))
            entry.device_data = device_announce_with_time_name(entry.device_id).device_data;
    }
    svc::SvcMessages out;
    // The announce reply goes first and the computer name second; the messages are queued in that
    // order.
    out.emplace_back(RdpdrPdu{client_announce_reply(announce.client_id)});
    out.emplace_back(
        RdpdrPdu{ClientNameRequest{computer_name_, ClientNameRequest::Encoding::Unicode}});
    return out;
}

std::expected<svc::SvcMessages, core::PduError> Rdpdr::process(core::Bytes payload) {
    core::ReadCursor src{payload};
    // Device I/O requests are nearly all the traffic once a drive is in use: their header is
    // decoded straight into its record, without the round through RdpdrPdu (the same
    // decoders, so the same errors).
    {
        // A second cursor leaves src at the start, so any other packet can be decoded again from
        // the beginning. A header that fails to decode also falls through, and the full decode
        // below reports the error.
        core::ReadCursor peek{payload};
        auto header = SharedHeader::decode(peek);
        if (header && header->packet_id == PacketId::CoreDeviceIoRequest) {
            auto io = DeviceIoRequest::decode(peek);
            if (!io)
                return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(io).error()));
            // At this point peek stands just behind the request header, where the parameters of
            // the major function begin.
            return handle_device_io_request(*io, peek);
        }
    }
    auto pdu = RdpdrPdu::decode(src);
    if (!pdu) return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(pdu).error()));

    if (const auto* v = pdu->get_if<VersionAndIdPdu>()) {
        if (v->kind == VersionAndIdPduKind::ServerAnnounceRequest) {
            return handle_server_announce(*v);
        }
        // The other kind that decode() yields is the server's id confirmation, and it is answered
        // with the whole device list as it stands now.
        return one(ClientDeviceListAnnounce{device_list_.entries()});
    }
    if (pdu->get_if<CoreCapability>()) {
        // The server's sets only had to decode; the client's list is the same whatever they say.
        return one(CoreCapability{capabilities_, CoreCapabilityKind::ClientCoreCapabilityResponse});
    }
    if (const auto* reply = pdu->get_if<ServerDeviceAnnounceResponse>()) {
        // The server's verdict on a device goes to the backend, and nothing is sent back.
        if (auto r = backend_->handle_device_announce_response(*reply); !r) {
            return std::unexpected(std::move(r).error());
        }
        return svc::SvcMessages{};
    }
    if (pdu->get_if<UserLoggedon>()) return svc::SvcMessages{};
    if (const auto* io = pdu->get_if<DeviceIoRequest>()) return handle_device_io_request(*io, src);
    // RdpdrPdu::decode yields only the server messages above.
    return std::unexpected(core::PduError::other(PROCESS_CTX, "unexpected server message"));
}

std::expected<svc::SvcMessages, core::PduError> Rdpdr::handle_device_io_request(
    const DeviceIoRequest& header, core::ReadCursor& src) {
    // An id that is not in the list ends in an error to the caller, not in a status reply to the
    // server.
    auto device_type = device_list_.for_device_type(header.device_id);
    if (!device_type)
        return std::unexpected(core::PduError::decode(IO_CTX, std::move(device_type).error()));

    if (*device_type == RDPDR_DTYP_FILESYSTEM) {
        auto request = ServerDriveIoRequest::decode(header, src);
        if (!request) {
            core::log_record(
                core::LogLevel::Warn, TARGET,
                "answering an undecodable drive request with STATUS_NOT_SUPPORTED",
                {{"dev_io_req", header.to_string()}, {"error", request.error().to_string()}});
            // The server gets a completion carrying this request's ids instead of no answer, and
            // the channel keeps running. The smartcard branch below returns its decode failures as
            // errors instead.
            return one(not_supported_response(header));
        }
        return backend_->handle_drive_io_request(std::move(*request));
    }
    if (*device_type == RDPDR_DTYP_SMARTCARD) {
        // Read as a device control request whatever the header's major function.
        auto control = DeviceControlRequest<ScardIoCtlCode>::decode(header, src);
        if (!control)
            return std::unexpected(core::PduError::decode(IO_CTX, std::move(control).error()));
        // Which call it is depends on the control code just read, and its data follows in the same
        // cursor.
        auto call = ScardCall::decode(control->io_control_code, src);
        if (!call) return std::unexpected(core::PduError::decode(IO_CTX, std::move(call).error()));
        if (auto r = backend_->handle_smartcard_call(*control, *call); !r) {
            return std::unexpected(std::move(r).error());
        }
        // No response is returned from here; the backend has been handed both the control request
        // and the call.
        return svc::SvcMessages{};
    }
    // The device is listed but has a type not handled above: the request is logged and gets no
    // reply.
    core::log_record(core::LogLevel::Warn, TARGET, "received packet for unsupported device type",
                     {{"dev_io_req", header.to_string()}});
    return svc::SvcMessages{};
}

svc::SvcMessage Rdpdr::announce_drive(std::uint32_t device_id, std::string_view display_name) {
    DeviceAnnounceHeader entry = DeviceAnnounceHeader::drive(device_id, display_name);
    // Before the server's announce this does nothing, and handle_server_announce() replaces the
    // name later if that turns out to be needed.
    if (needs_time_name(entry))
        entry.device_data = device_announce_with_time_name(device_id).device_data;
    // The announcement is built from the entry push() returns, not from the local one, so the
    // server is told what the list really holds.
    const DeviceAnnounceHeader& listed = device_list_.push(std::move(entry));
    return svc::SvcMessage{RdpdrPdu{ClientDeviceListAnnounce{{listed}}}};
}

std::optional<svc::SvcMessage> Rdpdr::remove_device(std::uint32_t device_id) {
    // An id that is not listed yields no message, so the server is not told to remove a device the
    // list does not have.
    if (!device_list_.remove(device_id)) return std::nullopt;
    return svc::SvcMessage{RdpdrPdu{ClientDeviceListRemove{{device_id}}}};
}

std::string Rdpdr::debug_string() const {
    // Capabilities are shown only as a count, while the device list and the backend describe
    // themselves.
    return "Rdpdr { computer_name: \"" + computer_name_ +
           "\", capabilities: " + std::to_string(capabilities_.size()) +
           " sets, device_list: " + device_list_.to_string() +
           ", backend: " + backend_->debug_string() + ", server_version_minor: " +
           (server_version_minor_ ? std::to_string(*server_version_minor_) : "None") + " }";
}

}  // namespace tessel::rdpdr
