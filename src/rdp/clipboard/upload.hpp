// Serving the server's file contents requests from the local files of an upload session: a
// SIZE request answers the recorded size, a RANGE request the bytes read from the file. The
// session is the one bound to the request's clip data id (the server's lock of that list),
// else the upload session made last. Each request runs in a task of its own; the answer goes
// to the session loop as SubmitFileContents.
// Every record goes to the upload target at warn level and ends with ", id: <session id>".
// Threads: the entry points may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/clipboard/file_transfer.hpp"
#include "tessel/cliprdr/file_list.hpp"

namespace tolvarin::rdp::clipboard {

// The largest range one request may ask for; a larger request is answered with a failure, so
// no allocation is sized from the server's number beyond this (64 MiB).
inline constexpr std::uint32_t MAX_UPLOAD_RANGE = 67'108'864;

// While uploads are paused: queues the request and signals the upload notification.
// Otherwise: counts the upload in the tracker and starts upload_task (which ends it).
void start_upload(std::shared_ptr<const FileTransferContext> context,
                  tessel::cliprdr::FileContentsRequest request);

// Answers one request; the tracker's begin() must have been called for it (it calls end()).
boost::asio::awaitable<void> upload_task(std::shared_ptr<const FileTransferContext> context,
                                         tessel::cliprdr::FileContentsRequest request);

// The server locked the local list under `clip_data_id`: requests naming it are served from
// the upload session made last at this moment, even after a newer list is offered.
void bind_upload_lock(const FileTransferContext& context, std::uint32_t clip_data_id);
// The server released that lock.
void release_upload_lock(const FileTransferContext& context, std::uint32_t clip_data_id);

// The local files the processor offers: entries it would leave out of the list (empty name,
// a wire name above 259 UTF-16 units, an absolute name while the server takes no paths) are
// dropped here too, so the upload session's indexes are the list's indexes.
[[nodiscard]] std::vector<transfer::TransferFile> offerable_upload_files(
    std::vector<transfer::TransferFile> files, bool server_wants_no_paths);

// The descriptor the processor offers for a local file: its name split into the relative path
// before the last "\" and the name after it, attributes, size and last write time.
[[nodiscard]] tessel::cliprdr::FileDescriptor upload_descriptor(const transfer::TransferFile& file);

}  // namespace tolvarin::rdp::clipboard
