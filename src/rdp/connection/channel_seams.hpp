// The static channels that come with later work (clipboard, sound, device redirection), each
// behind one function that connection set-up calls in its slot. Until they are filled they
// attach nothing, and the session connects with graphics and display control only.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "rdp/drive/registry.hpp"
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

inline void attach_clipboard_channel(tessel::svc::StaticChannelSet&, const ChannelSeamContext&) {}
inline void attach_sound_channel(tessel::svc::StaticChannelSet&, const ChannelSeamContext&) {}
// Device redirection: the processor with the client's capabilities, a drive backend over the
// session's registry, and each initial drive announced through the registry, in order.
void attach_device_redirection_channel(tessel::svc::StaticChannelSet& channels,
                                       const ChannelSeamContext& context);

}  // namespace tolvarin::rdp
