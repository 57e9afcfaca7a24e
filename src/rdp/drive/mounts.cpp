// Device-list announce and remove for drives mounted and withdrawn during a session.
#include "rdp/drive/mounts.hpp"

#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp::drive {

namespace {

using command::CommandError;
using Result = std::expected<std::vector<std::uint8_t>, CommandError>;

CommandError not_available() {
    return CommandError::internal_error("Rdpdr SVC not available");
}

Result encode(tessel::svc::StaticChannelSet& channels, tessel::svc::SvcMessages messages) {
    if (!channels.channel_id_of<tessel::rdpdr::Rdpdr>()) {
        return std::unexpected(CommandError::internal_error(
            "process_svc_processor_messages: [SVC] channel not found"));
    }
    auto bytes = channels.encode_for<tessel::rdpdr::Rdpdr>(std::move(messages));
    if (!bytes) {
        return std::unexpected(CommandError::internal_error(
            "process_svc_processor_messages: [encode error] " + bytes.error().to_string()));
    }
    return std::move(*bytes);
}

}  // namespace

Result mount_device_bytes(tessel::svc::StaticChannelSet& channels, std::uint32_t device_id,
                          std::string_view name) {
    auto* rdpdr = channels.get<tessel::rdpdr::Rdpdr>();
    if (!rdpdr) return std::unexpected(not_available());
    tessel::svc::SvcMessages messages;
    messages.push_back(rdpdr->announce_drive(device_id, name));
    return encode(channels, std::move(messages));
}

Result unmount_device_bytes(tessel::svc::StaticChannelSet& channels, std::uint32_t device_id) {
    auto* rdpdr = channels.get<tessel::rdpdr::Rdpdr>();
    if (!rdpdr) return std::unexpected(not_available());
    auto removal = rdpdr->remove_device(device_id);
    if (!removal) return std::vector<std::uint8_t>{};
    tessel::svc::SvcMessages messages;
    messages.push_back(std::move(*removal));
    return encode(channels, std::move(messages));
}

}  // namespace tolvarin::rdp::drive
