// NtStatus names.
#include "tessel/rdpdr/status.hpp"

#include <cstdio>

namespace tessel::rdpdr {

// Gives the symbolic name of a status for logs and messages, and falls back to its hexadecimal
// value, such as NtStatus(C0000999), for a number without a case.
std::string to_string(NtStatus status) {
    switch (status) {
        case NtStatus::STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case NtStatus::STATUS_NO_MORE_FILES:
            return "STATUS_NO_MORE_FILES";
        case NtStatus::STATUS_UNSUCCESSFUL:
            return "STATUS_UNSUCCESSFUL";
        case NtStatus::STATUS_NOT_IMPLEMENTED:
            return "STATUS_NOT_IMPLEMENTED";
        case NtStatus::STATUS_NO_SUCH_FILE:
            return "STATUS_NO_SUCH_FILE";
        case NtStatus::STATUS_ACCESS_DENIED:
            return "STATUS_ACCESS_DENIED";
        case NtStatus::STATUS_OBJECT_NAME_COLLISION:
            return "STATUS_OBJECT_NAME_COLLISION";
        case NtStatus::STATUS_NOT_SUPPORTED:
            return "STATUS_NOT_SUPPORTED";
        case NtStatus::STATUS_DIRECTORY_NOT_EMPTY:
            return "STATUS_DIRECTORY_NOT_EMPTY";
        case NtStatus::STATUS_NOT_A_DIRECTORY:
            return "STATUS_NOT_A_DIRECTORY";
    }
    // Reached when no case matched, since the switch has no default. The longest text is 9 + 8 + 1
    // = 18 characters and a NUL, which fits in 32 bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "NtStatus(%X)", static_cast<unsigned>(status));
    return buf;
}

}  // namespace tessel::rdpdr
