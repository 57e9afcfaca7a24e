// The session loop's drive work: the mount and unmount commands and the clean-up unmount of a
// ghost (a drive the server accepted after its mount command stopped waiting).
//
//   DriveMount ─▶ registry.register_mount ─▶ announce bytes ─▶ written (or held while a
//                 resize suppresses output); the reply waits for the server's answer, which
//                 the drive backend turns into the DriveEntry (or the rejection)
//   DriveUnmount ─▶ remove bytes ─▶ written ─▶ registry.remove_mount ─▶ success
//   cleanup id ─▶ remove bytes ─▶ written; the entry goes in every case
//
// Each runs on the loop's task, one at a time; the registry's locks are taken per map
// operation and never across a wait.
#pragma once

#include <cstdint>
#include <expected>

#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/drive/registry.hpp"
#include "rdp/session/state.hpp"

namespace tolvarin::rdp::session {

// The reply is answered here on a refusal or failure, else later by the drive backend. The
// error returned is the one that ends the loop: a failed write of the announce ("writer task
// closed"), after the reply got "drive mount PDU send failed: ...".
[[nodiscard]] std::expected<void, RdpSessionError> drive_mount(SessionState& state,
                                                               drive::DriveRegistry& drives,
                                                               SessionCommand::DriveMount command);

// Always answers the reply. The error returned ends the loop: a failed write of the removal,
// after the reply got "drive unmount PDU send failed: ...".
[[nodiscard]] std::expected<void, RdpSessionError> drive_unmount(
    SessionState& state, drive::DriveRegistry& drives, SessionCommand::DriveUnmount command);

// Withdraws a ghost; every failure is a warning and the loop goes on.
void drive_cleanup_unmount(SessionState& state, drive::DriveRegistry& drives,
                           std::uint32_t device_id);

}  // namespace tolvarin::rdp::session
