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

#include "command/command_error.hpp"
#include "core/oneshot.hpp"
#include "rdp/egfx/frame_channel.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/session/io_actor.hpp"
#include "rdp/session/state.hpp"
#include "shell/shell.hpp"

namespace tolvarin::rdp::session {

struct SessionCommand;
using SessionCommandReceiver = egfx::Receiver<SessionCommand>;

// The clipboard and drive channels come with later work; until then their events never arrive
// and their shared objects may be absent.
struct ClipboardEvent {};
struct DriveRegistry;
struct ClipboardContext;
struct ClipboardProgress;

using StopReceiver = core::OneShot<std::monostate>::Receiver;

// Everything the session task lends the loop for its whole run.
struct LoopInputs {
    StopReceiver& stop;
    SessionCommandReceiver& commands;
    egfx::Receiver<std::uint32_t>& cleanup_unmounts;
    egfx::Receiver<ClipboardEvent>& clipboard_events;
    egfx::Receiver<egfx::EgfxBatch>& graphics_frames;
    egfx::Receiver<egfx::ResetNotice>& graphics_events;
    PduReceiver& pdus;
    const WriteQueueSender& writes;
    shell::Channel frame_channel;
    shell::Channel pointer_channel;
    std::shared_ptr<DriveRegistry> drives;
    std::shared_ptr<ClipboardContext> clipboard;
    std::shared_ptr<ClipboardProgress> clipboard_progress;
};

// Runs the session until it ends: success on a stop, a closed command channel, the server's
// Terminate, or the connection's end after a Terminate or our shutdown request; otherwise the
// error that ended it (a connection lost without either is Connect "connection lost: {}: {}").
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_session_loop(
    SessionState& state, LoopInputs inputs);

}  // namespace tolvarin::rdp::session
