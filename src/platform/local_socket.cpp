// Unix stream sockets in a private directory, with the peer's user checked.
#include "platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/known_folders.hpp"

namespace tolvarin::platform {
namespace {

std::expected<sockaddr_un, SysError> socket_address(const std::filesystem::path& path,
                                                    const std::string& operation) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) {
        return std::unexpected(refused(operation, fmt::format("socket path too long: {}", p)));
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

}  // namespace

std::expected<void, SysError> check_private_dir(const std::filesystem::path& dir) {
    const std::string operation = "check " + dir.string();
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_error(operation, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(operation, "not a directory"));
    if (st.st_uid != ::getuid()) {
        return std::unexpected(refused(operation, fmt::format("owned by uid {}", st.st_uid)));
    }
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(
            refused(operation, fmt::format("mode {:04o} lets others in", st.st_mode & 07777)));
    }
    return {};
}

std::expected<void, SysError> ensure_private_dir(const std::filesystem::path& dir) {
    // mkdir with the final mode, never chmod afterwards: there is no moment in which the
    // directory is open to others, and an existing one is judged as it is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_error("create " + dir.string(), errno));
    }
    return check_private_dir(dir);
}

std::expected<uid_t, SysError> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(system_error("peer credentials", errno));
    }
    return cred.uid;
}

std::expected<void, SysError> check_peer_is_this_user(int fd) {
    auto uid = peer_uid(fd);
    if (!uid) return std::unexpected(std::move(uid.error()));
    if (*uid != ::getuid()) {
        return std::unexpected(
            refused("accept", fmt::format("peer uid {} is not this user", *uid)));
    }
    return {};
}

LocalListener::LocalListener(OwnedFd socket, std::filesystem::path path)
    : socket_(std::move(socket)), path_(std::move(path)) {}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : socket_(std::move(other.socket_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        socket_ = std::move(other.socket_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

LocalListener::~LocalListener() {
    socket_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<LocalListener, SysError> LocalListener::listen(const std::filesystem::path& dir,
                                                             std::string_view name, int backlog) {
    const std::filesystem::path path = dir / name;
    const std::string operation = "listen " + path.string();
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::unexpected(refused(operation, "a socket name is one path component"));
    }
    if (auto ok = check_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
    return listen_at(path, backlog);
}

std::expected<LocalListener, SysError> LocalListener::listen_at(const std::filesystem::path& path,
                                                                int backlog) {
    ::unlink(path.c_str());  // a socket left by a process that died
    return listen_first(path, backlog);
}

std::expected<LocalListener, SysError> LocalListener::listen_first(
    const std::filesystem::path& path, int backlog) {
    const std::string operation = "listen " + path.string();
    auto addr = socket_address(path, operation);
    if (!addr) return std::unexpected(std::move(addr.error()));
    OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(system_error("socket", errno));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        return std::unexpected(system_error("bind " + path.string(), errno));
    }
    LocalListener listener(std::move(socket), path);
    ::chmod(path.c_str(), 0600);
    if (::listen(listener.fd(), backlog) != 0) {
        return std::unexpected(system_error("listen", errno));
    }
    return listener;
}

std::expected<OwnedFd, SysError> LocalListener::accept(Deadline deadline) {
    for (;;) {
        if (auto ready = wait_readable(socket_.get(), deadline); !ready) {
            ready.error().operation = "accept";
            return std::unexpected(std::move(ready.error()));
        }
        OwnedFd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            // The peer may have gone between poll and accept.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return std::unexpected(system_error("accept", errno));
        }
        auto uid = peer_uid(conn.get());
        if (!uid) return std::unexpected(std::move(uid.error()));
        if (*uid != ::getuid()) {
            return std::unexpected(
                refused("accept", fmt::format("peer uid {} is not this user", *uid)));
        }
        return conn;
    }
}

std::expected<std::filesystem::path, std::string> local_pipe_path(
    std::string_view windows_pipe_name) {
    constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
    if (!windows_pipe_name.starts_with(kPipePrefix)) {
        return std::unexpected(fmt::format("not a pipe name: {}", windows_pipe_name));
    }
    const std::string_view name = windows_pipe_name.substr(kPipePrefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::unexpected(fmt::format("pipe name is not one path component: {}", name));
    }
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    return *dir / name;
}

std::expected<std::pair<OwnedFd, OwnedFd>, SysError> socket_pair(bool nonblocking) {
    int sv[2] = {-1, -1};
    const int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    if (::socketpair(AF_UNIX, flags, 0, sv) != 0) {
        return std::unexpected(system_error("socketpair", errno));
    }
    return std::pair{OwnedFd(sv[0]), OwnedFd(sv[1])};
}

std::expected<OwnedFd, SysError> connect_local(const std::filesystem::path& path) {
    const std::string operation = "connect " + path.string();
    auto addr = socket_address(path, operation);
    if (!addr) return std::unexpected(std::move(addr.error()));
    OwnedFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(system_error("socket", errno));
    for (;;) {
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) ==
            0) {
            return socket;
        }
        // An interrupted connect goes on in the background; on a Unix socket it completes at
        // once, so asking again gives EISCONN (done) or the real error.
        if (errno == EINTR) continue;
        if (errno == EISCONN) return socket;
        return std::unexpected(system_error(operation, errno));
    }
}

}  // namespace tolvarin::platform
