// Child SFTP servers on pipes, the raw peer, scratch directories.
#include "support/server_process.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace corvash::sftp::testing {

namespace {

constexpr int kPipeSize = 1 << 20;

struct PipeFds {
    int read = -1;
    int write = -1;
};

std::expected<PipeFds, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
    // A pipe holds 64 KiB by default, a quarter of one full request: each frame would cost
    // several wake-ups on both sides. 1 MiB (the unprivileged maximum) holds a few frames,
    // closer to what a socket pair buffers. Best effort: the default still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    return PipeFds{fds[0], fds[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ServerProgram openssh_sftp_server() {
    return {
        "openssh", "/usr/lib/openssh/sftp-server", {"-e", "-l", "ERROR"}, "openssh-sftp-server"};
}

ServerProgram gesftpserver() {
    for (const char* p : {"/usr/libexec/gesftpserver", "/usr/lib/sftp-server"}) {
        if (::access(p, X_OK) == 0) return {"gesftpserver", p, {}, "gesftpserver", 128};
    }
    return {"gesftpserver", "/usr/libexec/gesftpserver", {}, "gesftpserver", 128};
}

std::expected<ServerProcess, std::string> ServerProcess::start(const asio::any_io_executor& ex,
                                                               const ServerProgram& program,
                                                               Transport transport) {
    if (::access(program.path.c_str(), X_OK) != 0) {
        return std::unexpected(program.path + " not found: install the Debian package " +
                               program.package);
    }
    // child_in/child_out: the child's ends; ours_in/ours_out: the client's.
    int child_in = -1, child_out = -1, ours_in = -1, ours_out = -1;
    if (transport != Transport::Pipes) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
        }
        child_in = child_out = sv[1];
        ours_in = ours_out = sv[0];
    } else {
        auto to_child = make_pipe();
        if (!to_child) return std::unexpected(to_child.error());
        auto from_child = make_pipe();
        if (!from_child) {
            ::close(to_child->read);
            ::close(to_child->write);
            return std::unexpected(from_child.error());
        }
        child_in = to_child->read;
        ours_out = to_child->write;
        child_out = from_child->write;
        ours_in = from_child->read;
    }
    std::vector<std::string> argv_s{program.path};
    argv_s.insert(argv_s.end(), program.args.begin(), program.args.end());
    auto child = std::make_unique<tolvarin::testing::ChildProcess>(
        tolvarin::testing::ChildOptions{.argv = argv_s,
                                        .stdin_fd = child_in,
                                        .stdout_fd = child_out,
                                        .stop_grace = std::chrono::milliseconds(0)});
    ::close(child_in);
    if (child_out != child_in) ::close(child_out);
    if (!child->started()) {
        ::close(ours_in);
        if (ours_out != ours_in) ::close(ours_out);
        return std::unexpected(child->error());
    }
    std::unique_ptr<ByteStream> stream;
    if (transport != Transport::Pipes) {
        using Socket = asio::local::stream_protocol::socket;
        stream = std::make_unique<SocketStream<Socket>>(
            Socket(ex, asio::local::stream_protocol(), ours_in));
    } else {
        stream = std::make_unique<PipeStream>(asio::readable_pipe(ex, ours_in),
                                              asio::writable_pipe(ex, ours_out));
    }
    return ServerProcess(std::move(child), std::move(stream));
}

ServerProcess::~ServerProcess() {
    kill();
}

void ServerProcess::kill() {
    if (child_) child_->stop(std::chrono::milliseconds(0));
}

RawPeer::RawPeer(const asio::any_io_executor& ex) {
    auto c2p = make_pipe();
    auto p2c = make_pipe();
    if (!c2p || !p2c) std::abort();  // out of descriptors: nothing a test can do
    from_client_ = c2p->read;
    to_client_ = p2c->write;
    stream_ = std::make_unique<PipeStream>(asio::readable_pipe(ex, p2c->read),
                                           asio::writable_pipe(ex, c2p->write));
}

RawPeer::~RawPeer() {
    close_fd(to_client_);
    close_fd(from_client_);
}

namespace {}  // namespace

bool RawPeer::fill(std::size_t want, std::chrono::steady_clock::time_point deadline) {
    std::uint8_t chunk[65536];
    while (held_.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_client_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t got = ::read(from_client_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        held_.insert(held_.end(), chunk, chunk + got);
    }
    return true;
}

Bytes RawPeer::take(std::size_t n) {
    Bytes out(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<Bytes> RawPeer::read_frame(std::chrono::milliseconds limit) {
    // What a read that ran out of time had already taken stays held for the next one, so a
    // short limit never loses part of a frame.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!fill(4, deadline)) return std::nullopt;
    const std::uint32_t n = (std::uint32_t{held_[0]} << 24) | (std::uint32_t{held_[1]} << 16) |
                            (std::uint32_t{held_[2]} << 8) | held_[3];
    if (!fill(std::size_t{4} + n, deadline)) return std::nullopt;
    (void)take(4);
    return take(n);
}

std::optional<Bytes> RawPeer::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
    if (!fill(n, std::chrono::steady_clock::now() + limit)) return std::nullopt;
    return take(n);
}

bool RawPeer::read_eof(std::chrono::milliseconds limit) {
    if (!held_.empty()) return false;
    pollfd p{from_client_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    std::uint8_t b;
    return ::read(from_client_, &b, 1) == 0;
}

bool RawPeer::send(const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(to_client_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void RawPeer::close_output() {
    close_fd(to_client_);
}
void RawPeer::close_input() {
    close_fd(from_client_);
}

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& base) {
    std::random_device rd;
    for (;;) {
        path_ = base / ("corvash-sftp-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(path_, ec)) break;
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Bytes frame_of(const Bytes& body) {
    Bytes f;
    put_u32(f, static_cast<std::uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace corvash::sftp::testing
