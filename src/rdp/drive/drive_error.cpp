// The texts of the drive errors.
#include "rdp/drive/drive_error.hpp"

#include <fmt/format.h>

namespace tolvarin::rdp::drive {

// Only the variable part is stored; message() puts the fixed words before it, so status "S" and
// session "a1" read "server rejected drive mount: status=S, id: a1".
DriveError DriveError::rejected(std::string_view status, std::string_view session_id) {
    return DriveError(Kind::Rejected, fmt::format("status={}, id: {}", status, session_id));
}

DriveError DriveError::entry_missing(std::uint32_t device_id) {
    return DriveError(Kind::EntryMissing, fmt::format("device_id={}", device_id));
}

std::string DriveError::message() const {
    // Stays empty for kinds built without a source; of the factories, only encode() and send()
    // supply one.
    const std::string source = source_ ? source_->to_string() : std::string();
    switch (kind_) {
        case Kind::NoProcessor:
            return "Rdpdr SVC not available";
        case Kind::ChannelNotJoined:
            return "process_svc_processor_messages: [SVC] channel not found";
        case Kind::Encode:
            return "process_svc_processor_messages: [encode error] " + source;
        case Kind::Rejected:
            return "server rejected drive mount: " + context_;
        case Kind::EntryMissing:
            return "mount entry missing for " + context_;
        case Kind::Busy:
            return context_;
        case Kind::Send:
            return "drive mount PDU send failed: " + source;
        case Kind::Disconnected:
            return "RDP session disconnected";
    }
    // Reached only if kind_ holds a value outside the enumerators; without it such a value would
    // run off the end of a non-void function.
    return context_;
}

}  // namespace tolvarin::rdp::drive
