// The agent-host wire protocol: one request frame per connection, at most one response frame.
//
//     tool                                   application
//      | -- u32 BE length (1..65,536), JSON -->  |  read_frame
//      |                                         |  UntrustedIdentity::decode, table check
//      |                                         |  AgentHostEnvelope::decode, validate
//      | <-- u32 BE length, compact JSON ------  |  agent_host_write_response (or nothing)
//      |          (then the end of the stream)   |
//
// Decoding and validation are pure; read_frame and the response writer are the only I/O, on
// the connection's socket. Every failure ends the connection without a response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "agent_host/requests/error.hpp"
#include "agent_host/requests/routes.hpp"
#include "shell/shell.hpp"

namespace tolvarin::agent_host {

using LocalSocket = boost::asio::local::stream_protocol::socket;

// A request body is 1 to this many bytes (inclusive); a response body at most this many.
inline constexpr std::size_t kMaxFrameBody = 65'536;
inline constexpr std::size_t kFrameHeaderBytes = 4;

enum class MessageKind { ActionRequest, Usage, Cancelled, AgentEvent };
// "action_request", "usage", "cancelled", "agent_event".
[[nodiscard]] std::string_view message_kind_name(MessageKind kind);

// Reads one frame's body. No time limit. Errors: "read agent host frame length" over the I/O
// error (an end of stream inside the 4 bytes included), "invalid agent host frame length"
// (nothing more is read), "read agent host frame" over the I/O error ("early eof" for an end
// of stream inside the body).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ChainError>> read_frame(
    LocalSocket& socket);

// The three identity strings, read before the envelope so that the sender is matched to a
// terminal first. Other keys are ignored, a repeated one refused.
struct UntrustedIdentity {
    std::string nonce;
    std::string instance_id;
    std::string session_id;

    // Errors: "read untrusted agent host identity" over the JSON reader's message.
    [[nodiscard]] static std::expected<UntrustedIdentity, ChainError> decode(std::string_view body);
};

struct AgentHostEnvelope {
    std::uint8_t version = 0;
    std::string nonce;
    std::string provider_id;
    std::string instance_id;
    std::string session_id;
    std::optional<std::string> request_id;  // null counts as absent
    std::optional<std::string> route_id;    // null counts as absent
    std::optional<std::uint64_t> expires_at;
    MessageKind type = MessageKind::Usage;
    shell::OrderedJson payload;  // any value; validate() wants an object

    // One JSON document per the envelope's table. Errors: the JSON reader's own message
    // ("missing field `version`", "duplicate field `nonce`", "invalid value: integer `256`,
    // expected u8", ...), passed on unwrapped.
    [[nodiscard]] static std::expected<AgentHostEnvelope, ChainError> decode(std::string_view body);

    // The acceptance rules in their fixed order; the first failing rule's message.
    [[nodiscard]] std::expected<void, ChainError> validate(std::uint64_t now) const;
};

// The reason of a "cancelled" frame's payload when it is a valid identity, otherwise
// "provider_cancelled".
[[nodiscard]] std::string cancel_reason(const shell::OrderedJson& payload);

// The acknowledgement body {"outcome":"accepted"}.
[[nodiscard]] shell::OrderedJson accepted_response();
// The body of a decision: {"outcome":"action","action_id":..} or
// {"outcome":"cancelled","reason":..}.
[[nodiscard]] shell::OrderedJson decision_response(const AgentHostDecision& decision);

// The compact JSON body of a response; "agent host response exceeds limit" past 65,536 bytes.
[[nodiscard]] std::expected<std::string, ChainError> encode_response(
    const shell::OrderedJson& response);

// Writes the length and then the body, each completely. Errors: "agent host response exceeds
// limit" (nothing written), the I/O error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ChainError>> agent_host_write_response(
    LocalSocket& socket, const shell::OrderedJson& response);

}  // namespace tolvarin::agent_host
