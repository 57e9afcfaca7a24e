// GCC Conference Create Request and Response (T.124, aligned PER) around the client and
// server GCC blocks; carried as the user data of the MCS Connect-Initial and Connect-Response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"
#include "tessel/pdu/gcc/server_blocks.hpp"

namespace tessel::pdu::gcc {

// Bytes of the Conference Create Request between the connect PDU length and the user data
// length (choice, conference name "1", terminate method, user data set, H.221 key "Duca").
inline constexpr std::size_t CONFERENCE_REQUEST_CONNECT_PDU_SIZE = 12;

class ConferenceCreateRequest {
  public:
    // Fails with InvalidField "gcc_blocks" ("gcc_blocks.size() +
    // CONFERENCE_REQUEST_CONNECT_PDU_SIZE > u16::MAX") when the blocks exceed 65,523 bytes.
    [[nodiscard]] static std::expected<ConferenceCreateRequest, core::DecodeError> create(
        ClientGccBlocks blocks);

    [[nodiscard]] const ClientGccBlocks& gcc_blocks() const noexcept { return blocks_; }
    [[nodiscard]] std::string_view name() const noexcept { return "ConferenceCreateRequest"; }
    [[nodiscard]] std::size_t size() const noexcept;
    // A connect PDU beyond the two-byte PER length (32,767 bytes): InvalidField
    // "connectPDU length" ("too many elements").
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ConferenceCreateRequest, core::DecodeError> decode(
        core::ReadCursor& src);

  private:
    explicit ConferenceCreateRequest(ClientGccBlocks b) : blocks_(std::move(b)) {}
    ClientGccBlocks blocks_;
};

struct ConferenceCreateResponse {
    std::uint16_t user_id = 0;  // the GCC node ID (PER integer16 + 1001)
    ServerGccBlocks gcc_blocks;

    [[nodiscard]] std::string_view name() const noexcept { return "ConferenceCreateResponse"; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The connect PDU length is not trusted (servers are known to send wrong values); the user
    // data length bounds the blocks. A wrong object identifier, choice, result or H.221 key
    // is an InvalidField naming it (context "ConferenceCreateResponse").
    [[nodiscard]] static std::expected<ConferenceCreateResponse, core::DecodeError> decode(
        core::ReadCursor& src);
};

}  // namespace tessel::pdu::gcc
