// The per-session clipboard context: one record per RDP session, shared (behind the context's
// asynchronous readers-writer lock) by the backend's tasks, the session's clipboard handler,
// the upload and download paths and the local watcher. Also the local side of the mirror: the
// "clipboard-monitor" watcher thread, the task that turns its reports into local-copy notices
// (and drops the echo of what this program wrote), the handling of the server's format data,
// the local writer, the clean-up of old session folders and the format-13 text encoder.
//
// Threads: the record's members are each safe to use from any thread as their comments say;
// the watcher thread touches only its monitor channel and the platform clipboard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/clipboard.hpp"
#include "platform/clipboard_image.hpp"
#include "rdp/clipboard/event.hpp"
#include "rdp/clipboard/task_handle.hpp"
#include "rdp/fair_rw_lock.hpp"
#include "rdp/transfer/manager.hpp"
#include "shell/shell.hpp"

#include "rdp/clipboard/upload_gate.hpp"

namespace tolvarin::rdp::clipboard {

using platform::ClipboardImage;

inline constexpr std::string_view LOCAL_TARGET = "tolvarin_desktop_lib::rdp::clipboard::local";
inline constexpr std::string_view CLIPBOARD_SYNCED_EVENT = "rdp:clipboard-synced";
// The full name; Linux keeps 15 bytes of it ("clipboard-monit").
inline constexpr std::string_view MONITOR_THREAD_NAME = "clipboard-monitor";
inline constexpr std::chrono::milliseconds MONITOR_POLL_INTERVAL{500};

// A local file list as reported, and what the handler adds when it offers it to the server.
struct LocalFiles {
    std::vector<std::string> paths;
    std::optional<transfer::TransferSessionId> transfer_session;
    std::optional<std::vector<std::uint8_t>> packed;  // the offered list, encoded
    bool operator==(const LocalFiles&) const = default;
};
struct LocalText {
    std::string text;
    bool operator==(const LocalText&) const = default;
};
struct LocalImage {
    ClipboardImage image;
    bool operator==(const LocalImage&) const = default;
};
using LocalContent = std::variant<LocalFiles, LocalText, LocalImage>;

// One poll of the watcher. `hash` means nothing when `changed` is false.
struct MonitorReport {
    bool changed = false;
    std::uint64_t hash = 0;
    std::optional<LocalContent> content;
};

// From the watcher thread (blocking sends, capacity 1) to the local-change task. Closing it
// ends both.
using MonitorChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MonitorReport)>;

// An optional u64 read and written without a lock (value and presence flag in atomic parts).
class HashCell {
  public:
    [[nodiscard]] std::optional<std::uint64_t> load() const noexcept {
        if (!present_.load(std::memory_order_acquire)) return std::nullopt;
        return value_.load(std::memory_order_relaxed);
    }
    void store(std::uint64_t value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        present_.store(true, std::memory_order_release);
    }
    void clear() noexcept { present_.store(false, std::memory_order_release); }

  private:
    std::atomic<std::uint64_t> value_{0};
    std::atomic<bool> present_{false};
};

// The last local content announced to the server, replaced under its write lock.
struct ContentCache {
    FairRwLock lock;
    std::optional<LocalContent> content;  // under `lock`
};

// One server format: id and optional name, in the server's order.
struct RemoteFormat {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    bool operator==(const RemoteFormat&) const = default;
};

// A stop signal for the watcher thread: wakes its sleep at once.
struct MonitorStop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // under `mutex`
    void request() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
};

// A running watcher thread and the channel it sends on.
struct MonitorHandle {
    std::shared_ptr<MonitorChannel> channel;
    std::shared_ptr<MonitorStop> stop;
    std::thread thread;
};

struct LocalClipboard {
    LocalClipboard(std::string id, ClipboardEventSender events,
                   std::shared_ptr<transfer::TransferManager> manager,
                   std::shared_ptr<platform::Clipboard> desktop_clipboard, shell::App* ui)
        : session_id(std::make_shared<const std::string>(std::move(id))),
          event_sender(std::move(events)),
          transfer_manager(std::move(manager)),
          platform_clipboard(std::move(desktop_clipboard)),
          app(ui) {}
    LocalClipboard(const LocalClipboard&) = delete;
    LocalClipboard& operator=(const LocalClipboard&) = delete;

    std::shared_ptr<ContentCache> content_cache = std::make_shared<ContentCache>();
    std::shared_ptr<HashCell> last_local_hash = std::make_shared<HashCell>();
    // Written by the local writer and by the file-list write of a finished download.
    std::shared_ptr<HashCell> remote_write_hash = std::make_shared<HashCell>();
    // Held around every write of the desktop clipboard and around live reads.
    std::shared_ptr<FairRwLock> clipboard_write_lock = std::make_shared<FairRwLock>();
    // The format asked of the server, chosen when its format list came; taken when the data
    // arrives. Short critical sections only, never across a suspension.
    std::shared_ptr<std::mutex> pending_format_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::uint32_t>> pending_format =
        std::make_shared<std::optional<std::uint32_t>>();
    std::shared_ptr<std::mutex> remote_formats_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<RemoteFormat>> remote_formats =
        std::make_shared<std::vector<RemoteFormat>>();
    // The lock id the client holds on the server's data, 0 when none. The clipboard processor
    // owns the lock itself; this records its id for the download.
    std::shared_ptr<std::atomic<std::uint32_t>> current_lock_id =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<const std::string> session_id;
    ClipboardEventSender event_sender;
    std::shared_ptr<transfer::TransferManager> transfer_manager;
    // Made by the clipboard-ready task, with the thread that sends on it.
    std::optional<MonitorHandle> monitor;
    std::shared_ptr<std::atomic<bool>> can_lock = std::make_shared<std::atomic<bool>>(false);
    // Fired by the processor when the server answered the client's format list.
    std::shared_ptr<Notification> format_list_response = std::make_shared<Notification>();
    std::shared_ptr<std::mutex> task_slots_mutex = std::make_shared<std::mutex>();
    TaskHandle local_change_task;  // under task_slots_mutex
    TaskHandle stale_loop_task;    // under task_slots_mutex
    // The upload path's defer flag, deferred queue, queue notification and in-flight count.
    UploadGate upload = UploadGate::make();

    // Not in the table of members, but what the tasks reach through it.
    std::shared_ptr<platform::Clipboard> platform_clipboard;
    shell::App* app = nullptr;  // the user interface; may be null in tests

    [[nodiscard]] std::string log_suffix() const { return ", id: " + *session_id; }
};

// The clipboard context: the record behind its asynchronous readers-writer lock.
struct ClipboardContext {
    template <class... Args>
    explicit ClipboardContext(std::in_place_t, Args&&... args)
        : clipboard(std::forward<Args>(args)...) {}
    FairRwLock lock;
    LocalClipboard clipboard;  // fields change only under `lock` held exclusively
};
using SharedClipboardContext = std::shared_ptr<ClipboardContext>;

// --- content hashes (SipHash-1-3 with zero keys over the fed bytes) ---
[[nodiscard]] std::uint64_t text_hash(std::string_view text);
[[nodiscard]] std::uint64_t image_hash(std::span<const std::uint8_t> rgba);
[[nodiscard]] std::uint64_t file_list_hash(std::span<const std::string> paths);
[[nodiscard]] std::uint64_t content_hash(const LocalContent& content);

// The UTF-16LE units of `text` and two zero bytes.
[[nodiscard]] std::vector<std::uint8_t> to_wide_nul(std::string_view text);

// --- the watcher and the tasks ---

// Body of the "clipboard-monitor" thread: every 500 ms one poll of `clipboard`, sent with a
// blocking send; ends when the channel is closed or `stop` is requested.
void monitor_thread(std::shared_ptr<const std::string> session_id,
                    std::shared_ptr<MonitorChannel> channel, std::shared_ptr<MonitorStop> stop,
                    std::shared_ptr<platform::Clipboard> clipboard);
// One poll, as the thread does it (tests call it directly).
[[nodiscard]] MonitorReport poll_clipboard(platform::Clipboard& clipboard,
                                           std::string_view session_id);
// Starts the watcher thread (name truncated to what the OS keeps).
[[nodiscard]] std::expected<MonitorHandle, std::string> start_monitor(
    std::shared_ptr<const std::string> session_id, std::shared_ptr<platform::Clipboard> clipboard);
// Stops a watcher: its channel closes and its thread is joined (on the blocking pool).
boost::asio::awaitable<void> stop_monitor(MonitorHandle monitor);

// Turns reports into local-copy notices; ends when the channel closes (and closes it).
boost::asio::awaitable<void> local_change_task(
    std::shared_ptr<MonitorChannel> channel, std::shared_ptr<ContentCache> content_cache,
    std::shared_ptr<HashCell> last_local_hash, std::shared_ptr<HashCell> remote_write_hash,
    std::shared_ptr<transfer::TransferManager> transfer_manager, ClipboardEventSender events,
    std::shared_ptr<const std::string> session_id);
boost::asio::awaitable<void> drop_download_sessions_task(
    std::shared_ptr<transfer::TransferManager> transfer_manager);

// A format data response from the server: a file list starts a download, anything else goes
// to the local writer.
boost::asio::awaitable<void> format_data_response_task(std::vector<std::uint8_t> data,
                                                       SharedClipboardContext context);

// Writes the server's data to the desktop clipboard under `write_lock`, records its hash and
// emits "rdp:clipboard-synced".
boost::asio::awaitable<void> local_writer(std::vector<std::uint8_t> data, std::uint32_t format_id,
                                          std::shared_ptr<HashCell> remote_write_hash,
                                          std::shared_ptr<FairRwLock> write_lock,
                                          std::shared_ptr<platform::Clipboard> clipboard,
                                          shell::App* app,
                                          std::shared_ptr<const std::string> session_id);

// Once per connect: removes old session folders.
void spawn_temp_cleanup(std::shared_ptr<transfer::TransferManager> transfer_manager,
                        std::string session_id);
boost::asio::awaitable<void> temp_cleanup_task(
    std::shared_ptr<transfer::TransferManager> transfer_manager, std::string session_id);

}  // namespace tolvarin::rdp::clipboard
