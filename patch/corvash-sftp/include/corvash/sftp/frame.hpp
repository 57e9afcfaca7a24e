// Cuts a byte stream into frame bodies: uint32 length, then that many bytes. Fed in chunks of
// any size, it keeps a partial length or body between chunks. Large bodies are read straight
// into their own buffer; small frames are gathered from a staging buffer, so many of them
// arrive with one read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "corvash/sftp/cursor.hpp"
#include "corvash/sftp/error.hpp"

namespace corvash::sftp {

class FrameAssembler {
  public:
    // Frames whose announced length exceeds max_body are refused before anything is
    // allocated.
    explicit FrameAssembler(std::size_t max_body);

    // Space for the next read: never empty. Valid until the next call of any member.
    [[nodiscard]] std::span<std::uint8_t> prepare();
    // Accounts n bytes written into the span prepare() returned.
    void commit(std::size_t n);
    // The next complete frame body, nothing when more bytes are needed, or the error
    // BadMessage "packet length limit exceeded" for a frame above the limit. After an error
    // the assembler is spent: the stream position is lost, every later call fails again.
    [[nodiscard]] std::expected<std::optional<Bytes>, Error> next();
    // Hands a body back once it has been decoded; the next frame reuses its storage.
    void recycle(Bytes&& body) { spare_ = std::move(body); }

  private:
    static constexpr std::size_t kStageSize = 64 * 1024;
    // A body still missing at least this much is read into its own buffer directly.
    static constexpr std::size_t kDirectMin = 16 * 1024;
    static constexpr std::size_t kLengthSize = 4;

    std::size_t max_body_;
    Bytes stage_;
    std::size_t stage_begin_ = 0, stage_end_ = 0;
    bool in_body_ = false;
    bool direct_ = false;
    bool spent_ = false;
    Bytes body_;
    Bytes spare_;
    std::size_t filled_ = 0;
};

}  // namespace corvash::sftp
