// The I/O error of the RDP transport layers: a kind (the few the callers tell apart), a
// message, the operating-system code when there is one, and an optional boxed source (a
// decode error of a size detector, a TLS error).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "tessel/core/error.hpp"

namespace tessel::stream {

enum class IoKind {
    UnexpectedEof,  // the stream ended before the bytes a caller needs
    WriteZero,      // a write took no byte
    InvalidData,    // the bytes (or the TLS state) cannot be used
    Other,          // a failure of a layer above the stream (a size detector)
    Os,             // an operating-system or Asio error; `code` says which
};

[[nodiscard]] std::string_view io_kind_name(IoKind kind) noexcept;

class IoError : public core::detail::SourceHolder<IoError> {
  public:
    IoError(IoKind kind, std::string message, std::error_code code = {})
        : kind_(kind), message_(std::move(message)), code_(code) {}

    [[nodiscard]] static IoError from(const std::error_code& code) {
        return {IoKind::Os, code.message(), code};
    }
    [[nodiscard]] static IoError not_enough_bytes() {
        return {IoKind::UnexpectedEof, "not enough bytes"};
    }

    [[nodiscard]] IoKind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::error_code& code() const noexcept { return code_; }

    // The message alone.
    [[nodiscard]] std::string to_string() const { return message_; }
    // The message and the chain of sources: "message: source: ...".
    [[nodiscard]] std::string to_string_alternate() const;
    // Kind and, for an operating-system error, code and message:
    // "Os { code: 111, message: \"Connection refused\" }", "UnexpectedEof: not enough bytes".
    [[nodiscard]] std::string debug_string() const;

  private:
    IoKind kind_;
    std::string message_;
    std::error_code code_;
};

}  // namespace tessel::stream
