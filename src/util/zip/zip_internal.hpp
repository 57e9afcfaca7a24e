// Pieces shared by the archive writer and reader: the descriptor-backed I/O that minizip is
// given, the ".tmp" names, the no-replace move, and error builders.
#pragma once

#include <minizip/ioapi.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/local_fs.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::util::zip {

[[nodiscard]] bool valid_utf8(std::string_view s);

// The operating system's text for errno `code` (or a file error), as a chained error with
// `what` first.
[[nodiscard]] ZipError os_error(std::string_view what, int code);
[[nodiscard]] ZipError os_error(std::string_view what, const platform::fs::FsError& error);

// minizip file functions over an open descriptor: pass a pointer to its OwnedFd as the
// "path". The descriptor is neither opened nor closed by minizip; reads and writes name their
// offsets, so its file position is left alone.
[[nodiscard]] zlib_filefunc64_def fd_file_functions();

// ".tmp" and six random characters of A-Z, a-z, 0-9.
[[nodiscard]] std::string temp_name();

// rename without replacing anything at `to` (renameat2 RENAME_NOREPLACE).
[[nodiscard]] std::expected<void, ZipError> move_no_replace(const std::string& from,
                                                            const std::string& to);

// A path text through the drive table ("C:\x" and the like); other texts unchanged.
[[nodiscard]] std::expected<std::string, ZipError> os_path(const std::string& text);

}  // namespace tolvarin::util::zip
