// Reading raw request bodies: the identifying headers as text and the payload as bytes. Every
// command that takes bulk input (terminal keystrokes, file blocks, WebSocket messages) reads its
// headers first, in the order it needs them, and the body last; the first failure is its answer.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command_error.hpp"
#include "core/strict_json.hpp"
#include "shell/shell.hpp"

namespace tolvarin::command {

// The one message of every refused body, whatever the cause: callers never see a finer reason.
inline constexpr std::string_view kBodyNotBytes = "body must be raw bytes";

// The largest index of the index-keyed object form ({"0": 104, "1": 105}). The result is as
// long as the largest index plus one, so one small entry could otherwise claim gigabytes; 16 MiB
// is far above any keystroke or file block the page sends this way.
inline constexpr std::uint64_t kMaxBodyIndex = 16'777'215;

// The value of header `name` (matched without regard to letter case). Errors: an absent header
// is missing-parameter with the name as its text; a value holding a byte other than a tab or
// 0x20..0x7E is invalid-parameter with the name. An empty value is accepted. The view stays
// valid as long as `headers` does.
[[nodiscard]] std::expected<std::string_view, command::CommandError> header_str(
    const shell::Headers& headers, std::string_view name);

// The bytes of a body: either a view of the request's own raw bytes (no copy) or a buffer of
// its own, built from a JSON body. Moving it keeps the view valid; a borrowed view is valid as
// long as the request it came from.
class BodyBytes {
  public:
    static BodyBytes borrowed(std::span<const std::byte> bytes) { return BodyBytes(bytes); }
    static BodyBytes owned(std::vector<std::byte> bytes) { return BodyBytes(std::move(bytes)); }

    [[nodiscard]] std::span<const std::byte> bytes() const;
    [[nodiscard]] std::size_t size() const { return bytes().size(); }
    [[nodiscard]] bool empty() const { return size() == 0; }
    // True when the bytes are the request's own (a raw body).
    [[nodiscard]] bool is_borrowed() const {
        return std::holds_alternative<std::span<const std::byte>>(bytes_);
    }

  private:
    explicit BodyBytes(std::span<const std::byte> view) : bytes_(view) {}
    explicit BodyBytes(std::vector<std::byte> own) : bytes_(std::move(own)) {}

    std::variant<std::span<const std::byte>, std::vector<std::byte>> bytes_;
};

// A raw body: its bytes as they are, any length including 0. Never fails.
[[nodiscard]] BodyBytes body_bytes(const shell::RawBody& body);

// A JSON body, read strictly (an integer is digits only: 1.0, 1e0 and -0 are refused):
//   string                     its UTF-8 bytes
//   array                      one byte per element, each an integer 0..255
//   object with key "data"     these rules applied to the value of "data" (the last one, if
//                              the key is repeated); other keys are ignored
//   object without "data"      bytes by index: every key decimal digits after at most one "+"
//                              (leading zeros allowed), at most kMaxBodyIndex, every value an
//                              integer 0..255; the result is as long as the largest index plus
//                              one, unnamed positions are 0; where keys name the same index
//                              ("1", "01") the greatest key text wins, and of identical keys the
//                              last in the document
//   null, boolean, number      refused
// Every refusal is invalid-parameter with kBodyNotBytes.
[[nodiscard]] std::expected<BodyBytes, command::CommandError> body_bytes(
    const core::StrictJson& body);

// The body of a call: a raw payload as body_bytes(RawBody); a JSON payload read again strictly
// from the call's JSON text (from the parsed payload when the shell gave no text).
[[nodiscard]] std::expected<BodyBytes, command::CommandError> body_bytes(
    const shell::Invoke& invoke);

}  // namespace tolvarin::command
