// The operations of either side that several commands share: open, metadata, file removal,
// rename and existence. Each takes targets of one side and answers with its value or the
// command error of the file services' error convention (file_error.hpp).
#pragma once

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "file/core/file_error.hpp"
#include "file/core/file_handle.hpp"
#include "file/core/target.hpp"

namespace tolvarin::file {

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, CommandError>>;

// Opens a local file with exactly these switches on the blocking pool. not-found,
// permission-denied and already-exists carry "[local] file {path}"; any other kind gives
// internal-error "[local] open file: {kind}" without the path.
Outcome<platform::OwnedFd> read_local_file(platform::fs::OpenSwitches switches,
                                           std::filesystem::path path);

// Local: read_local_file with options.local. Remote: OPEN with options.flags and no
// attributes; a failure is internal-error "[remote] open file: {client error}".
Outcome<FileHandle> open(OpenOptions options, Target target);

// Follows links on both sides. Local: "[local] path {path}" for not-found and
// permission-denied, "[local] get metadata: {kind}" otherwise. Remote: "[remote] get metadata".
Outcome<Metadata> metadata(Target target);

// Local: "[local] file {path}", "[local] {path} is dir", "[local] remove file: {kind}".
// Remote: "[remote] remove file".
Outcome<void> remove_file(Target target);

// Both paths on one side; one of each fails with "rename: Invalid new path" and touches
// nothing. Local: rename(2) (replaces a target file): "[local] file {} or {}" for not-found
// and permission-denied, "[local] rename: {kind}" otherwise. Remote, on the session of `from`:
// posix-rename@openssh.com where the server announced it (atomic replace); otherwise the
// target is removed first, but only when the old path exists and the paths differ, so a
// rename that cannot succeed never loses the target. Errors: "[remote] rename".
Outcome<void> rename(Target from, Target to);

// Local: stat following links; missing (or under a missing directory) is false;
// "[local] path {}" for permission-denied, "[local] try exist: {kind}" otherwise.
// Remote: STAT; NoSuchFile is false; any other error "[remote] try exist".
Outcome<bool> try_exists(Target target);

}  // namespace tolvarin::file
