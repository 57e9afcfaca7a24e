// The transfers' events over the session's clipboard event channel (see file_transfer.hpp).
#include "rdp/clipboard/file_transfer.hpp"

#include "rdp/clipboard/event.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

// Turns the outcome of a channel send into the sink's result, so a closed channel reaches the
// transfer code as an error text. Each callback keeps its own copy of the sender, so it works
// after the caller's sender is gone.
std::expected<void, std::string> sent(bool ok) {
    if (ok) return {};
    return std::unexpected(std::string(CHANNEL_CLOSED));
}

}  // namespace

FileTransferSink file_transfer_sink(const ClipboardEventSender& sender) {
    FileTransferSink sink;
    sink.request_file_contents = [sender](tessel::cliprdr::FileContentsRequest r,
                                          transfer::TransferSessionId session) {
        // The braces fill the event by position, so this order must match the fields of
        // RequestFileContents; swapping two 32-bit values would still compile.
        return sent(sender.send(RequestFileContents{r.clip_data_id, r.position, r.stream_id,
                                                    static_cast<std::uint32_t>(r.index),
                                                    r.flags.bits, r.requested_size, session}));
    };
    sink.submit_file_contents = [sender](tessel::cliprdr::FileContentsResponse r) {
        return sent(sender.send(SubmitFileContents{std::move(r.data), r.stream_id, r.is_error}));
    };
    sink.unlock_clipboard_data = [sender](std::uint32_t id) {
        return sent(sender.send(UnlockClipboardData{id}));
    };
    return sink;
}

}  // namespace tolvarin::rdp::clipboard
