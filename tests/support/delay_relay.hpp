// A user-space delay relay on 127.0.0.1 for latency tests and benchmarks: this kernel has no
// netem, so a round trip is made by holding each chunk for half of it in either direction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvarin::testing {

// Listens on a free loopback port and forwards every accepted connection to
// 127.0.0.1:target_port. Each chunk read from one side is written to the other half a round
// trip after it was read, in the order read; the end of a stream (a half-close) travels the
// same way. The kernel answers the client's SYN at once, so the handshake's cost is held
// instead: the target connection is opened one and a half round trips after the accept (SYN,
// SYN-ACK and ACK each take half), and the client's first bytes wait for it. A client thus
// sees the peer's first byte two round trips after it called connect, as over a real link.
//
// A round trip of zero keeps the same path (a read, a queue, a write on another thread), so
// timing a run at zero against a direct run measures the relay's own cost.
//
// At most `kMaxQueued` bytes wait in one direction; past that the reading side stops reading,
// as a full receive window would.
//
// If the target refuses, the client's connection is closed. Destruction stops accepting, cuts
// every open connection and waits for its threads. Thread-safety: the accessors may be called
// from any thread; the relay runs on threads of its own.
class DelayRelay {
  public:
    static constexpr std::size_t kMaxQueued = 16 * 1024 * 1024;

    DelayRelay(std::uint16_t target_port, std::chrono::microseconds round_trip);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // False when the listening socket could not be made (then port() is 0).
    [[nodiscard]] bool started() const;
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::chrono::microseconds round_trip() const;
    // Connections accepted so far.
    [[nodiscard]] std::size_t accepted() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace tolvarin::testing
