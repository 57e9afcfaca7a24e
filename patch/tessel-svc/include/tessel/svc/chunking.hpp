// Cutting outgoing channel messages into chunks framed for sending, and joining received
// chunks into messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/svc/channel_pdu_header.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::svc {

// Encodes each message into exactly its size, cuts it into chunks of at most `chunk_size`
// payload bytes, each led by a ChannelPduHeader (first/last flags plus the message's flags),
// and wraps every chunk in an MCS Send Data Request (initiator `user_channel_id`, channel
// `channel_id`) inside an X.224 Data TPDU and a TPKT header. Returns the frames concatenated
// (empty for no messages) or the first encode error; the messages are consumed either way.
// An empty message still goes out as one chunk with no payload.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::EncodeError> chunk_and_encode(
    SvcMessages messages, std::uint16_t channel_id, std::uint16_t user_channel_id,
    std::size_t chunk_size = CHANNEL_CHUNK_LENGTH);

// Joins the chunks of one channel into messages. The announced length of a message is checked
// against the cap before anything is stored, and the buffer grows only as chunks arrive.
class SvcReassembler {
  public:
    explicit SvcReassembler(std::size_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE)
        : max_(max_message_size) {}

    // Feeds one chunk (its ChannelPduHeader and payload: the user data of a Send Data
    // Indication). Returns the whole message once its last chunk has arrived (a view of the
    // chunk itself for a single-chunk message, else of the joined bytes; valid until the next
    // feed), nothing while chunks are pending, or an error:
    //  - invalid field "length" when the announced length exceeds the cap;
    //  - invalid field "flags" for a compressed chunk, or a continuation without a first chunk;
    //  - invalid field "length" when the chunks exceed, or end short of, the announced length.
    // After an error the pending message is dropped and the next first chunk starts afresh.
    [[nodiscard]] std::expected<std::optional<core::Bytes>, core::DecodeError> feed(
        core::Bytes chunk);

    [[nodiscard]] bool has_pending() const noexcept { return pending_; }

  private:
    std::size_t max_;
    bool pending_ = false;
    std::size_t expected_ = 0;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint8_t> done_;
};

}  // namespace tessel::svc
