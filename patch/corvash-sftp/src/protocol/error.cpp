// Display and debug texts of the client's error values.
#include "corvash/sftp/error.hpp"

#include <fmt/format.h>

namespace corvash::sftp {

namespace {

struct CodeName {
    const char* display;
    const char* debug;
};

constexpr CodeName kCodeNames[] = {
    {"Ok", "Ok"},
    {"Eof", "Eof"},
    {"No such file", "NoSuchFile"},
    {"Permission denied", "PermissionDenied"},
    {"Failure", "Failure"},
    {"Bad message", "BadMessage"},
    {"No connection", "NoConnection"},
    {"Connection lost", "ConnectionLost"},
    {"Operation unsupported", "OpUnsupported"},
};

constexpr std::size_t kKnownCodes = std::size(kCodeNames);

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string to_string(SftpStatusCode code) {
    auto n = static_cast<std::uint32_t>(code);
    if (n < kKnownCodes) return kCodeNames[n].display;
    return fmt::format("Unknown status {}", n);
}

std::string debug_string(SftpStatusCode code) {
    auto n = static_cast<std::uint32_t>(code);
    if (n < kKnownCodes) return kCodeNames[n].debug;
    return fmt::format("Unknown({})", n);
}

std::ostream& operator<<(std::ostream& os, SftpStatusCode code) {
    return os << to_string(code);
}

Error Error::short_field(std::size_t left, std::size_t wanted) {
    return bad_message(fmt::format("only {} bytes remaining, but {} requested", left, wanted));
}

Error Error::short_count(std::size_t left) {
    return unexpected_behavior(fmt::format(
        "Not enough bytes remaining in buffer to read value (requested {} but only {} available)",
        4, left));
}

std::string to_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::IO:
            return "I/O: " + e.text;
        case Error::Kind::UnexpectedEof:
            return "Unexpected EOF on stream";
        case Error::Kind::BadMessage:
            return "Bad message: " + e.text;
        case Error::Kind::Client:
            return "Client error. (" + e.text + ")";
        case Error::Kind::UnexpectedBehavior:
            return "Unexpected behavior: " + e.text;
    }
    return e.text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << to_string(e);
}

namespace client {

std::string to_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Status:
            return sftp::to_string(e.status.status_code) + ": " + e.status.error_message;
        case Error::Kind::IO:
            return "I/O: " + e.text;
        case Error::Kind::Timeout:
            return "Timeout";
        case Error::Kind::Limited:
            return "Limit exceeded: " + e.text;
        case Error::Kind::UnexpectedPacket:
            return "Unexpected packet";
        case Error::Kind::UnexpectedBehavior:
            return e.text;
    }
    return e.text;
}

std::string debug_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Status:
            return fmt::format(
                "Status(Status {{ id: {}, status_code: {}, error_message: {}, language_tag: {} }})",
                e.status.id, sftp::debug_string(e.status.status_code),
                quoted(e.status.error_message), quoted(e.status.language_tag));
        case Error::Kind::IO:
            return "IO(" + quoted(e.text) + ")";
        case Error::Kind::Timeout:
            return "Timeout";
        case Error::Kind::Limited:
            return "Limited(" + quoted(e.text) + ")";
        case Error::Kind::UnexpectedPacket:
            return "UnexpectedPacket";
        case Error::Kind::UnexpectedBehavior:
            return "UnexpectedBehavior(" + quoted(e.text) + ")";
    }
    return e.text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << to_string(e);
}

}  // namespace client

std::string to_string(const IoError& e) {
    return e.text;
}
std::ostream& operator<<(std::ostream& os, const IoError& e) {
    return os << e.text;
}

}  // namespace corvash::sftp
