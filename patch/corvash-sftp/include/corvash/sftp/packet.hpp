// Every packet of SFTP protocol version 3 as a value, with the frame encoder and the decoder
// of one frame body. Frame: uint32 length (type byte + payload), type byte, payload.
//
// Strings: names, paths, long names, messages, language tags and extension names and values
// are UTF-8 text; decoding replaces invalid sequences by U+FFFD. Handles are opaque byte
// strings, kept exactly as the server sent them (servers hand out non-UTF-8 handle bytes, and
// an altered handle would break every later request on it). WRITE and DATA carry bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvash/sftp/attributes.hpp"
#include "corvash/sftp/cursor.hpp"
#include "corvash/sftp/error.hpp"

namespace corvash::sftp {

// A server's handle: raw bytes, never interpreted.
using Handle = std::string;
// Extension pairs of INIT and VERSION: a later pair with a name already seen replaces it.
using Extensions = std::map<std::string, std::string>;

// Open flags of protocol version 3.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kLimitsExtension = "limits@openssh.com";
inline constexpr std::string_view kFsyncExtension = "fsync@openssh.com";
inline constexpr std::string_view kStatvfsExtension = "statvfs@openssh.com";
inline constexpr std::string_view kHardlinkExtension = "hardlink@openssh.com";
// A rename that replaces an existing target in one step (rename(2) on the server).
inline constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";

namespace packet {

struct Init {
    std::uint32_t version = kProtocolVersion;
    Extensions extensions;
    friend bool operator==(const Init&, const Init&) = default;
};
struct Version {
    std::uint32_t version = kProtocolVersion;
    Extensions extensions;
    friend bool operator==(const Version&, const Version&) = default;
};
struct Open {
    std::uint32_t id = 0;
    std::string filename;
    std::uint32_t pflags = 0;
    FileAttributes attrs;
    friend bool operator==(const Open&, const Open&) = default;
};
struct Close {
    std::uint32_t id = 0;
    Handle handle;
    friend bool operator==(const Close&, const Close&) = default;
};
struct Read {
    std::uint32_t id = 0;
    Handle handle;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    friend bool operator==(const Read&, const Read&) = default;
};
struct Write {
    std::uint32_t id = 0;
    Handle handle;
    std::uint64_t offset = 0;
    Bytes data;
    friend bool operator==(const Write&, const Write&) = default;
};
struct Lstat {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const Lstat&, const Lstat&) = default;
};
struct Fstat {
    std::uint32_t id = 0;
    Handle handle;
    friend bool operator==(const Fstat&, const Fstat&) = default;
};
struct SetStat {
    std::uint32_t id = 0;
    std::string path;
    FileAttributes attrs;
    friend bool operator==(const SetStat&, const SetStat&) = default;
};
struct FSetStat {
    std::uint32_t id = 0;
    Handle handle;
    FileAttributes attrs;
    friend bool operator==(const FSetStat&, const FSetStat&) = default;
};
struct OpenDir {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const OpenDir&, const OpenDir&) = default;
};
struct ReadDir {
    std::uint32_t id = 0;
    Handle handle;
    friend bool operator==(const ReadDir&, const ReadDir&) = default;
};
struct Remove {
    std::uint32_t id = 0;
    std::string filename;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct MkDir {
    std::uint32_t id = 0;
    std::string path;
    FileAttributes attrs;
    friend bool operator==(const MkDir&, const MkDir&) = default;
};
struct RmDir {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const RmDir&, const RmDir&) = default;
};
struct RealPath {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const RealPath&, const RealPath&) = default;
};
struct Stat {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const Stat&, const Stat&) = default;
};
struct Rename {
    std::uint32_t id = 0;
    std::string oldpath;
    std::string newpath;
    friend bool operator==(const Rename&, const Rename&) = default;
};
struct ReadLink {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const ReadLink&, const ReadLink&) = default;
};
// linkpath: the link to create; targetpath: what it points to (the order on the wire).
struct Symlink {
    std::uint32_t id = 0;
    std::string linkpath;
    std::string targetpath;
    friend bool operator==(const Symlink&, const Symlink&) = default;
};
struct Status {
    std::uint32_t id = 0;
    SftpStatusCode status_code = SftpStatusCode::Ok;
    std::string error_message;
    std::string language_tag;
    friend bool operator==(const Status&, const Status&) = default;
};
struct HandleReply {
    std::uint32_t id = 0;
    Handle handle;
    friend bool operator==(const HandleReply&, const HandleReply&) = default;
};
struct Data {
    std::uint32_t id = 0;
    Bytes data;
    friend bool operator==(const Data&, const Data&) = default;
};
struct File {
    std::string filename;
    std::string longname;
    FileAttributes attrs;
    friend bool operator==(const File&, const File&) = default;
};
struct Name {
    std::uint32_t id = 0;
    std::vector<File> files;
    friend bool operator==(const Name&, const Name&) = default;
};
struct Attrs {
    std::uint32_t id = 0;
    FileAttributes attrs;
    friend bool operator==(const Attrs&, const Attrs&) = default;
};
struct Extended {
    std::uint32_t id = 0;
    std::string request;
    Bytes data;
    friend bool operator==(const Extended&, const Extended&) = default;
};
struct ExtendedReply {
    std::uint32_t id = 0;
    Bytes data;
    friend bool operator==(const ExtendedReply&, const ExtendedReply&) = default;
};

}  // namespace packet

// One variant per packet type, in the order of the type numbers.
using Packet =
    std::variant<packet::Init, packet::Version, packet::Open, packet::Close, packet::Read,
                 packet::Write, packet::Lstat, packet::Fstat, packet::SetStat, packet::FSetStat,
                 packet::OpenDir, packet::ReadDir, packet::Remove, packet::MkDir, packet::RmDir,
                 packet::RealPath, packet::Stat, packet::Rename, packet::ReadLink, packet::Symlink,
                 packet::Status, packet::HandleReply, packet::Data, packet::Name, packet::Attrs,
                 packet::Extended, packet::ExtendedReply>;

// The type byte of a packet value.
[[nodiscard]] std::uint8_t packet_type(const Packet& p);
// The request id; absent for Init and Version.
[[nodiscard]] std::optional<std::uint32_t> request_id(const Packet& p);
// True for the reply kinds a client accepts from a server (VERSION, STATUS, HANDLE, DATA,
// NAME, ATTRS, EXTENDED_REPLY).
[[nodiscard]] bool is_reply(const Packet& p);

// The complete frame of one packet: length, type, payload. No packet value fails today; the
// result admits a protocol error so that callers handle one shape.
[[nodiscard]] std::expected<Bytes, Error> encode_packet(const Packet& p);

// The frame of a WRITE built straight from the caller's bytes (no intermediate copy); the
// same bytes encode_packet gives for the equivalent packet::Write.
[[nodiscard]] Bytes encode_write(std::uint32_t id, std::span<const std::uint8_t> handle,
                                 std::uint64_t offset, std::span<const std::uint8_t> data);

// The same, written into `out` (cleared first) so that a pooled buffer can be reused.
void encode_write_into(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> handle,
                       std::uint64_t offset, std::span<const std::uint8_t> data);

// Bytes a frame adds around a WRITE's data: length, type, id, handle count, offset, data
// count (4 + 1 + 4 + 4 + 8 + 4) plus the handle itself.
inline constexpr std::size_t kWriteFrameOverhead = 25;

// Decodes one frame body (type byte first, the length already removed). Reads fields from
// the front; bytes after the last field are ignored. The packet owns copies of its strings.
[[nodiscard]] std::expected<Packet, Error> decode_packet(std::span<const std::uint8_t> body);

}  // namespace corvash::sftp
