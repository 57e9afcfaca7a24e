// The completion waiter of one download session: waits until every file is in (or the session
// shows no activity for the idle limit), then puts the downloaded top-level files and folders on
// the local clipboard as a file list and releases the server's lock. Every path through it ends
// with the unlock of the session's clip data id, when it has one, sent exactly once.
// Threads: a detached task on the runtime; it never holds a manager lock while it waits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/clipboard/file_transfer.hpp"

namespace tolvarin::rdp::clipboard {

boost::asio::awaitable<void> download_session_task(
    std::shared_ptr<const FileTransferContext> context, transfer::TransferSessionId session,
    std::optional<std::uint32_t> clip_data_id);

// The local paths of the session's top-level entries, from each file's local path (so a name
// renamed for a conflict or with replaced characters is the one listed), each once, in index
// order. Entries without a path are left out.
[[nodiscard]] std::vector<std::filesystem::path> top_level_paths(
    const transfer::TransferSession& session, const std::filesystem::path& session_dir);

// True while the session has a Pending file that still needs data: its size is unknown (a
// SIZE request is due or outstanding) or above 0.
[[nodiscard]] bool is_unfinished(const transfer::TransferSession& session);

}  // namespace tolvarin::rdp::clipboard
