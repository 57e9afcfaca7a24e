// file::Target, file::OpenOptions and file::Metadata: a path of either side, what an open
// asks for, and the metadata of either side. The command family picks the side; the path
// text never does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "corvash/sftp/attributes.hpp"
#include "corvash/sftp/packet.hpp"
#include "file/core/sftp_channel.hpp"
#include "platform/local_fs.hpp"

namespace tolvarin::file {

// A local path as the command gave it; drive letters are resolved when it is used.
struct LocalTarget {
    std::filesystem::path path;
};
// A remote path on one session; holding it keeps the session object alive.
struct RemoteTarget {
    std::shared_ptr<SftpChannel> channel;
    std::string path;
};
using Target = std::variant<LocalTarget, RemoteTarget>;

// "local `{path}`" or "remote `{path}`".
[[nodiscard]] std::string display(const Target& target);
// The same side and session with another path (a remote path as lossy UTF-8).
[[nodiscard]] Target with_path(const Target& target, const std::filesystem::path& path);

// One record for both sides: the local switches and the SFTP open flags.
struct OpenOptions {
    platform::fs::OpenSwitches local;
    std::uint32_t flags = 0;

    // Read a file.
    [[nodiscard]] static OpenOptions read() { return {{.read = true}, corvash::sftp::kOpenRead}; }
    // Write into an existing file at an offset.
    [[nodiscard]] static OpenOptions write() {
        return {{.write = true}, corvash::sftp::kOpenWrite};
    }
    // Write at the end of an existing file. Locally every write(2) lands at the end, so that
    // appends through another name of the file (or by another program) never overwrite each
    // other. Remotely plain WRITE at the offset the size gave: a server need not honour APPEND,
    // nor keep pipelined writes in order under it.
    [[nodiscard]] static OpenOptions append() {
        return {{.write = true, .append = true}, corvash::sftp::kOpenWrite};
    }
    // Create a file that must not exist yet (a transfer's temporary target).
    [[nodiscard]] static OpenOptions create_new() {
        return {
            {.write = true, .create_new = true},
            corvash::sftp::kOpenWrite | corvash::sftp::kOpenCreate | corvash::sftp::kOpenExclusive};
    }
    // Create a file or empty an existing one.
    [[nodiscard]] static OpenOptions create_truncate() {
        return {
            {.write = true, .truncate = true, .create = true},
            corvash::sftp::kOpenWrite | corvash::sftp::kOpenCreate | corvash::sftp::kOpenTruncate};
    }
};

// Remote attributes or local metadata, in that order.
using Metadata = std::variant<corvash::sftp::FileAttributes, platform::fs::LocalMetadata>;

}  // namespace tolvarin::file
