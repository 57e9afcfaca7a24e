// The drive backend: carries out, beneath the shared folders of one RDP session, the file
// requests the server sends for its redirected drives, and completes the session's mounts
// when the server answers a device announce.
//
// Confinement: a server path is first checked by `resolve_server_path` (no "." or "..", no
// control or reserved characters, the result beneath the root), and every open, create,
// removal and rename target is then resolved by the kernel beneath the root's descriptor
// (platform/confined_fs.hpp), never by opening a joined path. A link is followed only to a
// target beneath the root; the facts of a link whose target lies outside are the link's own.
//
// Names are compared case-sensitively, as the local file system does; the volume is reported
// as "FAT32" labelled "DriveRedirect" with serial 0x12345678 whatever lies below.
//
// Threads: called on the session's task, one request at a time (no lock of its own); the
// registry it shares has its own locking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/confined_fs.hpp"
#include "rdp/drive/file_table.hpp"
#include "rdp/drive/registry.hpp"
#include "tessel/rdpdr/backend.hpp"
#include "tessel/rdpdr/status.hpp"

namespace tolvarin::rdp::drive {

// A server path resolved under a drive's root: the local path (for logs and the entry) and
// the same path relative to the root, '/'-joined ("" for the root itself).
struct ResolvedPath {
    std::filesystem::path local;
    std::string relative;
};

// Skips leading separators, splits on '\' and '/', drops empty components; "." or ".." is
// STATUS_ACCESS_DENIED, a byte below 0x20 or one of " * : < > ? | is STATUS_NO_SUCH_FILE.
[[nodiscard]] std::expected<ResolvedPath, tessel::rdpdr::NtStatus> resolve_server_path(
    const std::filesystem::path& root, std::string_view server_path);

// The status for a failed local call.
[[nodiscard]] tessel::rdpdr::NtStatus status_of(const platform::confined::FileError& error);

// '?' one character, '*' any run; ASCII letters compared without case, all else exactly.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view name);

// FILETIME of 1970-01-01: no time earlier than this is reported.
inline constexpr std::int64_t MIN_REPORTED_TIME = platform::confined::kUnixEpochTicks;
// The largest read served in one request (64 MiB).
inline constexpr std::uint32_t MAX_READ_LENGTH = 67'108'864;

class DriveBackend final : public tessel::rdpdr::DeviceBackend {
  public:
    DriveBackend(std::string session_id, std::shared_ptr<DriveRegistry> registry);

    std::expected<void, tessel::core::PduError> handle_device_announce_response(
        const tessel::rdpdr::ServerDeviceAnnounceResponse& response) override;
    std::expected<void, tessel::core::PduError> handle_smartcard_call(
        const tessel::rdpdr::DeviceControlRequest<tessel::rdpdr::ScardIoCtlCode>& request,
        const tessel::rdpdr::ScardCall& call) override;
    std::expected<tessel::svc::SvcMessages, tessel::core::PduError> handle_drive_io_request(
        tessel::rdpdr::ServerDriveIoRequest&& request) override;
    std::string debug_string() const override;

    [[nodiscard]] const FileTable& file_table() const noexcept { return file_table_; }
    [[nodiscard]] std::int64_t volume_created() const noexcept { return volume_created_; }

  private:
    struct Handlers;
    friend struct Handlers;

    struct OpenRoot {
        std::shared_ptr<const std::filesystem::path> path;
        std::shared_ptr<const platform::confined::ConfinedRoot> root;
    };
    // The device's root folder, held open (kept while the registry names the same folder).
    [[nodiscard]] std::expected<OpenRoot, platform::confined::FileError> open_root(
        std::uint32_t device_id, const std::shared_ptr<const std::filesystem::path>& path);

    std::shared_ptr<const std::string> session_id_;  // shared with reads done while encoding
    std::shared_ptr<DriveRegistry> registry_;
    FileTable file_table_;
    std::int64_t volume_created_ = 0;
    std::unordered_map<std::uint32_t, OpenRoot> roots_;
};

}  // namespace tolvarin::rdp::drive
