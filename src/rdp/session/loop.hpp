// The session main loop: from the end of the connection sequence to the session's end, the one
// reader of server frames and the one writer of the session's state. Each iteration takes one
// event, the first ready of 13 sources in a fixed order (stop, commands, the oldest decode,
// the resize timers and waits, clean-up unmounts, clipboard events, graphics-pipeline batches
// inside the acknowledgement window, ResetGraphics, server frames); the sources that lose are
// left as they are for a later iteration.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/frame_channel.hpp"
#include "core/oneshot.hpp"
#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/connection/session_seams.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/session/io_actor.hpp"
#include "rdp/session/state.hpp"
#include "shell/shell.hpp"

namespace tolvarin::rdp::session {

using clipboard::ClipboardEvent;

using StopReceiver = core::OneShot<std::monostate>::Receiver;

// Everything the session task lends the loop for its whole run.
struct LoopInputs {
    StopReceiver& stop;
    SessionCommandReceiver& commands;
    core::Receiver<egfx::EgfxBatch>& graphics_frames;
    core::Receiver<egfx::ResetNotice>& graphics_events;
    PduReceiver& pdus;
    const WriteQueueSender& writes;
    shell::Channel frame_channel{};
    shell::Channel pointer_channel{};
    // Absent in sessions (and tests) without drive redirection or the clipboard channel.
    core::Receiver<std::uint32_t>* cleanup_unmounts = nullptr;
    core::Receiver<ClipboardEvent>* clipboard_events = nullptr;
    std::shared_ptr<SessionDrives> drives{};
    std::shared_ptr<SessionClipboard> clipboard{};
    // The clipboard's upload bookkeeping and upload start, which a resize pauses and resumes
    // (none without a clipboard channel).
    UploadSeam uploads{};
};

// Runs the session until it ends: success on a stop, a closed command channel or the server's
// Terminate; otherwise the error that ended it. The connection ending under us (reset, end of
// stream) is ConnectionLost "connection lost: {}: {}" (the kind's name, the error's text),
// unless the server had said it would end the session or we had asked it to.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> rdp_session_loop(
    SessionState& state, LoopInputs inputs);

}  // namespace tolvarin::rdp::session
