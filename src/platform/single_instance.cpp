#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tolvarin::platform {
namespace {

constexpr std::byte kMagic[4] = {std::byte{'T'}, std::byte{'V'}, std::byte{'S'}, std::byte{'I'}};
constexpr std::byte kAck{1};
// A sender gets this long to deliver its message, so a stuck peer cannot hold the listener.
constexpr int kPeerTimeoutMs = 2000;
// A later launch that finds the lock held but no listener yet (the first instance is still
// starting) retries this long before it starts on its own.
constexpr auto kConnectRetry = std::chrono::milliseconds(3000);

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(std::span<const std::byte> b) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(b[static_cast<std::size_t>(i)]);
    return v;
}

// Reads exactly `n` bytes before the deadline; false on timeout, end of stream or error.
bool read_exact(int fd, std::byte* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::read(fd, out + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        sent += static_cast<std::size_t>(k);
    }
    return true;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(fmt::format("socket path too long: {}", p));
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

bool private_dir_ok(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Hands `mine` to the primary; true when it acknowledged.
bool send_hand_over(const std::filesystem::path& socket_path, const HandOver& mine) {
    auto addr = socket_address(socket_path);
    if (!addr) return false;
    auto deadline = std::chrono::steady_clock::now() + kConnectRetry;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
            auto bytes = encode_hand_over(mine);
            std::byte ack{0};
            bool ok = write_all(fd, bytes) &&
                      read_exact(fd, &ack, 1, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(kPeerTimeoutMs)) &&
                      ack == kAck;
            ::close(fd);
            return ok;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

struct SingleInstance::Thread {
    std::thread thread;
};

std::vector<std::byte> encode_hand_over(const HandOver& h) {
    std::vector<std::byte> out(std::begin(kMagic), std::end(kMagic));
    put_u32(out, static_cast<std::uint32_t>(h.args.size() + 1));
    auto field = [&out](std::string_view s) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        for (char c : s) out.push_back(static_cast<std::byte>(c));
    };
    field(h.cwd);
    for (const auto& a : h.args) field(a);
    return out;
}

std::expected<HandOver, std::string> decode_hand_over(std::span<const std::byte> bytes) {
    if (bytes.size() > kHandOverMaxBytes) return std::unexpected(std::string("message too large"));
    if (bytes.size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        return std::unexpected(std::string("not a hand-over message"));
    }
    std::uint32_t count = get_u32(bytes.subspan(4, 4));
    if (count == 0 || count > kHandOverMaxFields) {
        return std::unexpected(fmt::format("field count {} out of range", count));
    }
    std::size_t pos = 8;
    std::vector<std::string> fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - pos < 4) return std::unexpected(fmt::format("field {} has no length", i));
        std::uint32_t len = get_u32(bytes.subspan(pos, 4));
        pos += 4;
        if (len > bytes.size() - pos) {
            return std::unexpected(fmt::format("field {} of {} bytes exceeds the message", i, len));
        }
        fields.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos), len);
        pos += len;
    }
    if (pos != bytes.size()) return std::unexpected(std::string("trailing bytes after the fields"));
    HandOver h;
    h.cwd = std::move(fields.front());
    h.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return h;
}

std::expected<std::filesystem::path, std::string> private_runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/' && private_dir_ok(xdg)) return std::filesystem::path(xdg);
    std::filesystem::path dir = fmt::format("/tmp/tolvarin-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text("create " + dir.string()));
    }
    if (!private_dir_ok(dir)) {
        return std::unexpected(fmt::format("{} is not a private directory of this user", dir.string()));
    }
    return dir;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, std::string_view app_id, const HandOver& mine, Role& role) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    auto lock_path = dir / fmt::format("{}-sim.lock", app_id);
    self->socket_path_ = dir / fmt::format("{}-sic.sock", app_id);

    self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) return std::unexpected(errno_text("open " + lock_path.string()));
    if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(errno_text("lock " + lock_path.string()));
        role = send_hand_over(self->socket_path_, mine) ? Role::HandedOver : Role::Independent;
        return self;
    }

    auto addr = socket_address(self->socket_path_);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(self->socket_path_.c_str());  // a socket left by a crashed holder of the lock
    self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (self->listen_fd_ < 0) return std::unexpected(errno_text("socket"));
    if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        return std::unexpected(errno_text("bind " + self->socket_path_.string()));
    }
    ::chmod(self->socket_path_.c_str(), 0600);
    if (::listen(self->listen_fd_, 16) != 0) return std::unexpected(errno_text("listen"));
    if (::pipe2(self->wake_fd_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
    role = Role::Primary;
    return self;
}

SingleInstance::~SingleInstance() {
    if (thread_) {
        if (wake_fd_[1] >= 0) {
            char c = 0;
            [[maybe_unused]] auto n = ::write(wake_fd_[1], &c, 1);
        }
        if (thread_->thread.joinable()) thread_->thread.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_fd_) {
        if (fd >= 0) ::close(fd);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

void SingleInstance::listen(Handler handler) {
    if (listen_fd_ < 0 || thread_) return;
    handler_ = std::move(handler);
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this user's own processes may hand over.
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
        std::byte header[8];
        std::optional<HandOver> received;
        if (read_exact(fd, header, sizeof(header), deadline)) {
            std::vector<std::byte> message(std::begin(header), std::end(header));
            // Read field by field, so that the size limit holds before anything is allocated.
            bool ok = true;
            std::uint32_t count = get_u32(std::span<const std::byte>(header + 4, 4));
            if (count == 0 || count > kHandOverMaxFields) ok = false;
            for (std::uint32_t i = 0; ok && i < count; ++i) {
                std::byte len_bytes[4];
                ok = read_exact(fd, len_bytes, 4, deadline);
                if (!ok) break;
                std::uint32_t n = get_u32(len_bytes);
                if (n > kHandOverMaxBytes - message.size() - 4) {
                    ok = false;
                    break;
                }
                message.insert(message.end(), std::begin(len_bytes), std::end(len_bytes));
                std::size_t at = message.size();
                message.resize(at + n);
                ok = read_exact(fd, message.data() + at, n, deadline);
            }
            if (ok) {
                auto decoded = decode_hand_over(message);
                if (decoded) received = std::move(*decoded);
            }
        }
        if (received) write_all(fd, std::span<const std::byte>(&kAck, 1));
        ::close(fd);
        if (received && handler_) handler_(std::move(*received));
    }
}

}  // namespace tolvarin::platform
