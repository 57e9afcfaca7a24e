// The drive registry of one RDP session: which local folders are offered to the server under
// which device ids, the mount requests waiting for the server's answer, and the queue that
// asks the session loop to withdraw a drive whose waiter has gone.
//
//   mount command ──register_mount──▶ announced ──server accepts──▶ mounted (reply: entry)
//                                         │        └─ waiter gone ──▶ abandoned ─▶ cleanup queue
//                                         └──────server rejects───▶ gone (reply: error)
//   session start ──announce_drive──▶ named at start ──server accepts──▶ served (kept)
//
// Threads: shared by the session loop, its commands and the drive backend. `mounts` and
// `pending` each have their own lock, held for one map operation; mount completion holds the
// mounts lock for its whole run and takes the pending lock inside it (lock order: mounts,
// then pending). Device ids come from an atomic counter and are never reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/frame_channel.hpp"
#include "core/oneshot.hpp"
#include "rdp/drive/drive_error.hpp"

namespace tolvarin::rdp {

// One mounted local folder: the success answer of a mount. The root is shared with the drive
// backend, which holds further references while it works under it.
struct DriveEntry {
    std::uint32_t device_id = 0;
    std::string name;
    std::shared_ptr<const std::filesystem::path> path;
};

using MountReply = core::OneShot<std::expected<DriveEntry, drive::DriveError>>;

namespace drive {

// What the session announces for a registered folder.
struct MountAnnouncement {
    std::uint32_t device_id = 0;
    std::string name;
};

// The display name of a folder: its last component, at most 32 characters (whole characters,
// so a non-ASCII name may hold more than 32 bytes); "DRIVE" when there is none, it is empty or
// it is not valid UTF-8.
[[nodiscard]] std::string drive_display_name(const std::filesystem::path& folder);

using CleanupReceiver = core::Receiver<std::uint32_t>;

// A change of one drive of the session, for the user interface: announced and waiting for
// the server, shared (accepted), refused (rejected, or the announce could not be sent; the
// message says why) or removed.
struct DriveNotice {
    enum class State { Waiting, Shared, Refused, Removed };
    std::uint32_t device_id = 0;
    std::string name;
    std::filesystem::path path;
    State state = State::Waiting;
    std::string message;
};
[[nodiscard]] std::string_view state_name(DriveNotice::State state);
// Called on whichever thread changed the drive (the session's task, a command's), never with a
// lock of the registry held.
using DriveObserver = std::function<void(const DriveNotice&)>;

class DriveRegistry {
  public:
    using PendingReplies = std::unordered_map<std::uint32_t, MountReply::Sender>;

    // An empty registry (device ids from 1) and the receiving end of its cleanup queue, which
    // the session loop owns.
    [[nodiscard]] static std::pair<std::shared_ptr<DriveRegistry>, CleanupReceiver> make();

    DriveRegistry(const DriveRegistry&) = delete;
    DriveRegistry& operator=(const DriveRegistry&) = delete;

    // Who hears of changes; set once, before the registry is shared.
    void set_observer(DriveObserver observer) { observer_ = std::move(observer); }

    // Takes the next device id, makes the display name and records the folder.
    MountAnnouncement announce_drive(const std::filesystem::path& folder);
    // announce_drive, then keeps the reply under the new id (an earlier one there is
    // released, which its waiter sees as a closed slot).
    MountAnnouncement register_mount(const std::filesystem::path& folder, MountReply::Sender reply);

    // The root folder of a device, or nothing when it is not mounted.
    [[nodiscard]] std::shared_ptr<const std::filesystem::path> root_for_device(
        std::uint32_t device_id) const;
    // Removes and returns a mount (the session's unmount and cleanup paths).
    std::optional<DriveEntry> remove_mount(std::uint32_t device_id);
    // Answers a pending reply with the error (dropped when none waits), then removes the
    // mount: used when announcing a new mount failed.
    void unmount(std::uint32_t device_id, DriveError error);

    // The server's answer to a device announce. `status_name` is the result code's printed
    // NTSTATUS form, `session_id` ends the messages. A drive named at session start (a mount
    // with no waiter) stays mounted once accepted, so the backend serves it. A ghost (accepted
    // after its waiter gave up) is reported once the cleanup removes it.
    void complete_mount(std::uint32_t device_id, std::uint32_t result_code,
                        std::string_view status_name, std::string_view session_id);

    // Takes every pending reply out, leaving the table empty (the session's clean-up).
    [[nodiscard]] PendingReplies take_pending();

    [[nodiscard]] std::size_t mount_count() const;

  private:
    explicit DriveRegistry(core::Sender<std::uint32_t> cleanup) : cleanup_tx_(std::move(cleanup)) {}
    void tell(const DriveEntry& entry, DriveNotice::State state, std::string message = {}) const;
    void tell(std::optional<DriveNotice> notice) const;

    mutable std::shared_mutex mounts_mutex_;
    std::unordered_map<std::uint32_t, DriveEntry> mounts_;
    std::atomic<std::uint32_t> next_device_id_{1};
    mutable std::shared_mutex pending_mutex_;
    PendingReplies pending_;
    std::mutex cleanup_mutex_;  // the queue's sender is used by one thread at a time
    core::Sender<std::uint32_t> cleanup_tx_;
    DriveObserver observer_;
};

}  // namespace drive

// The session's drive state as its registry entry and clean-up see it.
using SessionDrives = drive::DriveRegistry;

}  // namespace tolvarin::rdp
