// Error values of the SFTP client: the status code of a STATUS reply, the protocol-level error
// of framing and decoding, the client error every operation returns, and the I/O error of the
// remote file handle. All are plain values that own their texts and may cross threads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace corvash::sftp {

// The status code of a STATUS reply, as the number on the wire. The nine named codes are
// those of protocol version 3; a server may send any other number, which is kept as is so
// that the request it answers fails with that code instead of waiting for a reply.
enum class SftpStatusCode : std::uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
};

// "Ok", "Eof", "No such file", ...; a number outside the nine gives "Unknown status {n}".
[[nodiscard]] std::string to_string(SftpStatusCode code);
// The variant name ("OpUnsupported"); an unknown number gives "Unknown({n})".
[[nodiscard]] std::string debug_string(SftpStatusCode code);
std::ostream& operator<<(std::ostream& os, SftpStatusCode code);

// A protocol-level error: of encoding, decoding, framing or the stream itself.
struct Error {
    enum class Kind { IO, UnexpectedEof, BadMessage, Client, UnexpectedBehavior };
    Kind kind = Kind::BadMessage;
    std::string text;  // empty for UnexpectedEof

    [[nodiscard]] static Error io(std::string t) { return {Kind::IO, std::move(t)}; }
    [[nodiscard]] static Error unexpected_eof() { return {Kind::UnexpectedEof, {}}; }
    [[nodiscard]] static Error bad_message(std::string t) {
        return {Kind::BadMessage, std::move(t)};
    }
    [[nodiscard]] static Error client(std::string t) { return {Kind::Client, std::move(t)}; }
    [[nodiscard]] static Error unexpected_behavior(std::string t) {
        return {Kind::UnexpectedBehavior, std::move(t)};
    }
    // "only {left} bytes remaining, but {wanted} requested": a fixed-width field cut short.
    [[nodiscard]] static Error short_field(std::size_t left, std::size_t wanted);
    // A string's 4-byte count cut short.
    [[nodiscard]] static Error short_count(std::size_t left);

    friend bool operator==(const Error&, const Error&) = default;
};

// "I/O: {}", "Unexpected EOF on stream", "Bad message: {}", "Client error. ({})",
// "Unexpected behavior: {}".
[[nodiscard]] std::string to_string(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

// The STATUS reply of a request, kept whole in the client error.
struct StatusReply {
    std::uint32_t id = 0;
    SftpStatusCode status_code = SftpStatusCode::Ok;
    std::string error_message;
    std::string language_tag;
    friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

namespace client {

// The error every client operation returns.
//  Status: the server answered with a STATUS that the operation does not take as success
//    (the end of a file or directory arrives as code Eof).
//  IO: the stream failed.
//  Timeout: no reply within the request timeout; the request left the table.
//  Limited: a server limit (packet, read, write, open handles) refused the request before
//    anything was sent.
//  UnexpectedPacket: a reply of a kind the operation does not accept.
//  UnexpectedBehavior: the session is closed or broken, or a protocol error reached the
//    operation; the text says which.
struct Error {
    enum class Kind { Status, IO, Timeout, Limited, UnexpectedPacket, UnexpectedBehavior };
    Kind kind = Kind::UnexpectedBehavior;
    StatusReply status;  // for Status only
    std::string text;    // for IO, Limited and UnexpectedBehavior

    [[nodiscard]] static Error from_status(StatusReply s) {
        return {Kind::Status, std::move(s), {}};
    }
    [[nodiscard]] static Error io(std::string t) { return {Kind::IO, {}, std::move(t)}; }
    [[nodiscard]] static Error timeout() { return {Kind::Timeout, {}, {}}; }
    [[nodiscard]] static Error limited(std::string t) { return {Kind::Limited, {}, std::move(t)}; }
    [[nodiscard]] static Error unexpected_packet() { return {Kind::UnexpectedPacket, {}, {}}; }
    [[nodiscard]] static Error unexpected_behavior(std::string t) {
        return {Kind::UnexpectedBehavior, {}, std::move(t)};
    }
    // UnexpectedBehavior holding the protocol error's display text, prefix included.
    [[nodiscard]] static Error from_protocol(const sftp::Error& e) {
        return unexpected_behavior(to_string(e));
    }

    // True for a Status error with this code (Eof ends reads and listings normally).
    [[nodiscard]] bool is_status(SftpStatusCode c) const {
        return kind == Kind::Status && status.status_code == c;
    }

    friend bool operator==(const Error&, const Error&) = default;
};

// Status: "{status text}: {message}"; IO: "I/O: {}"; "Timeout"; "Limit exceeded: {}";
// "Unexpected packet"; UnexpectedBehavior: the text alone.
[[nodiscard]] std::string to_string(const Error& e);
// The derived-style debug form: Status(Status { id: 1, status_code: NoSuchFile, ... }).
[[nodiscard]] std::string debug_string(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace client

// The I/O error of the remote file handle, shaped like a local file's error so that the file
// layer above treats both sides alike.
struct IoError {
    enum class Kind { Other, BrokenPipe };
    Kind kind = Kind::Other;
    std::string text;

    [[nodiscard]] static IoError other(std::string t) { return {Kind::Other, std::move(t)}; }
    [[nodiscard]] static IoError from_client(const client::Error& e) {
        return {Kind::Other, client::to_string(e)};
    }
    friend bool operator==(const IoError&, const IoError&) = default;
};

[[nodiscard]] std::string to_string(const IoError& e);
std::ostream& operator<<(std::ostream& os, const IoError& e);

}  // namespace corvash::sftp
