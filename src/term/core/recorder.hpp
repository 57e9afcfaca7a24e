// A terminal recording file (asciicast version 2): opened by the session's start command, which
// writes the header through it; then owned by the output pump, which writes one event line per
// batch and flushes at the end of its run. Writes go through an 8 KiB buffer; nothing reaches the
// file per line unless the buffer fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/owned_fd.hpp"

namespace tolvarin::term {

// The size of the recorder's buffered writer.
inline constexpr std::size_t kRecordBufferSize = 8'192;

// A failed step of a recording: its display text is "<step>: <cause>" ("create file: Permission
// denied (os error 13)"), or only the cause when there is no step word (writes and flushes).
struct RecordError {
    std::string_view step;
    std::error_code cause;

    [[nodiscard]] std::string to_string() const;
};

// The steps of Recorder::open, as its errors name them.
inline constexpr std::string_view kStepCreateParentDir = "create parent dir";
inline constexpr std::string_view kStepCreateFile = "create file";
inline constexpr std::string_view kStepHeader = "header";

// Owns the file descriptor. Move-only; one coroutine uses it at a time. The file work runs on
// the runtime's blocking pool; each awaitable resumes on the awaiting coroutine's executor.
// Destroying a recorder closes the file without flushing: what is still buffered is lost, which
// is what a failed recording wants. The normal end calls flush() first.
class Recorder {
  public:
    // Creates the missing directories of the path's directory part (none for a bare file name),
    // creates or truncates the file and writes the header line for a terminal of `width`
    // columns and `height` rows (each written as at most 65,535), stamped with the system
    // clock. Errors: kStepCreateParentDir, kStepCreateFile, kStepHeader with the cause.
    [[nodiscard]] static boost::asio::awaitable<std::expected<Recorder, RecordError>> open(
        std::filesystem::path path, std::uint64_t width, std::uint64_t height);

    Recorder(Recorder&& other) noexcept = default;
    Recorder& operator=(Recorder&& other) noexcept = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() = default;

    // Writes all of `bytes`: into the buffer when they fit, otherwise the buffer is written out
    // and bytes of at least a buffer's size go to the file directly. `bytes` must stay valid
    // until it completes. After a failure the recorder should be dropped.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RecordError>> write_all(
        std::span<const std::byte> bytes);
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RecordError>> write_all(
        std::string_view text);
    // Writes the buffer out to the file.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, RecordError>> flush();

  private:
    explicit Recorder(platform::OwnedFd file);
    // Blocking: writes the buffer, then `extra`, completely.
    [[nodiscard]] std::error_code write_out(std::span<const std::byte> extra);

    platform::OwnedFd file_;
    std::vector<std::byte> buffer_;
};

}  // namespace tolvarin::term
