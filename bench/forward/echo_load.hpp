// The load of the forwarding memory benchmark, in a process of its own so that its sockets and
// buffers never count in the memory of the process being measured: an echo server on a free
// loopback port, and clients that open many connections at once through a forward, send a
// pattern and read it back whole.
//
//   parent                                   load process
//                                    <-      "echo PORT"           (its echo server listens)
//   "run PORT CONNECTIONS BYTES"     ->      opens them all to 127.0.0.1:PORT, each sends BYTES
//                                    <-      "open" once every one got its BYTES back intact
//                                            ("fail TEXT" on a short read, a wrong byte, 120 s)
//   "close"                          ->      closes the clients
//                                    <-      "closed" once the echo server saw each one end
//   "quit"                           ->      exits
//
// Started by fork() before the parent made any thread; everything in it is plain system calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace forward_bench {

class EchoLoad {
  public:
    // Forks the load process. Call before any thread exists.
    EchoLoad();
    ~EchoLoad();
    EchoLoad(const EchoLoad&) = delete;
    EchoLoad& operator=(const EchoLoad&) = delete;

    [[nodiscard]] bool started() const { return echo_port_ != 0; }
    [[nodiscard]] std::uint16_t echo_port() const { return echo_port_; }
    // Sends one command line and waits for its answer line (nothing when the process is gone).
    [[nodiscard]] std::optional<std::string> ask(const std::string& line);

  private:
    pid_t pid_ = -1;
    int control_ = -1;
    std::uint16_t echo_port_ = 0;
};

}  // namespace forward_bench
