// MCS Connect-Initial and Connect-Response (T.125, BER) of the basic settings exchange,
// carrying the GCC Conference Create Request and Response. Sent as X224<ConnectInitial>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc/conference_create.hpp"

namespace tessel::pdu::mcs {

struct DomainParameters {
    std::uint32_t max_channel_ids = 0;
    std::uint32_t max_user_ids = 0;
    std::uint32_t max_token_ids = 0;
    std::uint32_t num_priorities = 0;
    std::uint32_t min_throughput = 0;
    std::uint32_t max_height = 0;
    std::uint32_t max_mcs_pdu_size = 0;
    std::uint32_t protocol_version = 0;

    // The client's usual target, minimum and maximum parameters.
    [[nodiscard]] static DomainParameters target() noexcept {
        return {34, 2, 0, 1, 0, 1, 65535, 2};
    }
    [[nodiscard]] static DomainParameters min() noexcept { return {1, 1, 1, 1, 0, 1, 1056, 2}; }
    [[nodiscard]] static DomainParameters max() noexcept {
        return {65535, 64535, 65535, 1, 0, 1, 65535, 2};
    }

    [[nodiscard]] std::string_view name() const noexcept { return "DomainParameters"; }
    // A BER SEQUENCE of the eight INTEGERs in field order.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<DomainParameters, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const DomainParameters&) const = default;
};

struct ConnectInitial {
    std::vector<std::uint8_t> calling_domain_selector{0x01};
    std::vector<std::uint8_t> called_domain_selector{0x01};
    bool upward_flag = true;
    DomainParameters target_parameters = DomainParameters::target();
    DomainParameters min_parameters = DomainParameters::min();
    DomainParameters max_parameters = DomainParameters::max();
    gcc::ConferenceCreateRequest conference_create_request;

    // The Connect-Initial with the usual selectors and parameters around the blocks; fails
    // as ConferenceCreateRequest::create does.
    [[nodiscard]] static std::expected<ConnectInitial, core::DecodeError> with_gcc_blocks(
        gcc::ClientGccBlocks blocks);

    [[nodiscard]] std::string_view name() const noexcept { return "ConnectInitial"; }
    [[nodiscard]] std::size_t size() const noexcept;
    // Content, user data or selectors beyond 16-bit BER lengths: InvalidField naming them.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ConnectInitial, core::DecodeError> decode(
        core::ReadCursor& src);
};

struct ConnectResponse {
    std::uint8_t result = 0;  // rt-successful; the decoder refuses others
    std::uint32_t called_connect_id = 0;
    DomainParameters domain_parameters = DomainParameters::target();
    gcc::ConferenceCreateResponse conference_create_response;

    [[nodiscard]] std::string_view name() const noexcept { return "ConnectResponse"; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // A result other than rt-successful: InvalidField "result" (context "ConnectResponse").
    [[nodiscard]] static std::expected<ConnectResponse, core::DecodeError> decode(
        core::ReadCursor& src);
};

}  // namespace tessel::pdu::mcs
