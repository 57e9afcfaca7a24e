// Drive mounts, unmounts and clean-up unmounts of a running session.
#include "rdp/session/drives.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "rdp/drive/mounts.hpp"
#include "rdp/session/resize.hpp"

namespace tolvarin::rdp::session {

namespace {

using Result = std::expected<void, RdpSessionError>;

constexpr std::string_view RESIZE_REFUSAL =
    "drive mount rejected: resize in progress, please retry";

}  // namespace

Result drive_mount(SessionState& state, drive::DriveRegistry& drives,
                   SessionCommand::DriveMount command) {
    // A device list that changes while the server reactivates is not worth the risk: the
    // user is asked to try again once the resize is over.
    if (state.resize.suppress) {
        (void)command.reply.send(
            std::unexpected(drive::DriveError::busy(std::string(RESIZE_REFUSAL))));
        return {};
    }
    const auto announced = drives.register_mount(command.path, std::move(command.reply));
    auto bytes = drive::mount_device_bytes(state.active_stage->static_channels(),
                                           announced.device_id, announced.name);
    if (!bytes) {
        drives.unmount(announced.device_id, std::move(bytes.error()));
        return {};
    }
    if (auto sent = send_svc_or_defer(state, std::move(*bytes)); !sent) {
        drives.unmount(announced.device_id,
                       drive::DriveError::send(core::ErrorSource(sent.error())));
        return sent;
    }
    return {};
}

Result drive_unmount(SessionState& state, drive::DriveRegistry& drives,
                     SessionCommand::DriveUnmount command) {
    const std::string& id = *state.session_id;
    auto bytes =
        drive::unmount_device_bytes(state.active_stage->static_channels(), command.device_id);
    if (!bytes) {
        TLOG_WARN(SESSION_TARGET, "Drive unmount PDU build failed: {}, id: {}",
                  bytes.error().to_string(), id);
        (void)command.reply.send(
            std::unexpected(RdpSessionError::from(RdpSessionError::Kind::Drive, bytes.error())));
        return {};
    }
    if (bytes->empty()) {
        // Not announced to the server (any more): only the local entry, if any, goes.
        if (drives.remove_mount(command.device_id)) {
            (void)command.reply.send({});
        } else {
            (void)command.reply.send(
                std::unexpected(RdpSessionError::unknown_drive(command.device_id)));
        }
        return {};
    }
    if (auto sent = send_svc_or_defer(state, std::move(*bytes)); !sent) {
        (void)command.reply.send(std::unexpected(
            RdpSessionError::caused(RdpSessionError::Kind::Drive, "drive unmount PDU send failed",
                                    core::ErrorSource(sent.error()))));
        return sent;
    }
    (void)drives.remove_mount(command.device_id);
    TLOG_INFO(SESSION_TARGET, "Drive unmounted: device_id={}, id: {}", command.device_id, id);
    (void)command.reply.send({});
    return {};
}

void drive_cleanup_unmount(SessionState& state, drive::DriveRegistry& drives,
                           std::uint32_t device_id) {
    const std::string& id = *state.session_id;
    if (!state.active_stage) {
        TLOG_WARN(SESSION_TARGET, "rdp drive cleanup-unmount failed: device_id={}, id: {}, err: {}",
                  device_id, id, "ActiveStage unavailable (prior panic?)");
        return;
    }
    auto bytes = drive::unmount_device_bytes(state.active_stage->static_channels(), device_id);
    std::optional<RdpSessionError> failure;
    bool written = false;
    if (!bytes) {
        failure = RdpSessionError::from(RdpSessionError::Kind::Drive, bytes.error());
    } else if (bytes->empty()) {
        TLOG_WARN(SESSION_TARGET,
                  "rdp drive cleanup-unmount: rdpdr unaware of device_id={}, dropping local "
                  "entry, id: {}",
                  device_id, id);
    } else if (auto sent = send_svc_or_defer(state, std::move(*bytes)); !sent) {
        failure = std::move(sent.error());
    } else {
        written = true;
    }
    (void)drives.remove_mount(device_id);
    if (failure) {
        TLOG_WARN(SESSION_TARGET, "rdp drive cleanup-unmount failed: device_id={}, id: {}, err: {}",
                  device_id, id, failure->to_string());
    } else if (written) {
        TLOG_INFO(SESSION_TARGET,
                  "rdp drive cleanup-unmount sent for ghost mount: device_id={}, id: {}", device_id,
                  id);
    }
}

}  // namespace tolvarin::rdp::session
