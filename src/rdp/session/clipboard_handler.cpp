// The clipboard handler: events in, processor operations, channel frames out.
#include "rdp/session/clipboard_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/log.hpp"
#include "rdp/clipboard/format.hpp"
#include "rdp/clipboard/upload.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/cursor.hpp"

namespace tolvarin::rdp {

namespace asio = boost::asio;
namespace cliprdr = tessel::cliprdr;
namespace cb = clipboard;
using Frames = std::expected<std::vector<std::uint8_t>, RdpSessionError>;

namespace {

// The copied directory itself is depth 0; a directory at depth 64 is still recorded, but its
// contents are not listed.
constexpr std::size_t MAX_SCAN_DEPTH = 64;
constexpr std::string_view LOCAL_TARGET = cb::LOCAL_TARGET;

RdpSessionError step_error(std::string_view step, std::string reason) {
    return RdpSessionError::caused(RdpSessionError::Kind::Clipboard, std::string(step),
                                   core::ErrorSource(std::move(reason)));
}

// The common way out for the operations below: turns the processor's messages into bytes for the
// channel. A processor error is reported under the caller's step name, a missing channel or an
// encoding failure under a fixed one. An empty vector is a success with nothing to send.
Frames send(std::string_view step, tessel::svc::StaticChannelSet& channels,
            std::expected<tessel::svc::SvcMessages, tessel::core::PduError> messages) {
    if (!messages) return std::unexpected(step_error(step, messages.error().to_string()));
    // Tested before the channel lookup, so an operation without messages succeeds even when the
    // channel has no id.
    if (messages->empty()) return std::vector<std::uint8_t>{};
    if (!channels.channel_id_of<cliprdr::Cliprdr>())
        return std::unexpected(step_error("process_svc_processor_messages",
                                          "[SVC] general error (channel not found)"));
    auto frames = channels.encode_for<cliprdr::Cliprdr>(std::move(*messages));
    if (!frames)
        return std::unexpected(
            step_error("process_svc_processor_messages",
                       "[encode error] encode error: " + frames.error().to_string()));
    return std::move(*frames);
}

// For operations that return their messages directly: wraps them as a success so they share the
// path above.
Frames send(std::string_view step, tessel::svc::StaticChannelSet& channels,
            tessel::svc::SvcMessages messages) {
    return send(
        step, channels,
        std::expected<tessel::svc::SvcMessages, tessel::core::PduError>(std::move(messages)));
}

// For a PDU built in this file instead of by the processor.
tessel::svc::SvcMessages one(cliprdr::ClipboardPdu pdu) {
    tessel::svc::SvcMessages out;
    out.emplace_back(std::move(pdu), tessel::svc::CHANNEL_FLAG_SHOW_PROTOCOL);
    return out;
}

// CF_UNICODETEXT (13) and CF_TEXT (1) are standard ids and need no name. An id offered here needs
// a matching case in answer(), both for cached and for desktop content.
std::vector<cliprdr::ClipboardFormat> text_formats() {
    return {{13, std::nullopt}, {1, std::nullopt}};
}
// PNG has no standard id, so it is offered by name under an id of the client's own; 8 is CF_DIB.
std::vector<cliprdr::ClipboardFormat> image_formats() {
    return {{LOCAL_PNG_FORMAT_ID, std::string("PNG")}, {8, std::nullopt}};
}

// lstat looks at the entry itself instead of following it. If it fails, the entry counts as no
// link and is left to the calls that come after.
bool is_link(const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `initial`: the server's Monitor Ready asks for the client's first format list, which ends
// the channel's initialization; it is sent even when the local clipboard holds nothing.
asio::awaitable<Frames> announce(tessel::svc::StaticChannelSet& channels, cliprdr::Cliprdr& proc,
                                 cb::SharedClipboardContext context, bool initial) {
    // Held exclusively to the end, since the file branch changes the cached entry and the transfer
    // sessions. Locks are taken in the same order as in answer(): context, then cache, and the
    // clipboard write lock only after the cache has been released.
    auto ctx_guard = co_await context->lock.lock();
    auto& lc = context->clipboard;
    auto cache_guard = co_await lc.content_cache->lock.lock();
    auto& cached = lc.content_cache->content;
    // Cached content takes precedence; the desktop clipboard is read only when the cache is empty.
    if (cached) {
        if (std::holds_alternative<cb::LocalText>(*cached))
            co_return send("initiate_copy", channels, proc.initiate_copy(text_formats()));
        if (std::holds_alternative<cb::LocalImage>(*cached))
            co_return send("initiate_copy", channels, proc.initiate_copy(image_formats()));
        auto& files = std::get<cb::LocalFiles>(*cached);
        auto& manager = *lc.transfer_manager;
        // Scan and session are made once per cached file list. A repeated announcement finds the
        // stored id and goes straight to the descriptors.
        if (!files.transfer_session) {
            manager.cleanup_download_sessions();
            // The scan walks the disk, so it goes through run_blocking. Its reference into the
            // cached entry stays valid because the cache lock is held across the wait.
            auto scanned =
                co_await runtime::run_blocking([&files] { return scan_upload_files(files.paths); });
            if (scanned) {
                const bool no_paths = proc.capabilities().flags().contains(
                    cliprdr::ClipboardGeneralCapabilityFlags::FILECLIP_NO_FILE_PATHS);
                auto id = manager.create_upload_session(
                    cb::offerable_upload_files(std::move(*scanned), no_paths));
                // A session error is folded into `scanned`, so both failures share the log and the
                // exit below.
                if (!id)
                    scanned = std::unexpected(id.error());
                else
                    files.transfer_session = *id;
            }
            if (!scanned) {
                TLOG_WARN(LOCAL_TARGET, "Failed to create upload session: {}, id: {}",
                          scanned.error().to_string(), *lc.session_id);
                // Files that cannot be prepared are logged and nothing is announced; the caller
                // sees a success with no bytes. No session id was stored, so the next announcement
                // scans again.
                co_return std::vector<std::uint8_t>{};
            }
        }
        // The cache keeps only the id while the manager owns the session, so it is looked up on
        // each announcement and may be gone.
        auto session = manager.session(*files.transfer_session);
        if (!session) {
            TLOG_WARN(LOCAL_TARGET, "Failed to build file descriptor list: {}, id: {}",
                      transfer::TransferError::session_not_found().to_string(), *lc.session_id);
            co_return std::vector<std::uint8_t>{};
        }
        // The peer later asks for a file by its position in the descriptor list, so the entries
        // are put in index order whatever order the container yields.
        std::vector<const transfer::TransferFile*> ordered;
        for (const auto& [index, file] : session->files) ordered.push_back(&file);
        std::sort(ordered.begin(), ordered.end(),
                  [](auto* a, auto* b) { return a->index < b->index; });
        std::vector<cliprdr::FileDescriptor> descriptors;
        for (auto* f : ordered) descriptors.push_back(cb::upload_descriptor(*f));
        // Encoded once and kept for answer(), which sends these bytes when the server requests the
        // file list. If encoding fails, the field stays unset and the next announcement tries
        // again.
        if (!files.packed) {
            cliprdr::PackedFileList list{descriptors};
            std::vector<std::uint8_t> bytes(list.size());
            tessel::core::WriteCursor cursor{tessel::core::MutBytes(bytes)};
            if (list.encode(cursor)) files.packed = std::move(bytes);
        }
        cache_guard.unlock();
        co_return send("initiate_file_copy", channels, proc.initiate_file_copy(descriptors));
    }
    // Released before the slow desktop reads, so other users of the cache need not wait for them.
    cache_guard.unlock();
    std::vector<cliprdr::ClipboardFormat> formats;
    {
        // Held across both reads, so a writer that takes the same lock cannot change the clipboard
        // between the text and the image.
        auto write_guard = co_await lc.clipboard_write_lock->lock();
        auto desktop = lc.platform_clipboard;
        // Only presence counts here. The content is read again in answer() when the server asks
        // for it.
        auto [text, image] = co_await runtime::run_blocking([&desktop] {
            return std::pair{desktop->read_text().has_value(), desktop->read_image().has_value()};
        });
        // A clipboard that holds both offers four formats in this order: 13, 1, PNG, 8.
        if (text) formats = text_formats();
        if (image)
            for (auto& f : image_formats()) formats.push_back(f);
    }
    // Without that first list a server waits for it and never offers its own clipboard, so a
    // session started with an empty local clipboard would never share one.
    if (formats.empty() && !initial) co_return std::vector<std::uint8_t>{};
    co_return send("initiate_copy", channels, proc.initiate_copy(formats));
}

// A format other than 8 becomes PNG, so callers must pass only the two image ids. A failed
// conversion gives nullopt, which answer() submits like missing data.
std::optional<std::vector<std::uint8_t>> image_answer(const cb::ClipboardImage& image,
                                                      std::uint32_t format) {
    auto bytes = format == 8 ? cb::format::rgba_to_dib(image) : cb::format::rgba_to_png(image);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> text_bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Serves the server's request for one format. When the content is missing, of another kind or not
// convertible, `data` stays empty and is still submitted, so the processor gets to respond to each
// request.
asio::awaitable<Frames> answer(tessel::svc::StaticChannelSet& channels, cliprdr::Cliprdr& proc,
                               cb::SharedClipboardContext context, std::uint32_t format) {
    std::optional<std::vector<std::uint8_t>> data;
    {
        // Shared locks are enough because the cache is only read here; announce() takes the same
        // two exclusively.
        auto ctx_guard = co_await context->lock.lock_shared();
        auto& lc = context->clipboard;
        const auto& id = *lc.session_id;
        auto cache_guard = co_await lc.content_cache->lock.lock_shared();
        const auto& cached = lc.content_cache->content;
        if (cached) {
            // The cache holds one kind of content at a time, so at most one of these pointers is
            // set.
            const auto* text = std::get_if<cb::LocalText>(&*cached);
            const auto* image = std::get_if<cb::LocalImage>(&*cached);
            const auto* files = std::get_if<cb::LocalFiles>(&*cached);
            switch (format) {
                case 1:
                    if (text) data = text_bytes(text->text);
                    break;
                case 13:
                    if (text)
                        data = cb::to_wide_nul(text->text);
                    else
                        TLOG_WARN(LOCAL_TARGET,
                                  "Requested text format but cache contains non-text, id: {}", id);
                    break;
                case 8:
                    if (image)
                        data = image_answer(image->image, 8);
                    else
                        TLOG_WARN(LOCAL_TARGET,
                                  "Requested image format but cache contains non-image, id: {}",
                                  id);
                    break;
                case LOCAL_PNG_FORMAT_ID:
                    if (image) data = image_answer(image->image, format);
                    break;
                default:
                    // The file list's id is not known here, so with files cached an id not matched
                    // above is answered with the packed list. That is empty until announce() has
                    // encoded one.
                    if (files)
                        data = files->packed;
                    else
                        TLOG_WARN(LOCAL_TARGET,
                                  "Unsupported clipboard format requested: {}, id: {}", format, id);
            }
        } else {
            // The cache is not needed beyond this point, and the desktop read may take long.
            cache_guard.unlock();
            auto write_guard = co_await lc.clipboard_write_lock->lock();
            auto desktop = lc.platform_clipboard;
            if (format == 1 || format == 13) {
                auto text =
                    co_await runtime::run_blocking([&desktop] { return desktop->read_text(); });
                if (text) data = format == 1 ? text_bytes(*text) : cb::to_wide_nul(*text);
            } else if (format == 8 || format == LOCAL_PNG_FORMAT_ID) {
                auto image =
                    co_await runtime::run_blocking([&desktop] { return desktop->read_image(); });
                if (image) data = image_answer(*image, format);
            } else {
                TLOG_WARN(LOCAL_TARGET, "Unsupported clipboard format: {}, id: {}", format, id);
            }
        }
    }
    // The guards ended with the block above, so submitting and encoding run without the locks.
    co_return send("submit_format_data", channels, proc.submit_format_data(std::move(data)));
}

asio::awaitable<Frames> request_contents(tessel::svc::StaticChannelSet& channels,
                                         cliprdr::Cliprdr& proc, cb::SharedClipboardContext context,
                                         cb::RequestFileContents r) {
    {
        // The transfer may have ended since the event was queued; then nothing is requested. The
        // lock covers only this check.
        auto ctx_guard = co_await context->lock.lock_shared();
        if (!context->clipboard.transfer_manager->session(r.session))
            co_return std::vector<std::uint8_t>{};
    }
    cliprdr::FileContentsRequest request{r.stream_id,
                                         static_cast<std::int32_t>(r.index),
                                         cliprdr::FileContentsFlags{r.flags},
                                         r.position,
                                         r.requested_size,
                                         r.data_id};
    co_return send("request_file_contents", channels, proc.request_file_contents(request));
}

}  // namespace

// Flattens the copied paths into one list in which a directory stands ahead of its contents.
// Symbolic links are left out, so the scan follows none out of the copied tree. A missing path or
// an unreadable directory fails the whole scan, and the entries gathered so far are discarded.
std::expected<std::vector<transfer::TransferFile>, transfer::TransferError> scan_upload_files(
    const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::vector<transfer::TransferFile> out;
    auto record = [&](std::string name, std::optional<fs::path> path, bool dir,
                      std::uint64_t size) {
        transfer::TransferFile f;
        f.name = std::move(name);
        f.path = std::move(path);
        f.is_directory = dir;
        f.size = size;
        // Taken before the push, so the first entry gets 0 and the index equals the position in
        // the list.
        f.index = static_cast<std::uint32_t>(out.size());
        out.push_back(std::move(f));
    };
    for (const auto& text : paths) {
        const fs::path p(text);
        std::error_code ec;
        // symlink_status does not follow a link, so a dangling one passes the existence test and
        // is skipped below instead of being reported as missing.
        const auto st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st))
            return std::unexpected(transfer::TransferError::file_not_found());
        if (fs::is_symlink(st)) continue;
        // Empty for "/" and for a path that ends in a slash, such as "/tmp/docs/". Such a path is
        // refused, because this name starts the name of each entry below it.
        const std::string own = p.filename().string();
        if (own.empty()) return std::unexpected(transfer::TransferError::invalid_path());
        if (!fs::is_directory(st)) {
            const auto size = fs::file_size(p, ec);
            if (ec) return std::unexpected(transfer::TransferError::io(ec.message()));
            record(own, p, false, size);
            continue;
        }
        record(own, p, true, 0);
        // A stack in place of recursion: one directory's entries are recorded together, then the
        // subdirectory pushed last is listed next.
        std::vector<std::pair<fs::path, std::size_t>> stack{{p, 0}};
        while (!stack.empty()) {
            auto [dir, depth] = stack.back();
            stack.pop_back();
            // Too deep is not an error: the directory itself is already in the list, and only its
            // contents are left out.
            if (depth >= MAX_SCAN_DEPTH) {
                TLOG_WARN(LOCAL_TARGET,
                          "scan_directory_tree: max depth ({}) reached at {}, skipping",
                          MAX_SCAN_DEPTH, dir.string());
                continue;
            }
            fs::directory_iterator it(dir, ec), end;
            if (ec) return std::unexpected(transfer::TransferError::io(ec.message()));
            for (; it != end; it.increment(ec)) {
                const auto& entry = it->path();
                if (is_link(entry)) continue;
                // The part below the copied directory, from which the peer's name is built. A
                // result that is empty or begins with two dots fails the scan.
                std::string rel = fs::relative(entry, p, ec).string();
                if (ec || rel.empty() || rel.starts_with(".."))
                    return std::unexpected(transfer::TransferError::invalid_path());
                // Names sent to the peer use backslashes: for a copied /tmp/docs, the file
                // /tmp/docs/sub/a.txt becomes docs\sub\a.txt.
                std::replace(rel.begin(), rel.end(), '/', '\\');
                const std::string name = own + "\\" + rel;
                if (it->is_directory(ec)) {
                    record(name, entry, true, 0);
                    stack.push_back({entry, depth + 1});
                } else {
                    record(name, entry, false, it->file_size(ec));
                }
            }
            // A successful increment clears `ec`, so an error seen here comes from stepping
            // through the directory.
            if (ec) return std::unexpected(transfer::TransferError::io(ec.message()));
        }
    }
    return out;
}

// Runs one event and returns the bytes to write to the channel. `channels` is a reference kept
// across suspensions, so it must outlive the coroutine; the context is held by value, which keeps
// its locks alive. The branches must cover every kind of event, because the final std::get throws
// std::bad_variant_access for one not matched earlier.
asio::awaitable<Frames> clipboard_handler(cb::ClipboardEvent event,
                                          tessel::svc::StaticChannelSet& channels,
                                          cb::SharedClipboardContext context) {
    auto* proc = channels.get<cliprdr::Cliprdr>();
    // Without a clipboard processor or a shared context, events are dropped and count as
    // successes.
    if (!proc || !context) co_return std::vector<std::uint8_t>{};
    if (std::holds_alternative<cb::LocalClipboardChanged>(event))
        co_return co_await announce(channels, *proc, context, false);
    if (std::holds_alternative<cb::FormatListRequested>(event))
        co_return co_await announce(channels, *proc, context, true);
    if (auto* e = std::get_if<cb::PasteRemoteFormat>(&event))
        co_return send("initiate_paste", channels, proc->initiate_paste(e->format_id));
    if (auto* e = std::get_if<cb::FormatDataRequested>(&event))
        co_return co_await answer(channels, *proc, context, e->format_id);
    // The event was taken by value, so its data can be moved out instead of copied.
    if (auto* e = std::get_if<cb::SubmitFileContents>(&event))
        co_return send("submit_file_contents", channels,
                       proc->submit_file_contents({e->stream_id, std::move(e->data), e->is_error}));
    if (auto* e = std::get_if<cb::RequestFileContents>(&event))
        co_return co_await request_contents(channels, *proc, context, *e);
    if (auto* e = std::get_if<cb::LockClipboardData>(&event))
        co_return send("process_svc_processor_messages", channels,
                       one(cliprdr::LockData{cliprdr::LockDataId{e->clip_data_id}}));
    // Unlocks go through the processor, the one owner of the lock: it sends each at most once
    // and forgets the id.
    const auto& unlock = std::get<cb::UnlockClipboardData>(event);
    co_return send("process_svc_processor_messages", channels,
                   proc->release_outgoing_lock(unlock.clip_data_id));
}

}  // namespace tolvarin::rdp
