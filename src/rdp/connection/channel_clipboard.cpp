// The clipboard slot of connection set-up.
#include "core/log.hpp"
#include "platform/known_folders.hpp"
#include "rdp/clipboard/backend.hpp"
#include "rdp/connection/channel_seams.hpp"
#include "tessel/cliprdr/cliprdr.hpp"

namespace tolvarin::rdp {

void attach_clipboard_channel(tessel::svc::StaticChannelSet& channels,
                              const ChannelSeamContext& seams, SessionClipboard& session_clipboard,
                              shell::App* app) {
    namespace cb = clipboard;
    const std::string id(seams.session_id);
    std::filesystem::path base;
    if (auto dir = transfer::clipboard_base_dir(); dir) {
        base = *dir;
    } else {
        const auto tmp = platform::env_value("TMPDIR");
        base = std::filesystem::path(tmp ? *tmp : "/tmp") / "rdp-clipboard";
        TLOG_WARN(cb::LOCAL_TARGET, "Failed to create temp directory {}: {}, id: {}", base.string(),
                  dir.error().to_string(), id);
    }
    auto manager = std::make_shared<transfer::TransferManager>(base, id);
    auto [events, receiver] = cb::make_clipboard_event_channel();
    auto context = std::make_shared<cb::ClipboardContext>(std::in_place, id, events, manager,
                                                          platform::system_clipboard(), app);
    context->clipboard.file_transfer = cb::make_file_transfer_context(context->clipboard);
    cb::spawn_temp_cleanup(manager, id);
    channels.insert(std::make_unique<tessel::cliprdr::Cliprdr>(
        std::make_unique<cb::BackendWrapper>(base.string(), context)));
    session_clipboard.context = std::move(context);
    session_clipboard.set_receiver(std::move(receiver));
}

}  // namespace tolvarin::rdp
