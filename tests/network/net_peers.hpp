// Small helpers of the network tools' tests: an HTTP server to forward to, raw socket
// exchanges, and running curl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

// python3 -m http.server on a free loopback port, serving a folder with "hello.txt".
class HttpServer {
  public:
    HttpServer();
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
    static constexpr const char* kBody = "hello through the tunnel\n";

  private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    bool started_ = false;
};

// A TCP server on a free loopback port that sends `greeting` to each connection first, then
// echoes what it receives until the client ends its writing side, then closes. One thread per
// connection; stopped (every connection cut) on destruction.
class EchoServer {
  public:
    explicit EchoServer(std::string greeting = {});
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void serve(int fd);
    std::string greeting_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Connects to 127.0.0.1:port, sends `bytes`, optionally ends its writing side, and reads until
// the peer closes or `limit` passes. Nothing when the connection was refused.
struct Exchange {
    std::string received;
    bool closed_by_peer = false;  // end of stream seen within the limit
};
[[nodiscard]] std::optional<Exchange> exchange(std::uint16_t port, const std::string& bytes,
                                               bool end_writing, std::chrono::milliseconds limit);

// True when 127.0.0.1:port refuses a connection.
[[nodiscard]] bool refuses(std::uint16_t port);

// Runs curl with `args`; its output (body) and exit code.
struct CurlResult {
    std::optional<int> code;
    std::string body;
};
[[nodiscard]] CurlResult curl(const std::vector<std::string>& args);

}  // namespace tolvarin::testing
