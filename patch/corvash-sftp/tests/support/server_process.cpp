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

namespace {

// Reads exactly n bytes before the deadline; false on end of stream or time-out.
bool read_exact(int fd, std::uint8_t* out, std::size_t n,
                std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<Bytes> RawPeer::read_frame(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t len[4];
    if (!read_exact(from_client_, len, 4, deadline)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                      (std::uint32_t{len[2]} << 8) | len[3];
    Bytes body(n);
    if (!read_exact(from_client_, body.data(), n, deadline)) return std::nullopt;
    return body;
}

std::optional<Bytes> RawPeer::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
    Bytes out(n);
    if (!read_exact(from_client_, out.data(), n, std::chrono::steady_clock::now() + limit)) {
        return std::nullopt;
    }
    return out;
}

bool RawPeer::read_eof(std::chrono::milliseconds limit) {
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
