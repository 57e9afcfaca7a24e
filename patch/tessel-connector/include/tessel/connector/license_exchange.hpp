// The client side of the licensing exchange, run on the I/O channel after the Client Info.
//
//   server                                   client
//   License Request            ------------>
//                              <------------  New License Request (no licence stored)
//                                             or License Information (a stored licence)
//   Platform Challenge         ------------>
//                              <------------  Platform Challenge Response
//   New / Upgrade License      ------------>  (verified, stored in the licence cache)
//
// A "valid client" status message in any waiting state ends the exchange at once. One step
// consumes one server frame and writes at most one frame.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/connector/frame_hint.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/license/license_crypto.hpp"

namespace tessel::connector {

enum class LicenseExchangeStateKind {
    Consumed,
    NewLicenseRequest,
    PlatformChallenge,
    UpgradeLicense,
    LicenseExchanged,
};

class LicenseExchangeSequence {
  public:
    // Replies go out with the initiator and channel of the server's Send Data Indication
    // that they answer.
    LicenseExchangeSequence(std::uint16_t io_channel_id, std::string username,
                            std::optional<std::string> domain,
                            std::array<std::uint32_t, 4> hardware_id,
                            std::shared_ptr<LicenseCache> license_cache);

    [[nodiscard]] std::expected<WrittenSize, ConnectionError> step(core::Bytes input,
                                                                   core::WriteBuf& output);
    [[nodiscard]] const PduSizeHint* next_frame_hint() const noexcept;
    [[nodiscard]] LicenseExchangeStateKind state() const noexcept { return state_; }
    [[nodiscard]] std::string_view state_name() const noexcept;

  private:
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> on_license_request(
        const IndicationData& ind, const pdu::license::ServerLicenseRequest& req,
        core::WriteBuf& output);
    // Sends the answer to the licence request and keeps the keys of the exchange.
    template <class Pdu>
    [[nodiscard]] std::expected<WrittenSize, ConnectionError> send_first_reply(
        const Pdu& pdu, pdu::license::LicenseEncryptionData keys, const IndicationData& ind,
        core::WriteBuf& output);

    LicenseExchangeStateKind state_ = LicenseExchangeStateKind::NewLicenseRequest;
    std::uint16_t io_channel_id_;
    std::string username_;
    std::optional<std::string> domain_;
    std::array<std::uint32_t, 4> hardware_id_;
    std::shared_ptr<LicenseCache> license_cache_;
    // The keys of this exchange, from the first client PDU to its end (wiped when dropped).
    std::optional<pdu::license::LicenseEncryptionData> encryption_data_;
};

// The licence machine name: the hardware ID as four upper-case hexadecimal numbers joined by
// "-" (1, 0xAB, 0, 0xFFFF give "1-AB-0-FFFF").
[[nodiscard]] std::string license_machine_name(const std::array<std::uint32_t, 4>& hardware_id);

}  // namespace tessel::connector
