// The one metadata type of the platform's folder facilities (the local file services, the
// confined folder of a redirected drive, the walks beneath a held directory): the shape of a
// Windows file's attribute word, reparse tag, size and file times.
//
// Stand-ins: a symbolic link is a name-surrogate reparse point; no creation time where the file
// system keeps no birth time (the last write stands in). Which further attribute a facility
// sets is its own rule: the file services call a name beginning with "." hidden, the redirected
// drive calls a file without any write permission bit read-only.
#pragma once

#include <cstdint>

namespace tolvarin::platform::fs {

// Windows file attribute bits and the one reparse tag this platform produces.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseNameSurrogate = 0x20000000;
// 100-nanosecond ticks from 1601-01-01 to 1970-01-01.
inline constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

// The metadata of one path: attributes, reparse tag, size and times in 100-ns ticks since
// 1601-01-01 UTC (signed: a time before 1601 is negative).
struct Metadata {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
    std::uint64_t size = 0;
    std::int64_t creation = 0;
    std::int64_t last_access = 0;
    std::int64_t last_write = 0;

    [[nodiscard]] bool is_dir() const noexcept { return (attributes & kAttrDirectory) != 0; }
    [[nodiscard]] bool is_symlink() const noexcept {
        return (attributes & kAttrReparsePoint) != 0 && (reparse_tag & kReparseNameSurrogate) != 0;
    }
    [[nodiscard]] bool is_real_directory() const noexcept { return is_dir() && !is_symlink(); }
};

}  // namespace tolvarin::platform::fs
