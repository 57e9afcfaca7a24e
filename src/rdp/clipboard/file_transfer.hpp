// What the clipboard file transfers (download of a server file list, upload of the local one)
// need of the session's clipboard: the transfer manager, the way to the session loop, the local
// clipboard's file-list writer, the upload gate, and the notification that reports downloads.
// The backend builds one FileTransferContext per RDP session and hands it to the entry points
// of download.hpp, completion.hpp and upload.hpp.
//
// Threads: the context is immutable once built and shared by the transfer tasks; each member
// is thread-safe itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdp/clipboard/upload_gate.hpp"
#include "rdp/transfer/manager.hpp"
#include "tessel/cliprdr/file_contents.hpp"

namespace tolvarin::rdp::clipboard {

inline constexpr std::string_view DOWNLOAD_TARGET =
    "tolvarin_desktop_lib::rdp::clipboard::download";
inline constexpr std::string_view UPLOAD_TARGET = "tolvarin_desktop_lib::rdp::clipboard::upload";

// The three clipboard events the transfers send to the session loop. Each returns an error
// text only when the loop is gone (the event channel is closed); the backend maps them onto
// ClipboardEvent::RequestFileContents, SubmitFileContents and UnlockClipboardData.
struct FileTransferSink {
    // The session asks the server (through the processor) for a size or a range.
    std::function<std::expected<void, std::string>(tessel::cliprdr::FileContentsRequest,
                                                   transfer::TransferSessionId)>
        request_file_contents;
    // The session answers a server request; `is_error` set means CB_RESPONSE_FAIL, no data.
    std::function<std::expected<void, std::string>(tessel::cliprdr::FileContentsResponse)>
        submit_file_contents;
    // The session releases the processor's lock (sent at most once by the processor).
    std::function<std::expected<void, std::string>(std::uint32_t clip_data_id)>
        unlock_clipboard_data;
};

class ClipboardEventSender;
// The sink over the session's clipboard event channel.
[[nodiscard]] FileTransferSink file_transfer_sink(const ClipboardEventSender& sender);

// The outcome of one write of a file list to the local clipboard.
struct FileListWriteResult {
    std::optional<std::string> clear_error;  // clearing failed (the set was still tried)
    std::optional<std::string> set_error;    // the list is not on the clipboard
};

// Places downloaded files on the local clipboard as a file list: under the local clipboard's
// write lock it clears the clipboard, sets the list and, when that succeeded, records the
// list's content hash as both the remote write hash and the last local hash (so the watcher
// does not announce our own write back to the server). Called on the blocking pool.
using FileListWriter =
    std::function<FileListWriteResult(const std::vector<std::filesystem::path>& paths)>;

// Timings of the transfers; tests shorten them.
struct FileTransferSettings {
    // A download that shows no activity for this long is given up (counted from the last
    // chunk, so a large download that keeps moving goes on).
    std::chrono::steady_clock::duration completion_idle_limit = std::chrono::seconds(300);
    // Pause between the checks that every downloaded name exists.
    std::chrono::steady_clock::duration presence_retry_delay = std::chrono::milliseconds(100);
};

struct FileTransferContext {
    std::shared_ptr<transfer::TransferManager> manager;
    FileTransferSink events;
    FileListWriter write_file_list;
    UploadGate uploads;
    // Woken when a download file completes or fails, when a session's empty files exist, and
    // when a response for a stream of a removed session arrives.
    std::shared_ptr<Notification> download_notify = std::make_shared<Notification>();
    std::string rdp_session_id;
    FileTransferSettings settings;
};

}  // namespace tolvarin::rdp::clipboard
