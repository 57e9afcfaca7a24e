// The per-session clipboard and drive state that the session's registry entry and its clean-up
// reach. The clipboard channel comes with later work: until then it holds nothing to shut
// down. The drives are the session's drive registry (rdp/drive/registry.hpp).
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
#include "rdp/drive/registry.hpp"

namespace tolvarin::rdp {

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

}  // namespace tolvarin::rdp
