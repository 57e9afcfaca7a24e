// The clipboard backend's operations and the tasks they start.
#include "rdp/clipboard/backend.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "rdp/clipboard/content_hash.hpp"
#include "rdp/clipboard/download.hpp"
#include "rdp/clipboard/upload.hpp"

namespace tolvarin::rdp::clipboard {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace cliprdr = tessel::cliprdr;

namespace {
std::atomic<std::uint32_t> lock_id_counter{1};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

std::uint32_t next_lock_id() {
    for (;;) {
        const std::uint32_t id = lock_id_counter.fetch_add(1);
        if (id != 0) return id;
    }
}

std::optional<std::size_t> preferred_format(std::span<const RemoteFormat> formats) {
    if (formats.empty()) return std::nullopt;
    auto find = [&](auto pred) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < formats.size(); ++i)
            if (pred(formats[i])) return i;
        return std::nullopt;
    };
    auto named = [](std::string_view n) {
        return [n](const RemoteFormat& f) { return f.name && *f.name == n; };
    };
    auto id_is = [](std::uint32_t id) {
        return [id](const RemoteFormat& f) { return f.id == id; };
    };
    if (auto i = find(named(cliprdr::FILE_LIST_FORMAT_NAME))) return i;
    if (auto i = find(id_is(13))) return i;
    if (auto i = find(named("PNG"))) return i;
    if (auto i = find(id_is(8))) return i;
    if (auto i = find(id_is(17))) return i;
    if (auto i = find(named("JFIF"))) return i;
    return 0;
}

shell::OrderedJson remote_copy_payload(std::span<const RemoteFormat> formats) {
    auto out = shell::OrderedJson::array();
    for (const auto& f : formats) {
        shell::OrderedJson item;
        item["id"] = f.id;
        item["name"] = f.name.value_or("");
        out.push_back(std::move(item));
    }
    return out;
}

BackendWrapper::BackendWrapper(std::string temp_dir, SharedClipboardContext context)
    : temp_dir_(std::move(temp_dir)),
      session_id_(context->clipboard.session_id),
      context_(std::move(context)),
      can_lock_(context_->clipboard.can_lock),
      events_(context_->clipboard.event_sender) {}

void BackendWrapper::on_channel_ready() {
    runtime::spawn(clipboard_ready_task(context_));
}

void BackendWrapper::on_request_format_list() {
    if (!events_.send(FormatListRequested{}))
        TLOG_WARN(BACKEND_TARGET, "on_request_format_list: failed to send event: {}, id: {}",
                  CHANNEL_CLOSED, *session_id_);
}

void BackendWrapper::on_capabilities_agreed(cliprdr::ClipboardGeneralCapabilityFlags flags) {
    can_lock_->store(flags.contains(cliprdr::ClipboardGeneralCapabilityFlags::CAN_LOCK_CLIPDATA));
}

namespace {
asio::awaitable<void> remote_copy_task(SharedClipboardContext context,
                                       std::vector<RemoteFormat> formats) {
    const auto preferred = preferred_format(formats);
    auto payload = remote_copy_payload(formats);
    std::shared_ptr<std::mutex> formats_mutex, pending_mutex;
    std::shared_ptr<std::vector<RemoteFormat>> remote;
    std::shared_ptr<std::optional<std::uint32_t>> pending;
    shell::App* app = nullptr;
    {
        auto guard = co_await context->lock.lock_shared();
        auto& lc = context->clipboard;
        formats_mutex = lc.remote_formats_mutex;
        pending_mutex = lc.pending_format_mutex;
        remote = lc.remote_formats;
        pending = lc.pending_format;
        app = lc.app;
    }
    const std::optional<std::uint32_t> format =
        preferred ? std::optional(formats[*preferred].id) : std::nullopt;
    {
        std::lock_guard lock(*formats_mutex);
        *remote = std::move(formats);
    }
    if (format) {
        std::lock_guard lock(*pending_mutex);
        *pending = *format;
    }
    if (app) app->emit(REMOTE_COPY_EVENT, payload);
    if (format) co_await remote_copy_follow_up(context, *format);
}

asio::awaitable<void> file_list_task(SharedClipboardContext context,
                                     std::vector<cliprdr::FileDescriptor> files,
                                     std::optional<std::uint32_t> clip_data_id) {
    auto guard = co_await context->lock.lock_shared();
    auto& lc = context->clipboard;
    // The processor took this lock; the download releases it through the processor.
    if (clip_data_id) lc.current_lock_id->store(*clip_data_id);
    auto& manager = *lc.transfer_manager;
    manager.cleanup_upload_sessions();
    manager.cleanup_download_sessions();
    manager.clear_ghost_streams();
    auto session = manager.create_download_session(files, clip_data_id);
    if (!session) {
        // Worded as the internal-error a command would answer with it.
        TLOG_WARN(BACKEND_TARGET,
                  "Failed to parse and start download from descriptors: Unknown error: {}, id: {}",
                  session.error().to_string(), *lc.session_id);
        co_return;
    }
    if (lc.file_transfer) start_file_downloads(lc.file_transfer, *session);
}

asio::awaitable<void> format_request_task(SharedClipboardContext context, std::uint32_t format) {
    auto guard = co_await context->lock.lock_shared();
    (void)context->clipboard.event_sender.send(FormatDataRequested{format});
}

asio::awaitable<void> contents_request_task(SharedClipboardContext context,
                                            cliprdr::FileContentsRequest request) {
    auto guard = co_await context->lock.lock_shared();
    if (context->clipboard.file_transfer)
        start_upload(context->clipboard.file_transfer, std::move(request));
}
}  // namespace

asio::awaitable<void> remote_copy_follow_up(SharedClipboardContext context,
                                            std::uint32_t format_id) {
    std::shared_ptr<Notification> response;
    std::shared_ptr<transfer::TransferManager> manager;
    std::shared_ptr<const FileTransferContext> files;
    std::shared_ptr<const std::string> id;
    ClipboardEventSender events = context->clipboard.event_sender;
    {
        auto guard = co_await context->lock.lock_shared();
        response = context->clipboard.format_list_response;
        manager = context->clipboard.transfer_manager;
        files = context->clipboard.file_transfer;
        id = context->clipboard.session_id;
    }
    // The lock itself is the processor's: it took it with the server's list, so nothing is
    // locked or unlocked here.
    auto waited = co_await (response->wait() || sleep_for(FORMAT_LIST_RESPONSE_WAIT));
    if (waited.index() == 1)
        TLOG_WARN(BACKEND_TARGET,
                  "on_remote_copy: timed out waiting for FormatListResponse, proceeding anyway, "
                  "id: {}",
                  *id);
    const std::size_t removed = manager->cleanup_download_sessions();
    if (removed > 0 && files) {
        const auto deadline = std::chrono::steady_clock::now() + GHOST_STREAM_DRAIN_WAIT;
        for (;;) {
            const auto seen = files->download_notify->notified_count();
            if (manager->ghost_stream_count() == 0) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                TLOG_WARN(BACKEND_TARGET,
                          "on_remote_copy: ghost streams did not drain within {}ms ({} "
                          "remaining), proceeding anyway, id: {}",
                          GHOST_STREAM_DRAIN_WAIT.count(), manager->ghost_stream_count(), *id);
                break;
            }
            co_await (files->download_notify->wait_after(seen) || sleep_for(deadline - now));
        }
    }
    manager->clear_ghost_streams();
    if (!events.send(PasteRemoteFormat{format_id}))
        TLOG_WARN(BACKEND_TARGET,
                  "on_remote_copy: failed to send clipboard event (delayed): {}, id: {}",
                  CHANNEL_CLOSED, *id);
}

void BackendWrapper::on_remote_copy(std::span<const cliprdr::ClipboardFormat> formats) {
    std::vector<RemoteFormat> copy;
    copy.reserve(formats.size());
    for (const auto& f : formats) copy.push_back({f.id, f.name});
    runtime::spawn(remote_copy_task(context_, std::move(copy)));
}

void BackendWrapper::on_data_request(cliprdr::ClipboardFormatId format_id) {
    runtime::spawn(format_request_task(context_, format_id));
}

void BackendWrapper::on_data_response(const cliprdr::FormatDataResponse& response) {
    if (response.is_error) {
        TLOG_WARN(BACKEND_TARGET, "Received error response for clipboard format data, id: {}",
                  *session_id_);
        return;
    }
    runtime::spawn(format_data_response_task(response.data, context_));
}

void BackendWrapper::on_contents_request(const cliprdr::FileContentsRequest& request) {
    runtime::spawn(contents_request_task(context_, request));
}

void BackendWrapper::on_contents_response(const cliprdr::FileContentsResponse& response) {
    if (auto files = context_->clipboard.file_transfer) file_contents_response(files, response);
}

// The server locked or released the local file list: uploads naming that id are served from
// the list it locked.
void BackendWrapper::on_lock_data(std::uint32_t clip_data_id) {
    if (auto files = context_->clipboard.file_transfer) bind_upload_lock(*files, clip_data_id);
}
void BackendWrapper::on_unlock_data(std::uint32_t clip_data_id) {
    if (auto files = context_->clipboard.file_transfer) release_upload_lock(*files, clip_data_id);
}

void BackendWrapper::on_remote_file_list(std::span<const cliprdr::FileDescriptor> files,
                                         std::optional<std::uint32_t> clip_data_id) {
    std::vector<cliprdr::FileDescriptor> copy(files.begin(), files.end());  // named: g++ 12
    runtime::spawn(file_list_task(context_, std::move(copy), clip_data_id));
}

void BackendWrapper::on_format_list_response(cliprdr::FormatListResponse) {
    context_->clipboard.format_list_response->notify_waiters();
}

std::uint64_t BackendWrapper::clock_millis() {
    static const auto start = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t BackendWrapper::millis_since(std::uint64_t since) {
    const auto now = clock_millis();
    return now > since ? now - since : 0;
}

// ---- ready, shutdown ----

asio::awaitable<void> clipboard_ready_task(SharedClipboardContext context) {
    std::optional<MonitorHandle> old_monitor;
    TaskHandle old_change, old_stale;
    shell::App* app = nullptr;
    std::shared_ptr<transfer::TransferManager> manager;
    {
        auto guard = co_await context->lock.lock();
        auto& lc = context->clipboard;
        app = lc.app;
        manager = lc.transfer_manager;
        old_monitor = std::exchange(lc.monitor, std::nullopt);
        auto monitor = start_monitor(lc.session_id, lc.platform_clipboard);
        if (!monitor) {
            TLOG_WARN(BACKEND_TARGET, "{}, id: {}", monitor.error(), *lc.session_id);
        } else {
            auto change = TaskHandle::spawn(local_change_task(
                monitor->channel, lc.content_cache, lc.last_local_hash, lc.remote_write_hash,
                lc.transfer_manager, lc.event_sender, lc.session_id));
            lc.monitor = std::move(*monitor);
            std::lock_guard lock(*lc.task_slots_mutex);
            old_change = std::exchange(lc.local_change_task, std::move(change));
        }
    }
    // A second ready replaces what the first started: stop it rather than leave two
    // watchers announcing the same clipboard.
    old_change.abort();
    if (old_monitor) co_await stop_monitor(std::move(*old_monitor));
    if (app) app->emit(CLIPBOARD_READY_EVENT, nullptr);
    auto stale = TaskHandle::spawn(manager->cleanup_loop());
    {
        auto guard = co_await context->lock.lock_shared();
        std::lock_guard lock(*context->clipboard.task_slots_mutex);
        old_stale = std::exchange(context->clipboard.stale_loop_task, std::move(stale));
    }
    old_stale.abort();
}

asio::awaitable<void> shutdown_clipboard_tasks(SharedClipboardContext context) {
    std::optional<MonitorHandle> monitor;
    TaskHandle change, stale;
    {
        auto guard = co_await context->lock.lock();
        auto& lc = context->clipboard;
        monitor = std::exchange(lc.monitor, std::nullopt);
        std::lock_guard lock(*lc.task_slots_mutex);
        change = std::exchange(lc.local_change_task, TaskHandle{});
        stale = std::exchange(lc.stale_loop_task, TaskHandle{});
    }
    change.abort();
    stale.abort();
    if (monitor) co_await stop_monitor(std::move(*monitor));
}

// ---- transfers ----

std::shared_ptr<const FileTransferContext> make_file_transfer_context(
    const LocalClipboard& clipboard) {
    auto ctx = std::make_shared<FileTransferContext>();
    ctx->manager = clipboard.transfer_manager;
    ctx->uploads = clipboard.upload;
    ctx->rdp_session_id = *clipboard.session_id;
    ClipboardEventSender events = clipboard.event_sender;
    auto closed = [] { return std::expected<void, std::string>(std::unexpect, CHANNEL_CLOSED); };
    ctx->events.request_file_contents =
        [events, closed](cliprdr::FileContentsRequest r,
                         transfer::TransferSessionId session) -> std::expected<void, std::string> {
        RequestFileContents e{
            r.clip_data_id, r.position,       r.stream_id, static_cast<std::uint32_t>(r.index),
            r.flags.bits,   r.requested_size, session};
        if (!events.send(std::move(e))) return closed();
        return {};
    };
    ctx->events.submit_file_contents =
        [events, closed](cliprdr::FileContentsResponse r) -> std::expected<void, std::string> {
        if (!events.send(SubmitFileContents{std::move(r.data), r.stream_id, r.is_error}))
            return closed();
        return {};
    };
    ctx->events.unlock_clipboard_data =
        [events, closed](std::uint32_t id) -> std::expected<void, std::string> {
        if (!events.send(UnlockClipboardData{id})) return closed();
        return {};
    };
    auto desktop = clipboard.platform_clipboard;
    auto write_lock = clipboard.clipboard_write_lock;
    auto remote_hash = clipboard.remote_write_hash;
    auto local_hash = clipboard.last_local_hash;
    // Called on the blocking pool: the write lock is asynchronous, so take it by blocking
    // this pool thread on the runtime.
    ctx->write_file_list = [desktop, write_lock, remote_hash,
                            local_hash](const std::vector<std::filesystem::path>& paths) {
        FileListWriteResult result;
        auto locked = asio::co_spawn(runtime::io(), write_lock->lock(), asio::use_future).get();
        std::vector<std::string> texts;
        for (const auto& p : paths) texts.push_back(p.string());
        if (auto w = desktop->write_file_list(paths); !w) {
            result.set_error = w.error().to_string();
            return result;
        }
        const auto hash = file_list_hash(texts);
        remote_hash->store(hash);
        local_hash->store(hash);
        return result;
    };
    return ctx;
}

}  // namespace tolvarin::rdp::clipboard
