// file::FileHandle: an open file of either side, owned by one task. Local operations run on
// the blocking pool; remote ones go through the SFTP client (reads one request at a time,
// writes pipelined). Releasing a remote handle returns at once: the SftpFile closes itself
// on a task of its own that nobody waits for.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvash/sftp/file.hpp"
#include "file/core/file_error.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::file {

using corvash::sftp::SeekFrom;

class FileHandle {
  public:
    [[nodiscard]] static FileHandle local(platform::OwnedFd fd);
    [[nodiscard]] static FileHandle remote(corvash::sftp::SftpFile file);
    FileHandle(FileHandle&&) noexcept = default;
    FileHandle& operator=(FileHandle&&) noexcept = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() = default;

    [[nodiscard]] bool is_remote() const { return std::holds_alternative<Remote>(side_); }
    // A released remote handle (empty): never used again.
    [[nodiscard]] bool released() const;

    // Completes any seek still pending, starts this one and completes it: the new position.
    boost::asio::awaitable<std::expected<std::uint64_t, IoError>> seek(SeekFrom to);
    // The two phases. start_seek on a remote handle whose earlier seek has not completed
    // fails with "other file operation is pending, call poll_complete before start_seek".
    [[nodiscard]] std::expected<void, IoError> start_seek(SeekFrom to);
    // The position after the pending seek (the current position when none is pending).
    boost::asio::awaitable<std::expected<std::uint64_t, IoError>> complete_seek();

    // Bytes read into `into`, 0 at the end of the file.
    boost::asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> into);
    // A read of at most `budget` bytes; lowers it by what was read. A budget of 0 reads
    // nothing.
    boost::asio::awaitable<std::expected<std::size_t, IoError>> read_limited(
        std::span<std::uint8_t> into, std::uint64_t& budget);
    // Hands every byte to the file. Remote: pipelined, so a later write, flush or the close
    // is what learns of a failed status.
    boost::asio::awaitable<std::expected<void, IoError>> write_all(
        std::span<const std::uint8_t> bytes);
    // Local: fsync. Remote: every outstanding reply, then fsync@openssh.com when offered.
    boost::asio::awaitable<std::expected<void, IoError>> flush();
    // Closes and learns the outcome. Local: close(2), whose error (a failed deferred write on
    // some file systems) is returned. Remote: every outstanding WRITE status, then the CLOSE
    // status (no fsync). The handle is released either way.
    boost::asio::awaitable<std::expected<void, IoError>> close();
    // Releases the handle now (the destructor does the same).
    void release();

  private:
    struct Remote {
        std::optional<corvash::sftp::SftpFile> file;
        std::optional<SeekFrom> pending;
    };
    struct Local {
        platform::OwnedFd fd;
        std::optional<SeekFrom> pending;
    };
    explicit FileHandle(std::variant<Remote, Local> side) : side_(std::move(side)) {}
    std::variant<Remote, Local> side_;
};

}  // namespace tolvarin::file
