// The files and directories the server holds open on the session's redirected drives, under
// the 32-bit ids returned in create responses. One table per session, shared by all its
// drives and reached only through the drive backend, one request at a time (no lock).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/confined_fs.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::rdp::drive {

// One entry of a listing read ahead: its raw name, and its facts (or the error reading
// them), the link's own for a link.
struct ListedEntry {
    std::string name;
    std::expected<platform::confined::FileFacts, platform::confined::FileError> facts;
};

// A directory listing in progress: the open directory stream, the directory's path relative
// to the drive's root, the name filter (absent: every name), and the entries read ahead. The
// server asks for one entry per request; reading them (names and facts) a batch at a time, as
// a directory buffer of the platform's own does, keeps the file system's work together.
struct DirectoryEnumeration {
    platform::confined::DirListing listing;
    std::string directory;
    std::optional<std::string> pattern;
    // The batch read ahead, given out from `next` on; the vector keeps its room from batch to
    // batch.
    std::vector<ListedEntry> ahead;
    std::size_t next = 0;
    // The stream's end or error, met while reading ahead: given once `ahead` is empty.
    std::optional<std::optional<platform::confined::FileError>> ended;
};

// One open object. Dropping it closes its listing, and its descriptor once no read response
// still to be encoded shares it; it never deletes.
struct FileEntry {
    // Null for a directory. Shared with the read responses that read while they are encoded,
    // so that the descriptor they read stays this file's until they are done.
    std::shared_ptr<const platform::OwnedFd> file;
    std::optional<DirectoryEnumeration> enumeration;
    std::filesystem::path path;  // under the drive's root; replaced by a rename
    std::string relative;        // the same path relative to the root, '/'-joined
    std::shared_ptr<const platform::confined::ConfinedRoot> root;
    std::uint32_t device_id = 0;
    bool is_directory = false;
    bool delete_on_close = false;
    bool writable = false;  // the handle was opened for writing
};

class FileTable {
  public:
    // Entries held at most; an insert is refused once this many are open.
    static constexpr std::size_t MAX_OPEN = 65'536;

    // Stores the entry under a fresh id (1, 2, ... 0xFFFFFFFF, then 1 again, skipping ids in
    // use; never 0). Nothing when the table is full: the entry is dropped (its handles
    // closed) and a warning written.
    [[nodiscard]] std::optional<std::uint32_t> insert(FileEntry entry);
    [[nodiscard]] const FileEntry* get(std::uint32_t id) const;
    [[nodiscard]] FileEntry* get_mut(std::uint32_t id);
    // Takes the entry out; the caller decides what happens before it is dropped.
    [[nodiscard]] std::optional<FileEntry> remove(std::uint32_t id);
    [[nodiscard]] std::size_t len() const noexcept { return entries_.size(); }

    // For tests of the wrap-around: the next id tried.
    void set_next_file_id_for_test(std::uint32_t next) noexcept { next_file_id_ = next; }

  private:
    std::unordered_map<std::uint32_t, FileEntry> entries_;
    std::uint32_t next_file_id_ = 1;
};

}  // namespace tolvarin::rdp::drive
