// Test and benchmark helpers: an SFTP server program run as a child on a pipe pair, a raw
// peer that the test drives byte by byte, a scratch directory, and running a coroutine to
// its end with a time limit so that no test can hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "corvash/sftp/cursor.hpp"
#include "corvash/sftp/stream.hpp"
#include "support/child_process.hpp"

namespace corvash::sftp::testing {

// A server program to test against. `missing` names the Debian package when not installed.
struct ServerProgram {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::string package;
    // How many files the server can hold open at once (gesftpserver's table has 128 slots).
    int max_open_at_once = 200;
};
[[nodiscard]] ServerProgram openssh_sftp_server();
[[nodiscard]] ServerProgram gesftpserver();

// How the child's standard input and output reach the client: two pipes, or one socket pair
// (the transport OpenSSH's own sftp client gives its server), with the system's default send
// buffer or with a 1 MiB one on the client's end (a few WRITE frames' worth, as the pipes are).
enum class Transport { Pipes, SocketPair };

// A child server whose standard input and output are the client's stream. The child is
// killed and reaped by its pid when this object goes away.
class ServerProcess {
  public:
    [[nodiscard]] static std::expected<ServerProcess, std::string> start(
        const asio::any_io_executor& ex, const ServerProgram& program,
        Transport transport = Transport::Pipes);
    ServerProcess(ServerProcess&& other) noexcept = default;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ~ServerProcess();

    // The client's end; taken once.
    [[nodiscard]] std::unique_ptr<ByteStream> take_stream() { return std::move(stream_); }
    [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }
    // SIGKILL and reap; a second call does nothing.
    void kill();

  private:
    ServerProcess(std::unique_ptr<tolvarin::testing::ChildProcess> child,
                  std::unique_ptr<ByteStream> stream)
        : child_(std::move(child)), stream_(std::move(stream)) {}
    std::unique_ptr<tolvarin::testing::ChildProcess> child_;
    std::unique_ptr<ByteStream> stream_;
};

// The server's end of a pipe pair, driven by the test thread with blocking reads and writes
// that give up after a time limit.
class RawPeer {
  public:
    explicit RawPeer(const asio::any_io_executor& ex);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    [[nodiscard]] std::unique_ptr<PipeStream> take_stream() { return std::move(stream_); }
    // One frame body from the client, or nothing on end of stream or after `limit`.
    [[nodiscard]] std::optional<Bytes> read_frame(
        std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Exactly n raw bytes from the client, or nothing after `limit`.
    [[nodiscard]] std::optional<Bytes> read_bytes(
        std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the client has closed its write direction within `limit`.
    [[nodiscard]] bool read_eof(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Writes raw bytes to the client; false when the client's end is gone.
    bool send(const Bytes& bytes);
    // Closes the peer's output (the client reads end of stream).
    void close_output();
    // Closes the peer's input (the client's writes fail).
    void close_input();

  private:
    // Reads until `want` bytes are held; false on end of stream or at the deadline.
    bool fill(std::size_t want, std::chrono::steady_clock::time_point deadline);
    Bytes take(std::size_t n);

    int to_client_ = -1;
    int from_client_ = -1;
    std::unique_ptr<PipeStream> stream_;
    Bytes held_;  // read from the client, not yet handed out
};

// A fresh directory under `base` (the system's temporary directory by default), removed with
// its contents.
class ScratchDir {
  public:
    ScratchDir();
    explicit ScratchDir(const std::filesystem::path& base);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

// Runs the coroutine on `pool` and returns its result; nothing when it has not finished
// within `limit` (the caller fails the test; the coroutine is left to the pool's end).
template <class T>
std::optional<T> run_for(asio::thread_pool& pool, asio::awaitable<T> aw,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(pool, std::move(aw), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
}

// Builds a frame from a type byte and payload bytes.
[[nodiscard]] Bytes frame_of(const Bytes& body);

}  // namespace corvash::sftp::testing
