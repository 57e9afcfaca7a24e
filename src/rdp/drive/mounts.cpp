// Device-list announce and remove for drives mounted and withdrawn during a session.
#include "rdp/drive/mounts.hpp"

#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp::drive {

namespace {

using Result = std::expected<std::vector<std::uint8_t>, DriveError>;

Result encode(tessel::svc::StaticChannelSet& channels, tessel::svc::SvcMessages messages) {
    if (!channels.channel_id_of<tessel::rdpdr::Rdpdr>()) {
        return std::unexpected(DriveError::channel_not_joined());
    }
    auto bytes = channels.encode_for<tessel::rdpdr::Rdpdr>(std::move(messages));
    if (!bytes) {
        return std::unexpected(DriveError::encode(core::ErrorSource(bytes.error())));
    }
    return std::move(*bytes);
}

}  // namespace

Result mount_device_bytes(tessel::svc::StaticChannelSet& channels, std::uint32_t device_id,
                          std::string_view name) {
    auto* rdpdr = channels.get<tessel::rdpdr::Rdpdr>();
    if (!rdpdr) return std::unexpected(DriveError::no_processor());
    tessel::svc::SvcMessages messages;
    messages.push_back(rdpdr->announce_drive(device_id, name));
    return encode(channels, std::move(messages));
}

Result unmount_device_bytes(tessel::svc::StaticChannelSet& channels, std::uint32_t device_id) {
    auto* rdpdr = channels.get<tessel::rdpdr::Rdpdr>();
    if (!rdpdr) return std::unexpected(DriveError::no_processor());
    auto removal = rdpdr->remove_device(device_id);
    if (!removal) return std::vector<std::uint8_t>{};
    tessel::svc::SvcMessages messages;
    messages.push_back(std::move(*removal));
    return encode(channels, std::move(messages));
}

}  // namespace tolvarin::rdp::drive
