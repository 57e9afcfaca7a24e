// Local sockets: the stand-in for named pipes. A listener is a Unix stream socket inside a
// private directory (mode 0700, owned by this user), and every accepted peer must run as
// this user, checked with SO_PEERCRED. Reads with a time and a size limit are in fd_io.hpp.
//
// Lifetime contract: a LocalListener owns its socket and its path; destroying it closes the
// socket and removes the path, so a later listener may bind it again. take_socket() hands the
// socket to an asynchronous reactor while the listener keeps the path (and still removes it).
// Connections already accepted stay open (each is its own OwnedFd). Closing a connection gives the
// peer end of stream.
//
// Threads: distinct objects are independent; one listener may accept on one thread while
// another reads fd() for poll(2).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd_io.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform {

// Checks that `dir` is a directory (not a link to one) owned by this user, with no access for
// group or others. Errors: System (lstat's errno, ENOENT when missing), Refused naming the
// failed check.
[[nodiscard]] std::expected<void, SysError> check_private_dir(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 when missing (its parent must exist), then checks it as above.
// An existing directory is never loosened or tightened: a wrong one is refused, not fixed.
[[nodiscard]] std::expected<void, SysError> ensure_private_dir(const std::filesystem::path& dir);

// The user id of the process at the other end of a connected Unix socket.
[[nodiscard]] std::expected<uid_t, SysError> peer_uid(int fd);

// Refused ("peer uid N is not this user") unless the process at the other end of a connected
// Unix socket runs as this user; System when its credentials cannot be read.
[[nodiscard]] std::expected<void, SysError> check_peer_is_this_user(int fd);

class LocalListener {
  public:
    // Listens on `dir`/`name`. The directory must pass check_private_dir. A socket left at
    // that path (by a process that died) is removed first; the new one gets mode 0600.
    // Errors: the directory check, Refused for a name with a slash or a path beyond the
    // socket address limit, System for socket/bind/listen.
    [[nodiscard]] static std::expected<LocalListener, SysError> listen(
        const std::filesystem::path& dir, std::string_view name, int backlog = 16);

    // Listens at `path` without judging its directory: for a caller whose directory already
    // passed the check (it came from runtime_dir() or ensure_private_dir()). Otherwise as
    // listen().
    [[nodiscard]] static std::expected<LocalListener, SysError> listen_at(
        const std::filesystem::path& path, int backlog = 16);

    // The first instance of a named endpoint: listens at `path` without removing what is
    // there, so a name that another live process (or a file) holds fails with System
    // EADDRINUSE instead of being taken over. Otherwise as listen_at().
    [[nodiscard]] static std::expected<LocalListener, SysError> listen_first(
        const std::filesystem::path& path, int backlog = 16);

    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Accepts one connection, waiting until the deadline. A peer running as another user is
    // closed at once and answered as Refused ("peer uid N is not this user"); the listener
    // stays usable. Errors: TimedOut, System.
    [[nodiscard]] std::expected<OwnedFd, SysError> accept(Deadline deadline = {});

    // Gives the listening descriptor to the caller (an asynchronous acceptor, which must check
    // peer_uid itself); accept() and fd() are unusable afterwards, the path stays owned here.
    [[nodiscard]] OwnedFd take_socket() noexcept { return std::move(socket_); }

    // The listening descriptor, for poll(2); it stays owned here.
    [[nodiscard]] int fd() const noexcept { return socket_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    LocalListener(OwnedFd socket, std::filesystem::path path);
    OwnedFd socket_;
    std::filesystem::path path_;
};

// Where a Windows pipe name of the form \\.\pipe\<name> lives here: <name> in the private
// runtime directory (runtime_dir()). Errors: a name without that prefix or with a slash, or
// no usable runtime directory (the text says which).
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_pipe_path(
    std::string_view windows_pipe_name);

// A connected pair of Unix stream sockets, close-on-exec, non-blocking when asked. Either end
// may be handed to another owner (a library, a child) with release().
[[nodiscard]] std::expected<std::pair<OwnedFd, OwnedFd>, SysError> socket_pair(bool nonblocking);

// Connects to the Unix stream socket at `path` (any path: an agent's socket is not in our
// private directory). No peer check: the caller decides whom it trusts. Errors: Refused for
// a path beyond the socket address limit, System ("connect <path>": its errno).
[[nodiscard]] std::expected<OwnedFd, SysError> connect_local(const std::filesystem::path& path);

}  // namespace tolvarin::platform
