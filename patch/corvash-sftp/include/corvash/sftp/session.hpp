// The client session: the negotiated extension record, session start (INIT and the server's
// limits), remote files, whole-directory reads and the path operations.
//
// Thread safety: every member may be called from any task at any time; operations on one
// session run in parallel and are told apart by their request ids.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvash/sftp/attributes.hpp"
#include "corvash/sftp/error.hpp"
#include "corvash/sftp/file.hpp"
#include "corvash/sftp/raw_session.hpp"
#include "corvash/sftp/stream.hpp"

namespace corvash::sftp {

// The packet size the client sizes requests by when the server states no smaller one.
inline constexpr std::uint32_t kDefaultMaxPacket = 262'144;
// WRITE requests one file handle keeps unacknowledged.
inline constexpr std::uint64_t kDefaultMaxInflightWrites = 8;

struct SessionOptions {
    RawSessionOptions raw;
    std::uint64_t max_inflight_writes = kDefaultMaxInflightWrites;
    std::uint32_t max_packet = kDefaultMaxPacket;
};

// One entry of a directory read: the name, its attributes (owner and group names filled from
// the long name) and the listed directory's path, shared by all entries.
struct ReadDirEntry {
    std::string name;
    FileAttributes attrs;
    std::shared_ptr<const std::string> path;
};

// An in-memory snapshot of a directory: it holds no server handle.
class ReadDir {
  public:
    ReadDir() : path_(std::make_shared<const std::string>()) {}
    ReadDir(std::shared_ptr<const std::string> path, std::deque<ReadDirEntry> entries)
        : path_(std::move(path)), entries_(std::move(entries)) {}
    // The next entry, never "." or ".."; nothing when all have been taken.
    [[nodiscard]] std::optional<ReadDirEntry> next_entry();
    [[nodiscard]] const std::string& path() const { return *path_; }

  private:
    std::shared_ptr<const std::string> path_;
    std::deque<ReadDirEntry> entries_;
};

class SftpSession {
  public:
    // Starts the client on the stream, exchanges INIT and VERSION, reads the extension
    // flags and, when the server announces "limits@openssh.com" "1", asks for its limits and
    // applies them (zero values stay absent). Fails when no VERSION arrives within the
    // request timeout, on any other reply, or when the limits request fails.
    static asio::awaitable<std::expected<std::shared_ptr<SftpSession>, client::Error>> start(
        std::unique_ptr<ByteStream> stream, SessionOptions options = {});

    SftpSession(std::shared_ptr<RawSftpSession> raw, ExtensionRecord record);
    // Queues the close marker (ignored when the session has already ended).
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // Opens a remote file (position 0) with the open flags of kOpen*.
    asio::awaitable<std::expected<SftpFile, client::Error>> open_file(std::string path,
                                                                      std::uint32_t flags,
                                                                      FileAttributes attrs = {});
    // Reads a whole directory: OPENDIR, READDIR until Eof, CLOSE. The entries of later
    // replies come first, each reply's entries in the server's order. A READDIR that fails
    // closes the handle before its error is returned, so failed listings leak no handle.
    asio::awaitable<std::expected<ReadDir, client::Error>> list_directory(std::string path);

    asio::awaitable<std::expected<void, client::Error>> mkdir(std::string path,
                                                              FileAttributes attrs = {});
    asio::awaitable<std::expected<void, client::Error>> rmdir(std::string path);
    asio::awaitable<std::expected<void, client::Error>> remove(std::string path);
    asio::awaitable<std::expected<void, client::Error>> rename(std::string from, std::string to);
    // "posix-rename@openssh.com": replaces an existing target atomically. Only for a server
    // that announced it (extensions().posix_rename); others answer OpUnsupported.
    asio::awaitable<std::expected<void, client::Error>> posix_rename(std::string from,
                                                                     std::string to);
    asio::awaitable<std::expected<FileAttributes, client::Error>> stat(std::string path);
    asio::awaitable<std::expected<FileAttributes, client::Error>> lstat(std::string path);
    asio::awaitable<std::expected<void, client::Error>> setstat(std::string path,
                                                                FileAttributes attrs);
    asio::awaitable<std::expected<std::string, client::Error>> realpath(std::string path);

    // Queues the close marker; nothing is sent or awaited. UnexpectedBehavior
    // "SendError: channel closed" once the writer has ended.
    [[nodiscard]] std::expected<void, client::Error> close();

    [[nodiscard]] const ExtensionRecord& extensions() const { return record_; }
    [[nodiscard]] const std::shared_ptr<RawSftpSession>& raw() const { return raw_; }

  private:
    std::shared_ptr<RawSftpSession> raw_;
    ExtensionRecord record_;
};

}  // namespace corvash::sftp
