// The attribute record (ATTRS of protocol version 3) carried by OPEN, SETSTAT, FSETSTAT,
// MKDIR, ATTRS and every NAME entry, with its wire codec and the permission word's layout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvash/sftp/cursor.hpp"
#include "corvash/sftp/error.hpp"

namespace corvash::sftp {

// Bits of the ATTRS flags word.
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrAcModTime = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// The file-type field of the permission word (compare permissions & kFileTypeMask).
inline constexpr std::uint32_t kFileTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeSymlink = 0xA000;
inline constexpr std::uint32_t kTypeCharDevice = 0x2000;
inline constexpr std::uint32_t kTypeBlockDevice = 0x6000;
inline constexpr std::uint32_t kTypeFifo = 0x1000;
inline constexpr std::uint32_t kTypeSocket = 0xC000;
// The rwx bits for owner, group and others, as listings render them.
inline constexpr std::uint32_t kRightsMask = 0x1FF;

struct FileAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> user;  // never on the wire; see fill_user_group
    std::optional<std::uint32_t> gid;
    std::optional<std::string> group;  // never on the wire; see fill_user_group
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;  // seconds since 1970-01-01 UTC
    std::optional<std::uint32_t> mtime;

    // Appends the ATTRS structure. uid/gid and atime/mtime travel in pairs: an absent half
    // of a present pair is written as 0. user and group are never written. Never fails.
    void encode(Bytes& out) const;

    // Reads one ATTRS structure. No byte at all left gives a record with nothing present.
    // With the extended flag, the count of extension pairs is read and the pairs are
    // skipped, so whatever follows (the next NAME entry) is read from the right place.
    // Unknown flag bits are ignored. Fails only on a short frame.
    [[nodiscard]] static std::expected<FileAttributes, Error> decode(Cursor& in);

    // Fills user and group, where absent, from an ls -l style long name (mode, links, owner,
    // group, ...): the third and fourth white-space separated words, else the decimal uid
    // and gid. Owner and group are decided independently.
    void fill_user_group(std::string_view longname);

    [[nodiscard]] FileAttributes clone() const { return *this; }

    friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

}  // namespace corvash::sftp
