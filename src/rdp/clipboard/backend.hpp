// The clipboard processor's backend: each operation returns at once and leaves its work to a
// detached task; what must go back to the server reaches the session as a ClipboardEvent.
// Also what the session builds at connect (make_clipboard_channel) and stops at its end.
//
// Threads: the operations are called from the session task through the processor; the tasks
// run on the runtime's workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/clipboard/local_clipboard.hpp"
#include "tessel/cliprdr/backend.hpp"
#include "tessel/cliprdr/cliprdr.hpp"

namespace tolvarin::rdp::clipboard {

inline constexpr std::string_view BACKEND_TARGET = "tolvarin_desktop_lib::rdp::clipboard::backend";
inline constexpr std::string_view REMOTE_COPY_EVENT = "rdp:clipboard-remote-copy";
inline constexpr std::string_view CLIPBOARD_READY_EVENT = "rdp:clipboard-ready";
// How long the remote-copy follow-up waits for the server's answer to our format list, and
// for the streams of removed downloads to drain.
inline constexpr std::chrono::milliseconds FORMAT_LIST_RESPONSE_WAIT{200};
inline constexpr std::chrono::milliseconds GHOST_STREAM_DRAIN_WAIT{100};

// The server's preferred format of a list (index into it), or nothing for an empty list.
[[nodiscard]] std::optional<std::size_t> preferred_format(std::span<const RemoteFormat> formats);
// [{"id":..,"name":..}, ...] in the server's order.
[[nodiscard]] shell::OrderedJson remote_copy_payload(std::span<const RemoteFormat> formats);
// The process-wide lock-id counter: from 1, skipping 0 when it wraps.
[[nodiscard]] std::uint32_t next_lock_id();

class BackendWrapper final : public tessel::cliprdr::ClipboardBackend {
  public:
    BackendWrapper(std::string temp_dir, SharedClipboardContext context);

    std::string temp_dir_text() const override { return temp_dir_; }
    void on_channel_ready() override;
    void on_request_format_list() override;
    void on_capabilities_agreed(tessel::cliprdr::ClipboardGeneralCapabilityFlags flags) override;
    void on_remote_copy(std::span<const tessel::cliprdr::ClipboardFormat> formats) override;
    void on_data_request(tessel::cliprdr::ClipboardFormatId format_id) override;
    void on_data_response(const tessel::cliprdr::FormatDataResponse& response) override;
    void on_contents_request(const tessel::cliprdr::FileContentsRequest& request) override;
    void on_contents_response(const tessel::cliprdr::FileContentsResponse& response) override;
    void on_lock_data(std::uint32_t clip_data_id) override;
    void on_unlock_data(std::uint32_t clip_data_id) override;
    void on_remote_file_list(std::span<const tessel::cliprdr::FileDescriptor> files,
                             std::optional<std::uint32_t> clip_data_id) override;
    void on_format_list_response(tessel::cliprdr::FormatListResponse response) override;
    std::uint64_t clock_millis() override;
    [[nodiscard]] std::uint64_t millis_since(std::uint64_t since);

  private:
    std::string temp_dir_;
    std::shared_ptr<const std::string> session_id_;
    SharedClipboardContext context_;
    std::shared_ptr<std::atomic<bool>> can_lock_;
    ClipboardEventSender events_;
};

// Builds the file-transfer context of a session's clipboard: its sink sends the transfers'
// events to the session, its file-list writer puts downloads on the desktop clipboard.
[[nodiscard]] std::shared_ptr<const FileTransferContext> make_file_transfer_context(
    const LocalClipboard& clipboard);

// The ready task: (re)starts the watcher and the local-change task, emits
// "rdp:clipboard-ready" and (re)starts the transfer manager's clean-up loop. What an earlier
// run started is stopped first, so a second ready never leaves two watchers.
boost::asio::awaitable<void> clipboard_ready_task(SharedClipboardContext context);

// At session end: stops the tasks in both slots and the watcher.
boost::asio::awaitable<void> shutdown_clipboard_tasks(SharedClipboardContext context);

// Waits for the server's answer to our format list, the drain of removed downloads, then
// sends the held PasteRemoteFormat.
boost::asio::awaitable<void> remote_copy_follow_up(SharedClipboardContext context,
                                                   std::uint32_t format_id);

}  // namespace tolvarin::rdp::clipboard
