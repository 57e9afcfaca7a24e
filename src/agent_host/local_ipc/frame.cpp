// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_host/local_ipc/frame.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent_host/requests/identity.hpp"
#include "command/request_reader.hpp"
#include "core/strict_json.hpp"

namespace tolvarin::agent_host {
namespace {

namespace asio = boost::asio;
namespace reader = command::reader;
using core::StrictJson;

// Reads and writes length-prefixed JSON frames and turns their bodies into checked values.
// read_frame delivers a body, which is decoded first as a bare identity and then as a full
// envelope; both decoders parse strictly and fill a local object through a table of field readers.
// Decoding settles types and number ranges, while validate applies the rules that depend on the
// message kind and the clock, so an envelope must pass both before its optional fields are used.
// Responses take the reverse path: a small JSON object is serialised, measured against the body
// limit and written behind its length.
constexpr std::string_view kReadLength = "read agent host frame length";
constexpr std::string_view kBadLength = "invalid agent host frame length";
constexpr std::string_view kReadBody = "read agent host frame";
constexpr std::string_view kReadIdentity = "read untrusted agent host identity";
constexpr std::string_view kResponseTooLarge = "agent host response exceeds limit";
// The I/O texts of an end of stream: inside the length, and inside the body.
constexpr std::string_view kUnexpectedEof = "unexpected end of file";
constexpr std::string_view kEarlyEof = "early eof";
constexpr std::string_view kProviderCancelled = "provider_cancelled";
// The serialiser starts with room for this much; responses are small.
constexpr std::size_t kResponseReserve = 128;

// The order must match MessageKind: message_kind_name indexes this array with the enum value, and
// decoding casts the found index back. "cancelled" sits at index 2, which is
// MessageKind::Cancelled.
constexpr std::array<std::string_view, 4> kKindNames = {"action_request", "usage", "cancelled",
                                                        "agent_event"};

// asio reports every early end of stream with the same code, so the caller supplies the text that
// tells whether it fell in the length or in the body.
std::string io_text(const boost::system::error_code& ec, std::string_view eof_text) {
    if (ec == asio::error::eof) return std::string(eof_text);
    return ec.message();
}

// The payload as an ordinary JSON value; a key given twice inside it keeps its last value.
shell::OrderedJson to_json(const StrictJson& v) {
    switch (v.kind()) {
        case StrictJson::Kind::Null:
            return nullptr;
        case StrictJson::Kind::Boolean:
            return v.boolean();
        case StrictJson::Kind::Integer:
            return v.integer();
        case StrictJson::Kind::Unsigned:
            return v.unsigned_value();
        case StrictJson::Kind::Float:
            return v.float_value();
        case StrictJson::Kind::String:
            return v.string();
        case StrictJson::Kind::Array: {
            // Made explicitly as an array, since a default-constructed value is null and an empty
            // list would otherwise come out as null.
            shell::OrderedJson out = shell::OrderedJson::array();
            for (const auto& item : v.items()) out.push_back(to_json(item));
            return out;
        }
        case StrictJson::Kind::Object: {
            // An empty object must stay an object, or validate() would refuse a payload of {}. A
            // repeated key keeps its first position with the last value: {"a":1,"b":2,"a":3}
            // becomes {"a":3,"b":2}.
            shell::OrderedJson out = shell::OrderedJson::object();
            for (const auto& [key, member] : v.members()) out[key] = to_json(member);
            return out;
        }
    }
    return nullptr;
}

// Accepts an integer from 0 to max from either integer kind of the parser; floats, strings and
// other kinds get the type error. With max 255, the value 256 fails with "invalid value: integer
// `256`, expected u8".
reader::Read<std::uint64_t> read_unsigned(const StrictJson& v, std::uint64_t max,
                                          std::string_view type) {
    if (v.kind() == StrictJson::Kind::Unsigned) {
        if (v.unsigned_value() > max) {
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_value(), type));
        }
        return v.unsigned_value();
    }
    if (v.kind() == StrictJson::Kind::Integer) {
        // The sign is tested before the cast: -1 would turn into 18,446,744,073,709,551,615, which
        // passes when max is UINT64_MAX.
        if (v.integer() < 0 || static_cast<std::uint64_t>(v.integer()) > max) {
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", v.integer(), type));
        }
        return static_cast<std::uint64_t>(v.integer());
    }
    return std::unexpected(reader::invalid_type(v, type));
}

reader::Read<void> into_text(const StrictJson& v, std::string& out) {
    return reader::read_into(v, out);
}

}  // namespace

std::string_view message_kind_name(MessageKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

asio::awaitable<std::expected<std::string, ChainError>> read_frame(LocalSocket& socket) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    // async_read completes only with all four bytes or an error, so a client that closes without
    // sending anything gets the same text as one that stops after two bytes.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return std::unexpected(
            ChainError::wrap(std::string(kReadLength), io_text(ec, kUnexpectedEof)));
    // The most significant byte comes first: 00 00 01 02 gives 258. Each byte is widened to 32
    // unsigned bits before shifting, since a plain int would overflow when a high first byte moves
    // up by 24.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the body is allocated, so a header of FF FF FF FF costs no memory. 65,536
    // itself is accepted.
    if (length == 0 || length > kMaxFrameBody)
        co_return std::unexpected(ChainError(std::string(kBadLength)));
    std::string body(length, '\0');
    // Reads exactly length bytes. Anything the client sent beyond them stays in the socket, where
    // the probe read in wait_decision later finds it and cancels an action request.
    auto [ec2, m] =
        co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec2)
        co_return std::unexpected(
            ChainError::wrap(std::string(kReadBody), io_text(ec2, kEarlyEof)));
    (void)n;
    (void)m;
    co_return body;
}

std::expected<UntrustedIdentity, ChainError> UntrustedIdentity::decode(std::string_view body) {
    auto tree = core::parse_strict_json(body);
    if (!tree) return std::unexpected(ChainError::wrap(std::string(kReadIdentity), tree.error()));
    UntrustedIdentity id;
    // The readers write straight into id, so it has to outlive the record call; an id filled only
    // in part is dropped on error.
    const reader::Field fields[] = {
        reader::field_into("nonce", true, id.nonce),
        reader::field_into("instanceId", true, id.instance_id),
        reader::field_into("sessionId", true, id.session_id),
    };
    if (auto r = reader::record(*tree, fields, "struct UntrustedIdentity"); !r) {
        return std::unexpected(ChainError::wrap(std::string(kReadIdentity), r.error()));
    }
    return id;
}

// The flag in each field entry says whether the key is required. Values land in e through captured
// references, and e is returned only once the whole record has been read, so callers do not see a
// half-filled envelope.
std::expected<AgentHostEnvelope, ChainError> AgentHostEnvelope::decode(std::string_view body) {
    auto tree = core::parse_strict_json(body);
    if (!tree) return std::unexpected(ChainError(tree.error()));
    AgentHostEnvelope e;
    const reader::Field fields[] = {
        {"version", true,
         [&e](const StrictJson& v) -> reader::Read<void> {
             // The limit of 255 makes the cast to eight bits lossless; without it 257 would be
             // stored as version 1 and accepted by validate().
             auto n = read_unsigned(v, 255, "u8");
             if (!n) return std::unexpected(n.error());
             e.version = static_cast<std::uint8_t>(*n);
             return {};
         }},
        {"nonce", true, [&e](const StrictJson& v) { return into_text(v, e.nonce); }},
        {"providerId", true, [&e](const StrictJson& v) { return into_text(v, e.provider_id); }},
        {"instanceId", true, [&e](const StrictJson& v) { return into_text(v, e.instance_id); }},
        {"sessionId", true, [&e](const StrictJson& v) { return into_text(v, e.session_id); }},
        reader::field_into("requestId", false, e.request_id),
        reader::field_into("routeId", false, e.route_id),
        {"expiresAt", false,
         [&e](const StrictJson& v) -> reader::Read<void> {
             // null leaves expires_at empty, just like a missing key. An action request with
             // either is then turned down by validate() as expired.
             if (v.is_null()) return {};
             // No 64-bit value exceeds this maximum, so of the integers only negative ones fail
             // here.
             auto n = read_unsigned(v, UINT64_MAX, "u64");
             if (!n) return std::unexpected(n.error());
             e.expires_at = *n;
             return {};
         }},
        {"type", true,
         [&e](const StrictJson& v) -> reader::Read<void> {
             auto idx = reader::enum_name(v, kKindNames, "AgentHostMessageKind");
             if (!idx) return std::unexpected(idx.error());
             e.type = static_cast<MessageKind>(*idx);
             return {};
         }},
        {"payload", true,
         [&e](const StrictJson& v) -> reader::Read<void> {
             // Any JSON value is taken at this stage; validate() later insists on an object, which
             // yields its own message instead of a decoding error.
             e.payload = to_json(v);
             return {};
         }},
    };
    if (auto r = reader::record(*tree, fields, "struct AgentHostEnvelope"); !r) {
        return std::unexpected(ChainError(r.error()));
    }
    return e;
}

// Stops at the first broken rule, so the order of the checks decides which message is logged for a
// frame with several faults. The nonce is not looked at here, as agent_host_connection has
// compared it with the table by then.
std::expected<void, ChainError> AgentHostEnvelope::validate(std::uint64_t now) const {
    const auto fail = [](std::string_view text) {
        return std::unexpected(ChainError(std::string(text)));
    };
    if (version != 1) return fail("unsupported agent host protocol version");
    if (!is_identity(provider_id)) return fail("invalid provider identity");
    if (!is_identity(instance_id)) return fail("invalid instance identity");
    if (!is_identity(session_id)) return fail("invalid session identity");
    if (!payload.is_object()) return fail("agent host payload must be an object");
    switch (type) {
        case MessageKind::ActionRequest:
            if (!request_id) return fail("action request id is required");
            if (!is_identity(*request_id)) return fail("invalid action request identity");
            // A missing route and a malformed one share this message, whereas the request id above
            // has a separate text for each.
            if (!route_id || !is_identity(*route_id)) {
                return fail("action completion route is required");
            }
            // The comparison is strict: with now at 1,000 an expiry of 1,000 has expired, while
            // 1,001 passes and leaves a wait of 1 ms. A missing expiry gets the same message.
            if (!expires_at || !(now < *expires_at)) return fail("action request expired");
            break;
        case MessageKind::Usage:
            if (request_id) return fail("usage frame must not claim an action request");
            if (route_id) return fail("usage frame must not claim a completion route");
            break;
        case MessageKind::Cancelled:
            // The request id is required because the dispatcher dereferences it to find the
            // request to cancel.
            if (!request_id || !is_identity(*request_id)) {
                return fail("cancelled request identity is required");
            }
            if (route_id) return fail("cancelled frame must not replace a completion route");
            break;
        case MessageKind::AgentEvent:
            if (request_id) return fail("agent event frame must not claim an action request");
            if (route_id) return fail("agent event frame must not claim a completion route");
            break;
    }
    return {};
}

std::string cancel_reason(const shell::OrderedJson& payload) {
    if (payload.is_object()) {
        const auto it = payload.find("reason");
        // The order matters: get_ref throws on a value that is not a string, so is_string must
        // come first. A payload of {"reason":5} therefore falls through to "provider_cancelled".
        if (it != payload.end() && it->is_string() &&
            is_identity(it->get_ref<const std::string&>())) {
            return it->get<std::string>();
        }
    }
    return std::string(kProviderCancelled);
}

shell::OrderedJson accepted_response() {
    shell::OrderedJson r = shell::OrderedJson::object();
    r["outcome"] = "accepted";
    return r;
}

shell::OrderedJson decision_response(const AgentHostDecision& decision) {
    shell::OrderedJson r = shell::OrderedJson::object();
    // The one text field carries the action's id or the reason for cancelling, depending on kind;
    // a kind other than Action is written as cancelled.
    if (decision.kind == AgentHostDecision::Kind::Action) {
        r["outcome"] = "action";
        r["action_id"] = decision.text;
    } else {
        r["outcome"] = "cancelled";
        r["reason"] = decision.text;
    }
    return r;
}

std::expected<std::string, ChainError> encode_response(const shell::OrderedJson& response) {
    std::string body;
    body.reserve(kResponseReserve);
    // Texts come from decoded JSON or our own constants, so they are valid UTF-8; replace
    // keeps a stray byte from throwing all the same.
    body = response.dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace);
    // The limit counts bytes of UTF-8, not characters: 65,536 passes and 65,537 is refused.
    if (body.size() > kMaxFrameBody)
        return std::unexpected(ChainError(std::string(kResponseTooLarge)));
    return body;
}

asio::awaitable<std::expected<void, ChainError>> agent_host_write_response(
    LocalSocket& socket, const shell::OrderedJson& response) {
    // Encoding comes before the first write, so a response that is too large fails with nothing
    // sent, not with a length that no body follows.
    auto body = encode_response(response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Lossless, since encode_response has just limited the size to 65,536.
    const auto size = static_cast<std::uint32_t>(body->size());
    // Each cast keeps the low eight bits of the shifted size. The body {"outcome":"accepted"} has
    // 22 bytes, so its header is 00 00 00 16 in hex.
    const std::array<std::uint8_t, kFrameHeaderBytes> header = {
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(header),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ChainError(ec.message()));
    // The buffer only points at body, which stays alive in this coroutine's frame until the write
    // has completed. An error here can leave the client with the length and part of the text.
    auto [ec2, m] = co_await asio::async_write(socket, asio::buffer(*body),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::unexpected(ChainError(ec2.message()));
    (void)n;
    (void)m;
    co_return std::expected<void, ChainError>{};
}

}  // namespace tolvarin::agent_host
