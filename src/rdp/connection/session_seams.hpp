// The per-session clipboard and drive state that the session's registry entry and its clean-up
// reach. The clipboard channel comes with later work: until then it holds nothing to shut
// down. The drives are the session's drive registry (rdp/drive/registry.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "rdp/clipboard/backend.hpp"
#include "rdp/drive/registry.hpp"

namespace tolvarin::rdp {

// The session's clipboard state: the context its tasks share, the event receiver that the
// session task takes once for its loop, and the notification the loop wakes after each event
// handled without error. Empty (and every step a pass-through) when the session has no
// clipboard channel.
class SessionClipboard {
  public:
    clipboard::SharedClipboardContext context;
    std::shared_ptr<clipboard::Notification> clipboard_progress =
        std::make_shared<clipboard::Notification>();

    void set_receiver(clipboard::ClipboardEventReceiver receiver) {
        std::lock_guard lock(mutex_);
        receiver_.emplace(std::move(receiver));
    }
    // The receiver, once; "clipboard event receiver already taken" after that (nothing when
    // there never was one).
    [[nodiscard]] std::expected<std::optional<clipboard::ClipboardEventReceiver>, std::string>
    take_receiver() {
        std::lock_guard lock(mutex_);
        if (taken_) return std::unexpected("clipboard event receiver already taken");
        taken_ = true;
        return std::exchange(receiver_, std::nullopt);
    }
    // Empties both background task slots and cancels what they held, and stops the watcher.
    boost::asio::awaitable<void> shutdown_tasks() {
        if (context) co_await clipboard::shutdown_clipboard_tasks(context);
    }
    // The transfer sessions that still have temporary files.
    [[nodiscard]] std::vector<std::string> transfer_sessions() const {
        std::vector<std::string> out;
        if (!context) return out;
        auto& manager = *context->clipboard.transfer_manager;
        for (auto kind : {transfer::TransferKind::Upload, transfer::TransferKind::Download})
            for (auto id : manager.session_ids(kind)) out.push_back(std::to_string(id.value));
        return out;
    }
    // Removes one transfer session and its files; the error is the transfer error's text.
    boost::asio::awaitable<std::expected<void, std::string>> cleanup_transfer(std::string id) {
        if (!context) co_return std::expected<void, std::string>{};
        auto manager = context->clipboard.transfer_manager;
        const transfer::TransferSessionId session{std::stoull(id)};
        auto r = co_await runtime::run_blocking(
            [&manager, &session] { return manager->cleanup_session(session); });
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
    }

  private:
    std::mutex mutex_;
    std::optional<clipboard::ClipboardEventReceiver> receiver_;
    bool taken_ = false;
};

}  // namespace tolvarin::rdp
