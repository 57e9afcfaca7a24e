/*
 * Turns one packet into a typed record by its first byte. It keeps no state between calls, so the
 * order of the records is the order in which the caller reads the packets.
 */
#include "conn/ssh/engine/channel_record.hpp"

namespace tolvarin::conn::ssh {

std::optional<ChannelRecord> parse_record(std::span<const std::byte> packet) {
    if (packet.empty()) return std::nullopt;
    ChannelRecord r;
    // Still a view: a data record's `bytes` lasts only as long as the caller's packet buffer,
    // while a signal name is copied.
    const auto payload = packet.subspan(1);
    using K = ChannelRecord::Kind;
    switch (static_cast<char>(packet[0])) {
        case 'd':
            r.kind = K::Data;
            r.bytes = payload;
            break;
        case 'e':
            r.kind = K::ExtendedData;
            r.bytes = payload;
            break;
        case 'f':
            r.kind = K::Eof;
            break;
        case 's':
            if (payload.size() != 4) return std::nullopt;
            r.kind = K::ExitStatus;
            // Four shifts by 8 fill the 32 bits exactly: 00 00 01 02 gives 1, then 1 * 256 + 2 =
            // 258.
            for (auto b : payload)
                r.exit_status = (r.exit_status << 8) | std::to_integer<std::uint32_t>(b);
            break;
        case 'k':
            r.kind = K::ExitSignal;
            r.signal.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
            break;
        case 'y':
            r.kind = K::RequestSuccess;
            break;
        case 'n':
            r.kind = K::RequestFailure;
            break;
        case 'c':
            r.kind = K::Close;
            break;
        default:
            return std::nullopt;
    }
    return r;
}

}  // namespace tolvarin::conn::ssh
