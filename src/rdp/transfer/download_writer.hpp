// The local file a download stream writes into: created new beneath the clipboard folder (every
// folder entered by descriptor without following links, the file itself with O_EXCL), written
// through a buffer of one chunk (or by position, range by range), flushed and synced on
// completion.
// Threads: one writer is used by one holder at a time (the manager keeps it behind a mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/owned_fd.hpp"
#include "rdp/transfer/error.hpp"

namespace tolvarin::rdp::transfer {

class DownloadWriter {
  public:
    // Creates `target`, which must lie below `base_dir` (InvalidPath otherwise), making its
    // missing parent folders. An existing entry at `target` is Io ("File exists"): a name the
    // manager handed out is never a file already there.
    [[nodiscard]] static std::expected<DownloadWriter, TransferError> create_beneath(
        const std::filesystem::path& base_dir, const std::filesystem::path& target,
        std::size_t buffer_capacity);

    // Appends through the buffer (written out whenever it fills).
    [[nodiscard]] std::expected<void, TransferError> write(std::span<const std::uint8_t> data);
    // Writes `data` at `offset` directly (the buffer is flushed first), for ranges that arrive
    // in any order; bytes_written() counts it like an append.
    [[nodiscard]] std::expected<void, TransferError> write_at(std::uint64_t offset,
                                                              std::span<const std::uint8_t> data);
    [[nodiscard]] std::expected<void, TransferError> flush();
    // fdatasync of what was flushed.
    [[nodiscard]] std::expected<void, TransferError> sync();
    [[nodiscard]] std::uint64_t bytes_written() const noexcept { return written_; }

  private:
    DownloadWriter(platform::OwnedFd fd, std::size_t capacity)
        : fd_(std::move(fd)), capacity_(capacity == 0 ? 1 : capacity) {
        buffer_.reserve(capacity_);
    }
    platform::OwnedFd fd_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

}  // namespace tolvarin::rdp::transfer
