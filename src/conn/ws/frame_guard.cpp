// The server byte stream's frame scanner.
#include "conn/ws/frame_guard.hpp"

#include <algorithm>
#include <array>

namespace tolvarin::conn::ws {
namespace {

// The blank line that ends the upgrade response's headers (a 101 response has no body).
constexpr std::array<std::byte, 4> kHeadersEnd{std::byte{'\r'}, std::byte{'\n'}, std::byte{'\r'},
                                               std::byte{'\n'}};
// The second header byte: the mask flag and the 7-bit length, whose values 126 and 127 say that
// a 16-bit or a 64-bit length follows.
constexpr std::byte kMaskBit{0x80};
constexpr std::byte kLength7{0x7f};
constexpr unsigned kLength16Follows = 126;
constexpr unsigned kLength64Follows = 127;
constexpr std::size_t kMaskKeyBytes = 4;
// The most significant bit of the 64-bit length, in its first (big-endian) byte.
constexpr std::byte kTopBit{0x80};
// Of the 64-bit length, the bytes made 0 so that what is left is below 65536: a length that
// the 16-bit form could have carried, which Beast refuses as not canonical (1002).
constexpr std::size_t kZeroedLengthBytes = 6;

}  // namespace

void FrameLengthScanner::scan(std::span<std::byte> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (state_) {
            case State::Spent:
                return;
            case State::Http: {
                const std::byte b = bytes[i++];
                if (b == kHeadersEnd[crlf_matched_]) {
                    if (++crlf_matched_ == kHeadersEnd.size()) state_ = State::Header;
                } else {
                    crlf_matched_ = b == kHeadersEnd[0] ? 1 : 0;
                }
                break;
            }
            case State::Header: {
                std::byte& b = bytes[i++];
                if (header_seen_ == kBaseHeader && length_bytes_ == 8 &&
                    (b & kTopBit) != std::byte{0}) {
                    b = std::byte{0};
                    zero_left_ = kZeroedLengthBytes - 1;
                    state_ = State::Rewrite;
                    break;
                }
                header_byte(b);
                break;
            }
            case State::Payload: {
                const std::size_t left = bytes.size() - i;
                const std::size_t skip =
                    payload_left_ < left ? static_cast<std::size_t>(payload_left_) : left;
                i += skip;
                payload_left_ -= skip;
                if (payload_left_ == 0) state_ = State::Header;
                break;
            }
            case State::Rewrite:
                // The rest of the refused length's high bytes, in whichever read they come:
                // Beast parses a header only once it holds all of it.
                bytes[i++] = std::byte{0};
                if (--zero_left_ == 0) state_ = State::Spent;
                break;
        }
    }
}

void FrameLengthScanner::header_byte(std::byte b) {
    const std::size_t at = header_seen_++;
    if (at == 1) {
        const auto length7 = std::to_integer<unsigned>(b & kLength7);
        length_bytes_ = length7 == kLength16Follows ? 2 : length7 == kLength64Follows ? 8 : 0;
        length_ = length_bytes_ == 0 ? length7 : 0;
        const bool masked = (b & kMaskBit) != std::byte{0};
        header_size_ = kBaseHeader + length_bytes_ + (masked ? kMaskKeyBytes : 0);
    } else if (at >= kBaseHeader && at < kBaseHeader + length_bytes_) {
        length_ = (length_ << 8) | std::to_integer<std::uint64_t>(b);
    }
    if (header_seen_ < header_size_) return;
    header_seen_ = 0;
    header_size_ = kBaseHeader;
    payload_left_ = length_;
    if (payload_left_ > 0) state_ = State::Payload;
}

}  // namespace tolvarin::conn::ws
