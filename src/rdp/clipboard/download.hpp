// Fetching the files of a server file list into the download session's folder: the empty files
// are created at once, then the files are fetched one at a time in index order, each in ranges
// of 131,072 bytes with up to RANGES_IN_FLIGHT ranges asked for at once. Every range has a
// stream id of its own (the first one the file's), so an answer lands at its range's place
// whatever order answers are handled in. A descriptor without a size is first sized with a
// SIZE request. When every file is in, the completion task (completion.hpp) puts the list on
// the local clipboard and releases the server's lock.
//
//   start_file_downloads ──▶ empty files, notify, first ranges ──▶ download_session_task
//   on_contents_response ──▶ file_contents_response ──▶ write range ──▶ next ranges
//                                                   └─▶ file complete ──▶ advance_download_session
//
// Every record goes to the download target at warn level and ends with ", id: <session id>".
// Threads: the entry points may be called from any thread; their work runs in detached tasks
// on the runtime, file writes on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "rdp/clipboard/file_transfer.hpp"
#include "tessel/cliprdr/file_contents.hpp"

namespace tolvarin::rdp::clipboard {

// Ranges of one file asked for before their answers arrive. With one range per round trip a
// copy ran at 128 KiB per round trip (3 MiB/s at 40 ms); 16 keep 2 MiB in flight, the window
// of OpenSSH's sftp (64 requests of 32 KiB), which fills a link of 50 MiB/s at 40 ms and
// bounds the answers in flight to 2 MiB of memory.
inline constexpr std::size_t RANGES_IN_FLIGHT = 16;

// The process-wide stream id counter: starts at 1, never hands out 0 (wraps to 1).
[[nodiscard]] std::uint32_t next_stream_id();
// For tests of the wrap-around.
void set_next_stream_id_for_tests(std::uint32_t value);

// Starts the download of a session made by TransferManager::create_download_session and
// returns at once. A session that is gone by then starts nothing (and sends no unlock).
void start_file_downloads(std::shared_ptr<const FileTransferContext> context,
                          transfer::TransferSessionId session);

// Hands one FileContentsResponse (as the processor delivered it: a refusal has empty data and
// is_error set) to a task of its own and returns at once.
void file_contents_response(std::shared_ptr<const FileTransferContext> context,
                            tessel::cliprdr::FileContentsResponse response);

// The awaitable forms of the above, for callers that want to know when the work is done.
boost::asio::awaitable<void> start_file_downloads_task(
    std::shared_ptr<const FileTransferContext> context, transfer::TransferSessionId session);
boost::asio::awaitable<void> file_contents_response_task(
    std::shared_ptr<const FileTransferContext> context,
    tessel::cliprdr::FileContentsResponse response);

// Starts the next file of the session: the first Pending one (by index) without a stream.
void advance_download_session(const FileTransferContext& context,
                              transfer::TransferSessionId session);

}  // namespace tolvarin::rdp::clipboard
