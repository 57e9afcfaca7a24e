// The interface of a dynamic virtual channel processor and its outgoing message type.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/error.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::dvc {

// An owned outgoing message: any Encode type, boxed (encode, name, size).
using DvcMessage = core::EncodeBox;
using DvcMessages = std::vector<DvcMessage>;

// A dynamic channel processor, registered with the drdynvc client under its type. Calls come
// one at a time from the session's task.
class DvcProcessor {
  public:
    DvcProcessor() = default;
    DvcProcessor(const DvcProcessor&) = delete;
    DvcProcessor& operator=(const DvcProcessor&) = delete;
    virtual ~DvcProcessor() = default;

    // The name the server opens the channel under ("Microsoft::Windows::RDS::Graphics").
    [[nodiscard]] virtual std::string_view channel_name() const = 0;
    // The server has created the channel: what to send first.
    [[nodiscard]] virtual std::expected<DvcMessages, core::PduError> start(
        std::uint32_t channel_id) = 0;
    // One complete, reassembled message.
    [[nodiscard]] virtual std::expected<DvcMessages, core::PduError> process(
        std::uint32_t channel_id, core::Bytes payload) = 0;
    // The server closed the channel (or the client set is going away). Called once per
    // opened channel; the processor may be started again if the server creates it anew.
    virtual void close(std::uint32_t /*channel_id*/) {}
};

// Encodes messages for dynamic channel `channel_id` into drdynvc PDUs as static channel
// messages: a message that fits one PDU goes as Data, a longer one as DataFirst followed by
// Data PDUs, each at most MAX_PDU_SIZE bytes. A message longer than 4 GiB fails with an
// invalid field "total_length" ("too many elements"); an encoder failure is returned as is.
[[nodiscard]] std::expected<svc::SvcMessages, core::EncodeError> encode_dvc_messages(
    std::uint32_t channel_id, DvcMessages messages, std::uint32_t channel_flags = 0);

}  // namespace tessel::dvc
