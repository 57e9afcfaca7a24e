// The records of a channel in record mode: one per channel message, in the order the actor
// handled them, each one packet of a SOCK_SEQPACKET pair (so boundaries and order survive).
// A record is a type byte and its payload:
//   'd' standard data, 'e' extended data (libssh hands every extended type as type 1),
//   'f' end of file, 's' exit status (4 bytes, big-endian), 'k' exit signal (its name),
//   'y' / 'n' the reply to a request (success / failure), 'c' close: the last record.
// The end of the packet stream after 'c' (or when the channel went away) ends the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvarin::conn::ssh {

// The largest record: a data record longer than this is split (libssh may hand a reader that
// fell behind two messages joined into one).
inline constexpr std::size_t kMaxRecordPayload = 65'536;
inline constexpr std::size_t kMaxRecord = kMaxRecordPayload + 1;

struct ChannelRecord {
    enum class Kind {
        Data,
        ExtendedData,
        Eof,
        ExitStatus,
        ExitSignal,
        RequestSuccess,
        RequestFailure,
        Close
    };
    Kind kind = Kind::Close;
    std::span<const std::byte> bytes;  // Data, ExtendedData: a view of the packet
    std::uint32_t exit_status = 0;
    std::string signal;
};

// One packet as a record; none for a packet that is not one (empty, unknown type).
[[nodiscard]] std::optional<ChannelRecord> parse_record(std::span<const std::byte> packet);

}  // namespace tolvarin::conn::ssh
