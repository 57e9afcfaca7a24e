// The device-redirection channel of a connecting session.
#include <optional>
#include <utility>
#include <vector>

#include "rdp/connection/channel_seams.hpp"
#include "rdp/drive/backend.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp {

void attach_device_redirection_channel(tessel::svc::StaticChannelSet& channels,
                                       const ChannelSeamContext& context) {
    if (!context.drives) return;
    std::optional<std::vector<tessel::rdpdr::DriveAnnouncement>> drives;
    if (context.drives_requested) {
        drives.emplace();
        if (context.initial_drives) {
            for (const auto& folder : *context.initial_drives) {
                auto announced = context.drives->announce_drive(folder);
                drives->emplace_back(announced.device_id, std::move(announced.name));
            }
        }
    }
    auto processor = std::make_unique<tessel::rdpdr::Rdpdr>(
        std::string(context.computer_name), tessel::rdpdr::rdpdr_client_capabilities_new(),
        std::make_unique<drive::DriveBackend>(std::string(context.session_id), context.drives));
    processor->with_drives(drives);
    channels.insert(std::move(processor));
}

}  // namespace tolvarin::rdp
