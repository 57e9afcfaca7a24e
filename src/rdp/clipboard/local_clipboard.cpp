// The local side of the clipboard mirror: the watcher thread, the local-change task, the
// server's format data, the local writer and the clean-up of old session folders.
#include "rdp/clipboard/local_clipboard.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "pure/wide_chain.hpp"
#include "rdp/clipboard/content_hash.hpp"
#include "rdp/clipboard/download.hpp"
#include "rdp/clipboard/format.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/pdu/utils.hpp"

namespace tolvarin::rdp::clipboard {

namespace asio = boost::asio;

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// The closing 0xFF cannot occur in UTF-8, so it marks the end of the text. poll_clipboard,
// content_hash and local_writer all hash text here, and local_change_task compares the results, so
// a change to the bytes fed must reach all of them together.
std::uint64_t text_hash(std::string_view text) {
    SipHasher13 h;
    h.write(bytes_of(text));
    const std::uint8_t end = 0xFF;
    h.write({&end, 1});
    return h.finish();
}

std::uint64_t image_hash(std::span<const std::uint8_t> rgba) {
    SipHasher13 h;
    h.write_u64_le(rgba.size());
    h.write(rgba);
    return h.finish();
}

// Each path is preceded by its length, so the split between paths counts: {"ab", "c"} and {"a",
// "bc"} feed different bytes although they join to the same string. Order counts too, so the same
// files listed in another order hash differently.
std::uint64_t file_list_hash(std::span<const std::string> paths) {
    SipHasher13 h;
    for (const auto& p : paths) {
        h.write_u64_le(p.size());
        h.write(bytes_of(p));
    }
    return h.finish();
}

// Of a file list only the paths are hashed. The transfer session and the packed list that the
// handler adds later leave the hash as it was.
std::uint64_t content_hash(const LocalContent& content) {
    if (const auto* f = std::get_if<LocalFiles>(&content)) return file_list_hash(f->paths);
    if (const auto* t = std::get_if<LocalText>(&content)) return text_hash(t->text);
    return image_hash(std::get<LocalImage>(content).image.bytes);
}

std::vector<std::uint8_t> to_wide_nul(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Enough for well-formed UTF-8: a sequence of one to three bytes becomes one two-byte unit,
    // and a four-byte one becomes two units. "é" is two bytes, so six are reserved and four used,
    // terminator included.
    out.reserve(text.size() * 2 + 2);
    util::WideChain chain{.text = text};
    while (const auto byte = util::wide_chain_next(chain)) out.push_back(*byte);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// ---- watcher ----

MonitorReport poll_clipboard(platform::Clipboard& clipboard, std::string_view session_id) {
    // Files win over text and text over an image when the clipboard offers several. An empty list
    // or a failed file read falls through to the text without a log line.
    if (auto files = clipboard.read_file_list(); files && !files->empty()) {
        // Hashed before the move, which takes the paths out of the list.
        const auto hash = file_list_hash(*files);
        return {true, hash, LocalContent{LocalFiles{std::move(*files), {}, {}}}};
    }
    auto text = clipboard.read_text();
    if (text) {
        const auto hash = text_hash(*text);
        return {true, hash, LocalContent{LocalText{std::move(*text)}}};
    }
    // Only "not available" leads on to the image. Any other text error ends this poll with an
    // unchanged report, and as monitor_thread then does not record the change count, the next tick
    // tries again.
    if (!text.error().not_available()) {
        TLOG_WARN(LOCAL_TARGET, "Failed to read clipboard text: {}, id: {}",
                  text.error().to_string(), session_id);
        return {};
    }
    auto image = clipboard.read_image();
    if (image) {
        const auto hash = image_hash(image->bytes);
        return {true, hash, LocalContent{LocalImage{std::move(*image)}}};
    }
    if (!image.error().not_available())
        TLOG_WARN(LOCAL_TARGET, "Failed to read clipboard image: {}, id: {}",
                  image.error().to_string(), session_id);
    return {};
}

void monitor_thread(std::shared_ptr<const std::string> session_id,
                    std::shared_ptr<MonitorChannel> channel, std::shared_ptr<MonitorStop> stop,
                    std::shared_ptr<platform::Clipboard> clipboard) {
    // The owner-change count of the last poll that found content. It stays empty until then, so
    // the first ticks do read the clipboard.
    std::optional<std::uint64_t> seen_count;
    for (;;) {
        {
            std::unique_lock lock(stop->mutex);
            // The wait comes first, so the first poll happens one interval after the start. The
            // predicate guards against spurious wake-ups and sees a stop requested before the wait
            // began. The mutex is released before the clipboard is read, so request() is not held
            // up by a slow read.
            if (stop->wake.wait_for(lock, MONITOR_POLL_INTERVAL, [&] { return stop->stop; }))
                return;
        }
        // Nothing changed owner since the last read: the last report still stands, and a
        // large image is not read and hashed again every half second.
        const auto count = clipboard->change_count();
        // Where the platform gives no count, the clipboard is read on every tick, and repeated
        // content is dropped later by its hash in local_change_task.
        if (count && seen_count && *count == *seen_count) continue;
        MonitorReport report = poll_clipboard(*clipboard, *session_id);
        // The count was taken before the poll. If another program copies while the poll runs, the
        // next count differs from this one and the new content is read. Taking the count
        // afterwards could lose that copy. An unchanged report is not recorded, so a failed read
        // is repeated.
        if (report.changed) seen_count = count;
        if (!channel->is_open()) return;
        auto sent =
            channel->async_send(boost::system::error_code{}, std::move(report), asio::use_future);
        try {
            // Blocks while an earlier report still fills the channel's single place, which keeps
            // the watcher from running ahead of the task. Closing the channel makes get() throw;
            // the stop flag alone would not end this wait.
            sent.get();
        } catch (const std::exception&) {
            return;  // closed: the local-change task is gone
        }
    }
}

// The caller owns the returned handle and has to pass it to stop_monitor: destroying a std::thread
// that is still joinable terminates the program.
std::expected<MonitorHandle, std::string> start_monitor(
    std::shared_ptr<const std::string> session_id, std::shared_ptr<platform::Clipboard> clipboard) {
    MonitorHandle handle;
    handle.channel = std::make_shared<MonitorChannel>(runtime::io().get_executor(), 1);
    handle.stop = std::make_shared<MonitorStop>();
    try {
        handle.thread = std::thread(monitor_thread, session_id, handle.channel, handle.stop,
                                    std::move(clipboard));
    } catch (const std::system_error&) {
        return std::unexpected("failed to spawn clipboard-monitor thread");
    }
    // Linux keeps 15 bytes of a thread name and refuses a longer one.
    const std::string name(MONITOR_THREAD_NAME.substr(0, 15));
    pthread_setname_np(handle.thread.native_handle(), name.c_str());
    return handle;
}

asio::awaitable<void> stop_monitor(MonitorHandle monitor) {
    // Both steps are needed, as the thread can be waiting in two places: the request ends its
    // sleep between polls, and the close fails a send that is blocked on a full channel.
    monitor.stop->request();
    monitor.channel->close();
    if (monitor.thread.joinable()) {
        auto thread = std::make_shared<std::thread>(std::move(monitor.thread));
        // The join may have to wait for a clipboard read in progress, so it runs on the blocking
        // pool and does not hold up the coroutine's thread.
        co_await runtime::run_blocking([&thread] { thread->join(); });
    }
}

// ---- local change ----

asio::awaitable<void> drop_download_sessions_task(
    std::shared_ptr<transfer::TransferManager> transfer_manager) {
    // The ids are copied out first, so ending sessions does not disturb the list being walked. The
    // result of each clean-up is ignored, and one failure does not stop the rest.
    auto ids = transfer_manager->session_ids(transfer::TransferKind::Download);
    for (auto id : ids) (void)transfer_manager->cleanup_session(id);
    co_return;
}

namespace {
// Closes the channel however the task ends, by return, exception or destruction of its frame.
// Without it the watcher could stay blocked in a send that nobody receives.
struct CloseOnExit {
    std::shared_ptr<MonitorChannel> channel;
    ~CloseOnExit() { channel->close(); }
};
}  // namespace

asio::awaitable<void> local_change_task(std::shared_ptr<MonitorChannel> channel,
                                        std::shared_ptr<ContentCache> content_cache,
                                        std::shared_ptr<HashCell> last_local_hash,
                                        std::shared_ptr<HashCell> remote_write_hash,
                                        std::shared_ptr<transfer::TransferManager> transfer_manager,
                                        ClipboardEventSender events,
                                        std::shared_ptr<const std::string> /*session_id*/) {
    CloseOnExit closer{channel};
    for (;;) {
        // as_tuple hands back a closed channel as an error code instead of an exception, so
        // closing is the ordinary way out of the loop.
        auto [ec, report] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (!report.changed || !report.content) continue;
        // The same content as last time, as when the platform has no change count and each tick
        // reports it again.
        if (last_local_hash->load() == report.hash) continue;
        if (remote_write_hash->load() == report.hash) {
            // The echo of our own write is recorded though not announced. Suppose the user copied
            // A, the server's B was then written here, and the user copies A again: with B
            // recorded, A differs from the last hash and is announced. Without this store A would
            // be dropped as a repeat.
            last_local_hash->store(report.hash);
            continue;
        }
        // Only a new file copy ends the running downloads; text and images leave them alone. The
        // clean-up is a task of its own, so the notice to the server does not wait for it.
        if (std::holds_alternative<LocalFiles>(*report.content))
            runtime::spawn(drop_download_sessions_task(transfer_manager));
        {
            // The cache is filled and its lock released before the event goes out, so a receiver
            // that looks up the content finds this copy and can take the lock.
            auto guard = co_await content_cache->lock.lock();
            content_cache->content = std::move(report.content);
        }
        last_local_hash->store(report.hash);
        (void)events.send(LocalClipboardChanged{});
    }
}

// ---- server data ----

namespace {

// The text of a CF_UNICODETEXT answer: strict UTF-16LE up to the first zero unit.
std::expected<std::string, std::string> unicode_text(std::span<const std::uint8_t> data) {
    // Checked over the whole buffer, so an odd length is refused even if a terminator comes
    // earlier. Surrogates, in contrast, are checked only up to the terminator, and data without
    // one is decoded to its end.
    if (data.size() % 2 != 0) return std::unexpected("Invalid UTF-16LE data: odd byte count");
    std::string out;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        std::uint32_t u = data[i] | (data[i + 1] << 8);
        if (u == 0) break;
        // A high surrogate needs a low one right after it. The bytes 3D D8 00 DE are D83D and
        // DE00, giving 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80. The
        // extra step of two skips the low unit, which would otherwise be refused as a stray one.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= data.size()) return std::unexpected("UTF-16 decode failed");
            const std::uint32_t lo = data[i + 2] | (data[i + 3] << 8);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected("UTF-16 decode failed");
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::unexpected("UTF-16 decode failed");
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// CF_TEXT as UTF-8 with invalid sequences replaced. Cut at the first NUL as format 13 is: the
// terminator is not part of the text, and keeping it would paste a stray NUL.
std::string plain_text(std::span<const std::uint8_t> data) {
    std::size_t end = 0;
    while (end < data.size() && data[end] != 0) ++end;
    std::string out;
    std::size_t i = 0;
    while (i < end) {
        const std::uint8_t c = data[i];
        // The lead byte's high bits give the sequence length. Zero marks a byte that cannot start
        // a sequence: a continuation byte or one from 0xF8 up.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // A sequence cut off by the NUL or by the end of the data is invalid, and this check also
        // keeps the reads below within the text.
        bool ok = len != 0 && i + len <= end;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (data[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four
            // bytes. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
            std::uint32_t cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (data[i + k] & 0x3F);
            // Refuses code points written longer than needed, those above 0x10FFFF and surrogates.
            // C0 80 decodes to 0, which is below 0x80, so it is refused and cannot bring in a NUL.
            ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) &&
                 !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Advances one byte, not the claimed length, so a valid character right after a bad
            // lead byte survives. C0 80 thus becomes two replacement characters.
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(data.data() + i), len);
        i += len;
    }
    return out;
}

}  // namespace

asio::awaitable<void> local_writer(std::vector<std::uint8_t> data, std::uint32_t format_id,
                                   std::shared_ptr<HashCell> remote_write_hash,
                                   std::shared_ptr<FairRwLock> write_lock,
                                   std::shared_ptr<platform::Clipboard> clipboard, shell::App* app,
                                   std::shared_ptr<const std::string> session_id) {
    // Held until the task returns, so writes that share this lock run one at a time, each with its
    // hash and its event.
    auto guard = co_await write_lock->lock();
    std::uint64_t hash = 0;
    std::expected<void, platform::ClipboardError> written;
    std::string failure;  // "<context>: <reason>"
    bool png_failure = false;
    // Ids 1 and 13 are text, 8 and 17 are device-independent bitmaps, and every other id is taken
    // as PNG.
    if (format_id == 1 || format_id == 13) {
        std::string text;
        if (format_id == 1) {
            text = plain_text(data);
        } else {
            auto decoded = unicode_text(data);
            if (!decoded)
                failure = decoded.error();
            else
                text = std::move(*decoded);
        }
        if (failure.empty()) {
            // Hashed before the write, which moves the text away. The hash is over the decoded
            // UTF-8, the form in which the watcher reads the clipboard, not over the server's
            // bytes.
            hash = text_hash(text);
            written = co_await runtime::run_blocking(
                [&clipboard, &text] { return clipboard->write_text(std::move(text)); });
            if (!written) failure = "set_text: " + written.error().to_string();
        }
    } else {
        const bool dib = format_id == 8 || format_id == 17;
        auto image = dib ? format::dib_to_rgba(data) : format::png_to_rgba(data);
        if (!image) {
            failure = image.error().to_string();
            // Set only when PNG decoding fails. As any unlisted id ends up there, the log line
            // then names the format id.
            png_failure = !dib;
        } else {
            hash = image_hash(image->bytes);
            written = co_await runtime::run_blocking(
                [&clipboard, &image] { return clipboard->write_image(std::move(*image)); });
            if (!written) failure = "set_image: " + written.error().to_string();
        }
    }
    if (!failure.empty()) {
        if (png_failure)
            TLOG_WARN(LOCAL_TARGET, "Unsupported or failed to decode format {}: {}, id: {}",
                      format_id, failure, *session_id);
        else
            TLOG_WARN(LOCAL_TARGET, "Failed to write clipboard data: {}, id: {}", failure,
                      *session_id);
        co_return;
    }
    // Reached only after a successful write. It lets local_change_task recognise the watcher's
    // report of this content and not send it back to the server. After a failure the former hash
    // stays and no event is emitted.
    remote_write_hash->store(hash);
    if (app) app->emit(CLIPBOARD_SYNCED_EVENT, nullptr);
}

asio::awaitable<void> format_data_response_task(std::vector<std::uint8_t> data,
                                                SharedClipboardContext context) {
    // Shared, so other readers go on, while changes to the record's fields wait until this task
    // returns.
    auto guard = co_await context->lock.lock_shared();
    auto& lc = context->clipboard;
    std::optional<std::uint32_t> format;
    {
        std::lock_guard lock(*lc.pending_format_mutex);
        // Taking the format also clears it, so each request is answered once: a second response
        // without a new request ends at the check below.
        format = std::exchange(*lc.pending_format, std::nullopt);
    }
    if (!format) {
        TLOG_WARN(LOCAL_TARGET, "Received format data response without pending request, id: {}",
                  *lc.session_id);
        co_return;
    }
    bool file_list = false;
    {
        std::lock_guard lock(*lc.remote_formats_mutex);
        // The file list is known by its name because the id of a named format is assigned at run
        // time and can differ between servers. An id missing from the list goes to the writer.
        for (const auto& f : *lc.remote_formats)
            if (f.id == *format && f.name && *f.name == "FileGroupDescriptorW") file_list = true;
    }
    if (!file_list) {
        // The writer gets its own shared pointers and not the context, so the context lock is
        // released here and is not held through a slow clipboard write.
        runtime::spawn(local_writer(std::move(data), *format, lc.remote_write_hash,
                                    lc.clipboard_write_lock, lc.platform_clipboard, lc.app,
                                    lc.session_id));
        co_return;
    }
    auto& manager = *lc.transfer_manager;
    // Old sessions go before the new list is decoded, so they are gone even if decoding fails.
    manager.cleanup_upload_sessions();
    manager.cleanup_download_sessions();
    manager.clear_ghost_streams();
    tessel::core::ReadCursor cursor{tessel::core::Bytes(data)};
    auto list = tessel::cliprdr::PackedFileList::decode(cursor);  // trailing bytes ignored
    if (!list) {
        TLOG_WARN(LOCAL_TARGET, "Failed to start file download: decode PackedFileList: {}, id: {}",
                  list.error().to_string(), *lc.session_id);
        co_return;
    }
    const auto lock_id = lc.current_lock_id->load();
    // Zero in current_lock_id means that no lock is held, and is passed on as an absent id, not as
    // lock number 0.
    auto session = manager.create_download_session(
        list->files, lock_id == 0 ? std::nullopt : std::optional<std::uint32_t>(lock_id));
    if (!session) {
        TLOG_WARN(LOCAL_TARGET, "Failed to start file download: {}, id: {}",
                  session.error().to_string(), *lc.session_id);
        co_return;
    }
    if (lc.file_transfer) start_file_downloads(lc.file_transfer, *session);
}

// ---- old folders ----

asio::awaitable<void> temp_cleanup_task(std::shared_ptr<transfer::TransferManager> manager,
                                        std::string session_id) {
    // Deleting folders may take long, so it runs on the blocking pool. The reference to the
    // manager stays valid because the coroutine's frame, which holds it, waits for the result.
    auto result = co_await runtime::run_blocking(
        [&manager] { return manager->cleanup_old_temp_dirs(transfer::OLD_DIR_MAX_AGE); });
    if (!result)
        TLOG_WARN(LOCAL_TARGET, "Failed to cleanup old temp files: {}, id: {}",
                  result.error().to_string(), session_id);
}

void spawn_temp_cleanup(std::shared_ptr<transfer::TransferManager> manager,
                        std::string session_id) {
    // Returns at once. The task owns its arguments and so may outlive the caller, and a failure
    // shows only in the log.
    runtime::spawn(temp_cleanup_task(std::move(manager), std::move(session_id)));
}

}  // namespace tolvarin::rdp::clipboard
