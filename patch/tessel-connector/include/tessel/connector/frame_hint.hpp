// Frame-size probes with which a caller cuts received bytes into whole frames: need more
// bytes, (matches, frame length), or a decode error. Short input always means "need more".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::connector {

struct FrameSize {
    bool matches;        // X224Hint: true for TPKT, false for fast-path
    std::size_t length;  // bytes of the whole frame
    bool operator==(const FrameSize&) const = default;
};

// nullopt: need more bytes.
using FrameSizeResult = std::expected<std::optional<FrameSize>, core::DecodeError>;

class PduSizeHint {
  public:
    virtual ~PduSizeHint() = default;
    [[nodiscard]] virtual FrameSizeResult frame_size(core::Bytes received) const = 0;
    [[nodiscard]] virtual std::string_view debug_name() const = 0;
};

// TPKT frames answer (true, length); fast-path frames (false, length). Lengths fit 16 bits.
class X224Hint final : public PduSizeHint {
  public:
    [[nodiscard]] FrameSizeResult frame_size(core::Bytes received) const override;
    [[nodiscard]] std::string_view debug_name() const override { return "X224Hint"; }
};

// DER TSRequest messages (a BER SEQUENCE header); always (true, length).
class CredsspTsRequestHint final : public PduSizeHint {
  public:
    [[nodiscard]] FrameSizeResult frame_size(core::Bytes received) const override;
    [[nodiscard]] std::string_view debug_name() const override { return "CredsspTsRequestHint"; }
};

// The two hints, without data: the sequences hand out pointers to these.
inline const X224Hint X224_HINT{};
inline const CredsspTsRequestHint CREDSSP_TS_REQUEST_HINT{};

// The server name from the target the user typed: the host without a port; a socket address
// gives its IP address in standard form; a bare IPv6 address is kept. Cannot fail.
[[nodiscard]] std::string sanitize_server_name(std::string_view target);

}  // namespace tessel::connector
