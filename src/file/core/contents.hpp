// File contents of either side: a file streamed from an offset into a channel as raw pieces,
// and a request body written into an existing file at an offset or at its end.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/call.hpp"
#include "file/core/file_ops.hpp"
#include "shell/shell.hpp"

namespace tolvarin::file {

// The largest piece one read sends: one channel message, and one READ request remotely.
inline constexpr std::size_t kReadPiece = 4'096;

// The FilePath header's value percent-decoded: "%" and two hex digits (either case) become
// that byte, any other "%" stays, "+" stays; the bytes are read as UTF-8 with each invalid
// sequence replaced by U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The FilePath header of a write: read with header_str (absent: missing-parameter, a control
// byte: invalid-parameter, both naming the header), then percent-decoded. A decoded path that
// holds a NUL ("%00") is invalid-parameter as well (command/nul_guard.hpp).
[[nodiscard]] std::expected<std::string, CommandError> path_header(const shell::Headers& headers);

// The FileOffset header: absent is no offset. A byte outside tab and 0x20..0x7E is
// invalid-parameter "FileOffset"; text that is not an optional "+" and decimal digits within
// u64 is invalid-parameter "FileOffset is not `u64`: {reason}".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, CommandError> file_offset(
    const shell::Headers& headers);

// Sends the file from `offset` to its end on `ch`, one raw message per read (1 to 4,096
// bytes), one read outstanding at a time, with no acknowledgement awaited. Writes the finish
// record under `call`'s target. Completes after the last piece was handed to the channel.
Outcome<void> read_to_channel(Target target, std::uint64_t offset, shell::Channel ch,
                              std::shared_ptr<command::CommandCall> call);

// Reads FileOffset and the body of `call`, writes the entry record, then writes the body into
// the existing file at the offset (at its end without one). Never creates or truncates. The
// dispatcher runs the writes of one file one after another (its order per FilePath), so that
// appends never overlap; a local append is also an O_APPEND write, which keeps appends through
// another spelling of the path whole.
// Completes only when the data is confirmed: locally the write and the close, remotely every
// WRITE status and the CLOSE status.
Outcome<void> write_from_body(Target target, const shell::RawBody* body,
                              std::shared_ptr<command::CommandCall> call);

}  // namespace tolvarin::file
