// The local file system as the file services expect it: error kinds with their fixed texts,
// opens with the six switches, metadata in the shape of Windows file attributes and file
// times, one-entry-at-a-time directory reads, rename, removal, existence and the drive table
// that maps drive letters onto folders of this machine.
//
// Stand-ins (this platform has no such interfaces): no share modes, so another holder never
// makes an open "resource busy"; no hidden attribute, so a name beginning with "." counts as
// hidden; a symbolic link is a name-surrogate reparse point; drive letters come from a table
// ("C:" is "/" unless a test maps it elsewhere). Every call blocks: run it on the blocking pool.
// Thread safety: all calls may run on any thread; the drive table takes a lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs_error.hpp"
#include "platform/fs_metadata.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform::fs {

// The six switches of an open. Files are opened close-on-exec; a file the open creates gets
// `create_mode` (0666 unless the caller says otherwise) less the umask.
struct OpenSwitches {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool create_new = false;  // fails with AlreadyExists when the path exists
    unsigned create_mode = 0666;
};

// open(2). Switches that make no sense together (no access, truncate without write) fail
// with InvalidInput before the system is asked.
[[nodiscard]] std::expected<OwnedFd, FsError> open_file(const std::filesystem::path& path,
                                                        OpenSwitches switches);

// The folder facilities' one metadata type (fs_metadata.hpp); the file services' rule adds
// the hidden bit for a name beginning with ".".
using LocalMetadata = Metadata;

// statx of the path, following links or not. A last component beginning with "." is hidden.
[[nodiscard]] std::expected<LocalMetadata, FsError> metadata(const std::filesystem::path& path,
                                                             bool follow_links);

// Reads a directory one entry at a time, in the system's order, without "." and "..".
class DirReader {
  public:
    struct Entry {
        std::string name;                                // the raw bytes of the name
        std::expected<LocalMetadata, FsError> metadata;  // of the entry itself, links not followed
    };
    [[nodiscard]] static std::expected<DirReader, FsError> open(const std::filesystem::path& dir);
    // The next entry; nothing at the end; an error for a failed read (the reader stays usable).
    [[nodiscard]] std::optional<std::expected<Entry, FsError>> next();

  private:
    struct Closer {
        void operator()(void* dir) const;
    };
    explicit DirReader(void* dir) : dir_(dir) {}
    std::unique_ptr<void, Closer> dir_;
};

// rename(2): an existing target file is replaced.
[[nodiscard]] std::expected<void, FsError> rename(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);
// unlink(2). A directory gives IsADirectory (Linux says EISDIR; a few systems EPERM).
[[nodiscard]] std::expected<void, FsError> remove_file(const std::filesystem::path& path);
// stat(2), following links: true when it succeeds, false for ENOENT and ENOTDIR.
[[nodiscard]] std::expected<bool, FsError> try_exists(const std::filesystem::path& path);

// The drive table: drive letters and the folders they stand for. "C:" maps to "/" at start.
// Letters are upper case; a lower-case letter is taken as its upper-case form.
void map_drive(char letter, std::filesystem::path root);
void unmap_drive(char letter);
// The mapped letters, A to Z.
[[nodiscard]] std::vector<char> drive_letters();

// A path text as a local path: "C:", "C:/x" and "C:\x" go through the drive table ("\"
// becomes "/"); an unknown letter is NotFound; every other text is the path it is.
[[nodiscard]] std::expected<std::filesystem::path, FsError> local_path(std::string_view text);
// Whether the text begins with a drive letter and ":" followed by its end, "/" or "\".
[[nodiscard]] bool has_drive_prefix(std::string_view text);

}  // namespace tolvarin::platform::fs
