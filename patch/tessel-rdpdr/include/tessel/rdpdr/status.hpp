// NTSTATUS values the client answers device I/O requests with.
#pragma once

#include <cstdint>
#include <string>

namespace tessel::rdpdr {

// Any 32-bit value is a valid NtStatus; the named ones are those the drive backend uses.
enum class NtStatus : std::uint32_t {
    STATUS_SUCCESS = 0x00000000,
    STATUS_NO_MORE_FILES = 0x80000006,
    STATUS_UNSUCCESSFUL = 0xC0000001,
    STATUS_NOT_IMPLEMENTED = 0xC0000002,
    STATUS_NO_SUCH_FILE = 0xC000000F,
    STATUS_ACCESS_DENIED = 0xC0000022,
    STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
    STATUS_NOT_SUPPORTED = 0xC00000BB,
    STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101,
    STATUS_NOT_A_DIRECTORY = 0xC0000103,
};

// The value's name ("STATUS_SUCCESS", ...), or "NtStatus(" + upper-case hex + ")" for others.
[[nodiscard]] std::string to_string(NtStatus status);

}  // namespace tessel::rdpdr
