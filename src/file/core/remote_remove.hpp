// Removing a remote directory tree over one SFTP session, bottom-up and in parallel: one task
// per subdirectory, file removals bounded by a limiter shared by every level, and listings
// bounded by one of their own so that a wide tree stays within the server's handle limit.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvash/sftp/session.hpp"

namespace tolvarin::file::sftp {

// File removals in flight at once for one tree.
inline constexpr std::size_t kRemovePermits = 8;
// Directory listings open at once for one tree (each holds a server handle while it reads).
inline constexpr std::size_t kListPermits = 8;

// A failure of the walk: its context ("remove file: /x/y") and the causes below it.
struct RemoveError {
    std::vector<std::string> chain;
    // The chain joined by ": ".
    [[nodiscard]] std::string to_string() const;
};

// What one removal shares across all its levels. Counts are kept for tests and benchmarks.
struct RemoveLimits {
    std::size_t remove_permits = kRemovePermits;
    std::size_t list_permits = kListPermits;
};

// Removes `path` and everything below it. A directory is removed only after all it listed
// has been removed; the first failure ends the walk and cancels the rest (requests already
// sent are not recalled). Entries whose names are empty or hold "/" or NUL fail the listing
// of their directory: no path is built from them. Completes when every task it started has
// ended. Cancelling the awaiting task cancels the whole walk.
boost::asio::awaitable<std::expected<void, RemoveError>> remove_dir_all(
    std::shared_ptr<corvash::sftp::SftpSession> session, std::string path,
    RemoveLimits limits = {});

// The path of entry `name` in directory `dir`: "/" between them unless `dir` ends with "/".
[[nodiscard]] std::string child_path(const std::string& dir, const std::string& name);

}  // namespace tolvarin::file::sftp
