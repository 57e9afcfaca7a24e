// TransferError: the error of every clipboard file-transfer operation. A command answers one as
// internal-error with the display text as its message.
#pragma once

#include <string>
#include <variant>

namespace tolvarin::rdp::transfer {

class TransferError {
  public:
    enum class Kind {
        Io,                     // an operating-system error; the text is its message
        InvalidPath,            // a listed name cannot be made a safe relative path
        FileNotFound,           // a session has no file with that index
        QuotaExceeded,          // the files of one session exceed max_session_bytes
        SessionNotFound,        // no session with that id (or its folder is gone)
        InvalidState,           // the operation does not fit the session's state
        InsufficientDiskSpace,  // the volume cannot hold the session and 100 MiB more
        Internal,               // anything else; the text says what
    };

    [[nodiscard]] static TransferError io(std::string text) { return {Kind::Io, std::move(text)}; }
    [[nodiscard]] static TransferError invalid_path() { return {Kind::InvalidPath, {}}; }
    [[nodiscard]] static TransferError file_not_found() { return {Kind::FileNotFound, {}}; }
    [[nodiscard]] static TransferError quota_exceeded() { return {Kind::QuotaExceeded, {}}; }
    [[nodiscard]] static TransferError session_not_found() { return {Kind::SessionNotFound, {}}; }
    [[nodiscard]] static TransferError invalid_state() { return {Kind::InvalidState, {}}; }
    [[nodiscard]] static TransferError insufficient_disk_space() {
        return {Kind::InsufficientDiskSpace, {}};
    }
    [[nodiscard]] static TransferError internal(std::string text) {
        return {Kind::Internal, std::move(text)};
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // "IO error: …", "Invalid path", "File not found", "Session quota exceeded", "Session not
    // found", "Invalid state", "Insufficient disk space", "Internal error: …".
    [[nodiscard]] std::string to_string() const;
    bool operator==(const TransferError&) const = default;

  private:
    TransferError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace tolvarin::rdp::transfer
