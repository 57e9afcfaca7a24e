// The per-session clipboard and drive state that the session's registry entry and its clean-up
// reach. The clipboard channel and drive redirection come with later work: until then these
// hold nothing to shut down, and the clean-up steps that visit them pass through at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "core/oneshot.hpp"

namespace tolvarin::rdp {

// One mounted local folder: the success answer of a mount.
struct DriveEntry {
    std::uint32_t device_id = 0;
    std::string name;
    std::filesystem::path path;
};

using MountReply = core::OneShot<std::expected<DriveEntry, command::CommandError>>;

// The session's clipboard state.
class SessionClipboard {
  public:
    // Empties both background task slots and cancels what they held.
    boost::asio::awaitable<void> shutdown_tasks() { co_return; }
    // The transfer sessions that still have temporary files.
    [[nodiscard]] std::vector<std::string> transfer_sessions() const { return {}; }
    // Removes one transfer session and its files; the error is the transfer error's text.
    boost::asio::awaitable<std::expected<void, std::string>> cleanup_transfer(std::string /*id*/) {
        co_return std::expected<void, std::string>{};
    }
};

// The session's redirected drives: what the clean-up needs is the table of mounts whose
// outcome is not known yet.
class SessionDrives {
  public:
    using PendingReplies = std::map<std::uint32_t, MountReply::Sender>;

    void add_pending(std::uint32_t device_id, MountReply::Sender reply) {
        std::lock_guard lock(mutex_);
        pending_.insert_or_assign(device_id, std::move(reply));
    }
    // Takes every pending reply out, leaving the table empty.
    [[nodiscard]] PendingReplies take_pending() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, {});
    }

  private:
    std::mutex mutex_;
    PendingReplies pending_;
};

}  // namespace tolvarin::rdp
