// Directory listings of either side and single-path descriptions, shared by sftp_list,
// file_list, sftp_info and file_info: filter defaults and compilation, the remote read with
// its order, the local enumeration that streams slices of 10 while it reads, and the drive
// list. Logging goes to the caller's log target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "file/core/file_error.hpp"
#include "file/core/file_info.hpp"
#include "file/core/glob.hpp"
#include "file/core/sftp_channel.hpp"
#include "shell/shell.hpp"

namespace tolvarin::file {

// Entries per channel message of a listing.
inline constexpr std::size_t kListSlice = 10;

struct ListRequest {
    std::string path;
    std::optional<std::string> filter;  // none: "*"
    std::optional<bool> show_hidden;    // none: true
    shell::Channel channel;
};

// "filter parse failed: {:#}" as invalid-parameter.
[[nodiscard]] std::expected<Glob, CommandError> compile_filter(const std::string& filter);

// The whole remote directory (last reply's entries first), filtered and sent in slices of
// 10. Fails before sending anything when the directory cannot be read.
boost::asio::awaitable<std::expected<void, CommandError>> list_remote(
    std::shared_ptr<SftpChannel> channel, std::string id, ListRequest request);

// The local directory, or the drive list for "/". A local enumeration that has begun never
// fails: bad entries are left out and failed sends logged.
boost::asio::awaitable<std::expected<void, CommandError>> list_local(ListRequest request);

// The FileInfo of one path of either side, named by the whole path text.
boost::asio::awaitable<std::expected<FileInfo, CommandError>> describe(Target target,
                                                                       std::string name);

}  // namespace tolvarin::file
