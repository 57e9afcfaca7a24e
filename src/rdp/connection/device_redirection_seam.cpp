// The device-redirection channel of a connecting session.
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "rdp/connection/channel_seams.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/drive/backend.hpp"
#include "tessel/rdpdr/capabilities.hpp"
#include "tessel/rdpdr/rdpdr.hpp"

namespace tolvarin::rdp {

namespace {

void emit_drive_event(shell::App& app, const std::string& session_id,
                      const drive::DriveNotice& notice) {
    shell::OrderedJson payload = shell::OrderedJson::object();
    payload["id"] = session_id;
    payload["deviceId"] = notice.device_id;
    payload["name"] = notice.name;
    payload["path"] = notice.path.string();
    payload["state"] = std::string(drive::state_name(notice.state));
    payload["message"] = notice.message;
    try {
        // Replacement characters keep a path that is not UTF-8 from failing the event.
        app.emit(DRIVE_EVENT, shell::OrderedJson::parse(payload.dump(
                                  -1, ' ', false, shell::OrderedJson::error_handler_t::replace)));
    } catch (const std::exception& e) {
        TLOG_WARN(CONNECTION_TARGET, "rdp:drive event not sent: {}, id: {}", e.what(), session_id);
    }
}

}  // namespace

drive::DriveObserver drive_event_observer(shell::App& app, std::string_view session_id) {
    return [&app, id = std::string(session_id)](const drive::DriveNotice& notice) {
        emit_drive_event(app, id, notice);
    };
}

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
