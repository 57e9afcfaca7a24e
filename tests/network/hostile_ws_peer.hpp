// A WebSocket server that breaks the rules on purpose: it answers one upgrade properly, sends
// the bytes a test gives it (in the same write as the upgrade response, so that the client
// reads both at once), and records the close code of the client's close frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tolvarin::testing {

class HostileWsPeer {
  public:
    // Listens on a free port of 127.0.0.1 for one connection.
    explicit HostileWsPeer(std::string after_upgrade);
    ~HostileWsPeer();
    HostileWsPeer(const HostileWsPeer&) = delete;
    HostileWsPeer& operator=(const HostileWsPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The close code the client sent (1005 for a close frame without one); nothing when it
    // sent no close frame before closing the connection or before `limit` passed.
    [[nodiscard]] std::optional<int> close_code(std::chrono::milliseconds limit);

  private:
    void serve();

    std::string after_upgrade_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<std::optional<int>> close_;
    std::future<std::optional<int>> close_future_ = close_.get_future();
    std::thread thread_;
};

// Frame bytes as a server sends them (never masked): FIN and `opcode`, then the 7-bit length
// or the 126/127 marker and the big-endian extended length (the shortest form), then the payload.
[[nodiscard]] std::string server_frame(std::uint8_t opcode, std::uint64_t length,
                                       const std::string& payload);

}  // namespace tolvarin::testing
