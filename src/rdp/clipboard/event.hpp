// The messages from the clipboard side (the backend's tasks, the local watcher, the upload and
// download code) to the RDP session, over one unbounded channel per session. The session loop
// takes them in order and hands each to its clipboard handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/frame_channel.hpp"
#include "rdp/transfer/manager.hpp"

namespace tolvarin::rdp::clipboard {

struct LocalClipboardChanged {};
struct PasteRemoteFormat {
    std::uint32_t format_id = 0;
};
struct FormatListRequested {};
struct FormatDataRequested {
    std::uint32_t format_id = 0;
};
struct SubmitFileContents {
    std::vector<std::uint8_t> data;
    std::uint32_t stream_id = 0;
    bool is_error = false;
};
struct RequestFileContents {
    std::optional<std::uint32_t> data_id;
    std::uint64_t position = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t index = 0;
    std::uint32_t flags = 0;
    std::uint32_t requested_size = 0;
    transfer::TransferSessionId session;
};
struct LockClipboardData {
    std::uint32_t clip_data_id = 0;
};
struct UnlockClipboardData {
    std::uint32_t clip_data_id = 0;
};

using ClipboardEvent =
    std::variant<LocalClipboardChanged, PasteRemoteFormat, FormatListRequested, FormatDataRequested,
                 SubmitFileContents, RequestFileContents, LockClipboardData, UnlockClipboardData>;

// The text a failed send reports.
inline constexpr std::string_view CHANNEL_CLOSED = "channel closed";

// The sending end, shared by every task of the session. Sending never waits; it fails only
// when the session loop's receiving end is gone. Thread-safe.
class ClipboardEventSender {
  public:
    explicit ClipboardEventSender(core::Sender<ClipboardEvent> sender)
        : sender_(std::make_shared<core::Sender<ClipboardEvent>>(std::move(sender))) {}
    [[nodiscard]] bool send(ClipboardEvent event) const {
        return sender_->try_send(std::move(event));
    }
    [[nodiscard]] bool is_closed() const { return sender_->is_closed(); }

  private:
    std::shared_ptr<core::Sender<ClipboardEvent>> sender_;
};

using ClipboardEventReceiver = core::Receiver<ClipboardEvent>;

// A new unbounded event channel.
[[nodiscard]] inline std::pair<ClipboardEventSender, ClipboardEventReceiver>
make_clipboard_event_channel() {
    auto [tx, rx] = core::make_channel<ClipboardEvent>(0);
    return {ClipboardEventSender(std::move(tx)), std::move(rx)};
}

}  // namespace tolvarin::rdp::clipboard
