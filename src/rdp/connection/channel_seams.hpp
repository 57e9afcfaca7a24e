// The static channels of a session besides graphics and display control (clipboard, sound,
// device redirection), each built by one function that connection set-up calls in its slot.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "rdp/connection/session_seams.hpp"
#include "rdp/drive/registry.hpp"
#include "rdp/rdpsnd/handler.hpp"
#include "shell/shell.hpp"
#include "tessel/rdpsnd/client.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tolvarin::rdp {

struct ChannelSeamContext {
    std::string_view session_id;
    std::string_view computer_name;
    // The initial drives that passed the checks; absent and empty are told apart by
    // `drives_requested`.
    const std::vector<std::filesystem::path>* initial_drives = nullptr;
    bool drives_requested = false;
    // The session's drive registry: the initial drives are announced through it.
    std::shared_ptr<drive::DriveRegistry> drives;
};

// Builds the session's clipboard: the context (transfer manager in the private temporary
// folder, desktop clipboard, event channel) and the "cliprdr" processor over its backend, and
// starts the clean-up of old transfer folders. A temporary folder that cannot be made is a
// warning; the channel still comes up (transfers then fail by themselves).
void attach_clipboard_channel(tessel::svc::StaticChannelSet& channels,
                              const ChannelSeamContext& seams, SessionClipboard& clipboard,
                              shell::App* app);
// Sound: the channel with the session's handler, which plays on the default output device.
inline void attach_sound_channel(tessel::svc::StaticChannelSet& channels,
                                 const ChannelSeamContext& context) {
    channels.insert(
        std::make_unique<tessel::rdpsnd::Rdpsnd>(rdpsnd::client_audio_formats(context.session_id)));
}
// The name of the event that tells the page of a change of one of a session's drives.
inline constexpr std::string_view DRIVE_EVENT = "rdp:drive";
// Emits DRIVE_EVENT with {id, deviceId, name, path, state, message} for each change the
// registry reports ("waiting", "shared", "refused", "removed"; the message says why a drive
// was refused). The page learns this way which device ids the drives named at start got.
[[nodiscard]] drive::DriveObserver drive_event_observer(shell::App& app,
                                                        std::string_view session_id);
// Device redirection: the processor with the client's capabilities, a drive backend over the
// session's registry, and each initial drive announced through the registry, in order.
void attach_device_redirection_channel(tessel::svc::StaticChannelSet& channels,
                                       const ChannelSeamContext& context);

}  // namespace tolvarin::rdp
