// Fetching a server file list's contents (see download.hpp).
#include "rdp/clipboard/download.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/clipboard/completion.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

using tessel::cliprdr::FileContentsFlags;
using tessel::cliprdr::FileContentsRequest;
using tessel::cliprdr::FileContentsResponse;
using transfer::CHUNK_SIZE;
using transfer::FileCompleted;
using transfer::FilePending;
using transfer::TransferError;
using transfer::TransferFile;
using transfer::TransferKind;
using transfer::TransferSessionId;

std::atomic<std::uint32_t> g_stream_counter{1};

std::string sfx(const FileTransferContext& c) {
    return ", id: " + c.rdp_session_id;
}

bool pending(const TransferFile& f) {
    return std::holds_alternative<FilePending>(f.status);
}

// A file that still needs a request: pending, a place to go, and a size above 0 or none yet.
bool wants_data(const TransferFile& f) {
    return pending(f) && !f.is_directory && f.path && f.size.value_or(1) > 0;
}

std::uint32_t range_length(std::uint64_t size, std::uint64_t received) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size - received, CHUNK_SIZE));
}

// Reserves the file's next range while the window has room: nothing when the whole file is
// asked for, the window is full, or the file is done or belongs to another stream now.
std::optional<transfer::DownloadRange> reserve_range(const FileTransferContext& c,
                                                     TransferSessionId session, std::uint32_t index,
                                                     std::uint32_t file_stream) {
    std::optional<transfer::DownloadRange> out;
    c.manager->update_file(session, index, [&](TransferFile& f) {
        if (!pending(f) || !f.size || f.stream_id != file_stream) return;
        const std::uint64_t size = *f.size;
        if (f.bytes_requested >= size) return;
        if (f.bytes_requested - std::min(f.bytes_received, f.bytes_requested) >=
            RANGES_IN_FLIGHT * CHUNK_SIZE) {
            return;
        }
        out = transfer::DownloadRange{session, index, file_stream, f.bytes_requested,
                                      range_length(size, f.bytes_requested)};
        f.bytes_requested += out->length;
    });
    return out;
}

// Records the range under `stream` and asks the server for it.
std::expected<void, std::string> send_range(const FileTransferContext& c,
                                            std::optional<std::uint32_t> clip_data_id,
                                            const transfer::DownloadRange& range,
                                            std::uint32_t stream) {
    c.manager->register_download_range(stream, range);
    FileContentsRequest request;
    request.stream_id = stream;
    request.index = static_cast<std::int32_t>(range.index);
    request.flags = FileContentsFlags{FileContentsFlags::RANGE};
    request.position = range.position;
    request.requested_size = range.length;
    request.clip_data_id = clip_data_id;
    return c.events.request_file_contents(request, range.session);
}

// Asks for the file's next ranges until RANGES_IN_FLIGHT are in flight or the whole file is
// asked for. The first range of a file goes on the file's own stream, the others on streams
// of their own. The error is that of the first request that could not be sent.
std::expected<void, std::string> fill_window(const FileTransferContext& c,
                                             TransferSessionId session,
                                             std::optional<std::uint32_t> clip_data_id,
                                             std::uint32_t index, std::uint32_t file_stream) {
    for (;;) {
        auto range = reserve_range(c, session, index, file_stream);
        if (!range) return {};
        const std::uint32_t stream = range->position == 0 ? file_stream : next_stream_id();
        if (auto r = send_range(c, clip_data_id, *range, stream); !r) return r;
    }
}

// Gives the file a new stream and asks for its first ranges (or its size: SIZE when the
// descriptor carried none).
std::expected<void, std::string> begin_stream(const FileTransferContext& c,
                                              TransferSessionId session,
                                              std::optional<std::uint32_t> clip_data_id,
                                              const TransferFile& file, bool& stream_set) {
    const std::uint32_t stream = next_stream_id();
    stream_set = false;
    if (auto r = c.manager->set_file_stream_id(session, file.index, stream); !r) {
        return std::unexpected(r.error().to_string());
    }
    stream_set = true;
    c.manager->register_download_stream(stream, session);
    if (file.size) return fill_window(c, session, clip_data_id, file.index, stream);
    FileContentsRequest request;
    request.stream_id = stream;
    request.index = static_cast<std::int32_t>(file.index);
    request.clip_data_id = clip_data_id;
    request.flags = FileContentsFlags{FileContentsFlags::SIZE};
    request.requested_size = tessel::cliprdr::SIZE_REQUEST_BYTES;
    return c.events.request_file_contents(request, session);
}

// Creates a file of size 0 and marks it completed.
std::expected<void, TransferError> create_empty_file(const FileTransferContext& c,
                                                     TransferSessionId session,
                                                     const TransferFile& file) {
    auto writer = transfer::DownloadWriter::create_beneath(c.manager->base_dir(), *file.path, 1);
    if (!writer) return std::unexpected(writer.error());
    c.manager->update_file(session, file.index,
                           [](TransferFile& f) { f.status = FileCompleted{}; });
    return {};
}

struct ChunkOutcome {
    bool complete = false;
    bool dropped = false;       // the file had already failed: nothing written
    std::uint32_t missing = 0;  // a short answer: bytes of the range still to ask for
};

// Writes one answered range at its place. Refuses an answer longer than the range (so nothing
// lands past the announced size); a shorter one leaves the rest of the range to ask for again.
std::expected<ChunkOutcome, TransferError> write_download_range(
    const FileTransferContext& c, const transfer::DownloadRange& range,
    std::span<const std::uint8_t> data) {
    auto& m = *c.manager;
    const TransferSessionId session = range.session;
    auto view = m.file_of(session, range.index);
    if (!view) {
        return std::unexpected(m.session(session) ? TransferError::file_not_found()
                                                  : TransferError::session_not_found());
    }
    if (view->kind != TransferKind::Download)
        return std::unexpected(TransferError::invalid_state());
    const TransferFile& file = view->file;
    if (!file.path || !file.size) return std::unexpected(TransferError::invalid_state());
    if (!pending(file)) return ChunkOutcome{.dropped = true};
    const std::uint64_t size = *file.size;
    if (data.size() > range.length) {
        return std::unexpected(TransferError::internal(
            fmt::format("response of {} bytes for a range of {} bytes at {} of a {}-byte file",
                        data.size(), range.length, range.position, size)));
    }

    {
        auto slot = m.download_writer(range.file_stream);
        std::lock_guard lock(slot->mutex);
        if (!slot->writer) {
            m.register_download_stream(range.file_stream, session);
            auto w = transfer::DownloadWriter::create_beneath(m.base_dir(), *file.path, CHUNK_SIZE);
            if (!w) return std::unexpected(w.error());
            slot->writer.emplace(std::move(*w));
        }
        if (auto r = slot->writer->write_at(range.position, data); !r) {
            return std::unexpected(r.error());
        }
    }
    m.touch(session);
    std::uint64_t received = 0;
    m.update_file(session, range.index, [&](TransferFile& f) {
        f.bytes_received += data.size();
        received = f.bytes_received;
    });
    if (received < size) {
        return ChunkOutcome{.missing = static_cast<std::uint32_t>(range.length - data.size())};
    }

    if (auto w = m.take_download_writer(range.file_stream)) {
        if (auto r = w->flush(); !r) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Failed to flush file on download completion (stream_id={}): {}{}",
                      range.file_stream, r.error().to_string(), sfx(c));
        }
        if (auto r = w->sync(); !r) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Failed to sync file on download completion (stream_id={}): {}{}",
                      range.file_stream, r.error().to_string(), sfx(c));
        }
    }
    m.unregister_download_stream(range.file_stream);
    m.update_file(session, range.index, [](TransferFile& f) { f.status = FileCompleted{}; });
    c.download_notify->notify_waiters();
    return ChunkOutcome{.complete = true};
}

// The file failed: its ranges still in flight become ghosts (their answers are dropped), its
// writer and stream go.
void fail_file(const FileTransferContext& c, TransferSessionId session, std::uint32_t index,
               std::uint32_t stream_id, std::string reason) {
    c.manager->mark_file_failed(session, index, std::move(reason));
    c.manager->ghost_download_ranges(session, index);
    c.manager->cleanup_download_writer(stream_id);
    c.manager->unregister_download_stream(stream_id);
    c.download_notify->notify_waiters();
}

// After an answered range: the rest of a short answer, else the next ranges of the window.
void continue_file(const FileTransferContext& c, const transfer::DownloadRange& answered,
                   std::uint32_t got, std::uint32_t missing) {
    auto view = c.manager->file_of(answered.session, answered.index);
    if (!view) return;
    std::expected<void, std::string> sent;
    if (missing > 0) {
        transfer::DownloadRange rest = answered;
        rest.position += got;
        rest.length = missing;
        sent = send_range(c, view->clip_data_id, rest, next_stream_id());
    } else {
        sent = fill_window(c, answered.session, view->clip_data_id, answered.index,
                           answered.file_stream);
    }
    if (!sent) {
        TLOG_WARN(DOWNLOAD_TARGET, "Failed to send next chunk request for stream_id={}: {}{}",
                  answered.file_stream, sent.error(), sfx(c));
    }
}

// The answer to a SIZE request: record the size, then fetch (or create the empty file).
boost::asio::awaitable<void> on_size_answer(std::shared_ptr<const FileTransferContext> context,
                                            TransferSessionId session, std::uint32_t index,
                                            std::uint32_t stream_id,
                                            std::vector<std::uint8_t> data) {
    const auto& c = *context;
    if (data.size() != tessel::cliprdr::SIZE_REQUEST_BYTES) {
        TLOG_WARN(DOWNLOAD_TARGET, "Invalid size answer of {} bytes for stream_id={}{}",
                  data.size(), stream_id, sfx(c));
        fail_file(c, session, index, stream_id, "invalid size answer");
        advance_download_session(c, session);
        co_return;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t{data[i]} << (8 * i);
    if (size > transfer::MAX_SESSION_BYTES) {
        TLOG_WARN(DOWNLOAD_TARGET, "File of {} bytes exceeds the session quota, stream_id={}{}",
                  size, stream_id, sfx(c));
        fail_file(c, session, index, stream_id, TransferError::quota_exceeded().to_string());
        advance_download_session(c, session);
        co_return;
    }
    c.manager->update_file(session, index, [&](TransferFile& f) { f.size = size; });
    c.manager->touch(session);
    auto view = c.manager->file_of(session, index);
    if (size > 0) {
        if (!view) co_return;
        if (auto sent = fill_window(c, session, view->clip_data_id, index, stream_id); !sent) {
            TLOG_WARN(DOWNLOAD_TARGET, "Failed to send next chunk request for stream_id={}: {}{}",
                      stream_id, sent.error(), sfx(c));
        }
        co_return;
    }
    if (view && view->file.path) {
        const TransferFile file = view->file;
        auto create = [&c, session, &file] { return create_empty_file(c, session, file); };
        auto made = co_await runtime::run_blocking(create);
        if (!made) {
            TLOG_WARN(DOWNLOAD_TARGET, "Failed to create empty file {}: {}{}", view->file.name,
                      made.error().to_string(), sfx(c));
            c.manager->mark_file_failed(session, index, made.error().to_string());
        }
    }
    c.manager->unregister_download_stream(stream_id);
    c.download_notify->notify_waiters();
    advance_download_session(c, session);
}

// An answer to a range in flight.
boost::asio::awaitable<void> range_answer(std::shared_ptr<const FileTransferContext> context,
                                          transfer::DownloadRange range,
                                          FileContentsResponse response) {
    const auto& c = *context;
    const std::uint32_t stream = response.stream_id;
    if (response.data.empty() || response.is_error) {
        TLOG_WARN(DOWNLOAD_TARGET,
                  "Server rejected FileContentsRequest: stream_id={}, session={}, file_index={} — "
                  "aborting session and waiting for next server clipboard change{}",
                  stream, range.session.debug(), range.index, sfx(c));
        fail_file(c, range.session, range.index, range.file_stream,
                  "server rejected FileContentsRequest");
        advance_download_session(c, range.session);
        co_return;
    }
    const std::vector<std::uint8_t> data = std::move(response.data);
    auto write = [&c, &range, &data] { return write_download_range(c, range, data); };
    auto written = co_await runtime::run_blocking(write);
    if (!written) {
        const std::string text = written.error().to_string();
        TLOG_WARN(DOWNLOAD_TARGET, "Failed to write download chunk for stream_id={}: {}{}", stream,
                  text, sfx(c));
        fail_file(c, range.session, range.index, range.file_stream, text);
        co_return;
    }
    if (written->dropped) co_return;
    if (written->complete) {
        advance_download_session(c, range.session);
    } else {
        continue_file(c, range, static_cast<std::uint32_t>(data.size()), written->missing);
    }
}

}  // namespace

std::uint32_t next_stream_id() {
    for (;;) {
        const std::uint32_t id = g_stream_counter.fetch_add(1);
        if (id != 0) return id;
    }
}

void set_next_stream_id_for_tests(std::uint32_t value) {
    g_stream_counter.store(value);
}

boost::asio::awaitable<void> start_file_downloads_task(
    std::shared_ptr<const FileTransferContext> context, TransferSessionId session) {
    const auto& c = *context;
    std::vector<TransferFile> files;
    std::optional<std::uint32_t> clip_data_id;
    const bool found = c.manager->with_session(session, [&](const transfer::TransferSession& s) {
        clip_data_id = s.clip_data_id;
        files.reserve(s.files.size());
        for (const auto& [index, file] : s.files) files.push_back(file);
    });
    if (!found) {
        TLOG_WARN(DOWNLOAD_TARGET, "start_file_downloads: session {} not found{}", session.debug(),
                  sfx(c));
        co_return;
    }
    std::sort(files.begin(), files.end(),
              [](const TransferFile& a, const TransferFile& b) { return a.index < b.index; });

    std::vector<const TransferFile*> empty;
    for (const auto& f : files) {
        if (f.size == 0 && f.path && !f.is_directory && pending(f)) empty.push_back(&f);
    }
    if (!empty.empty()) {
        auto create = [&c, session, &empty] {
            for (const TransferFile* f : empty) {
                if (auto r = create_empty_file(c, session, *f); !r) {
                    TLOG_WARN(DOWNLOAD_TARGET, "Failed to create empty file {}: {}{}", f->name,
                              r.error().to_string(), sfx(c));
                }
            }
        };
        co_await runtime::run_blocking(create);
    }
    c.download_notify->notify_waiters();

    for (const auto& f : files) {
        if (!wants_data(f)) continue;
        bool stream_set = false;
        auto sent = begin_stream(c, session, clip_data_id, f, stream_set);
        if (sent) break;
        if (!stream_set) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "start_file_downloads: set_file_stream_id failed for index {}: {}{}", f.index,
                      sent.error(), sfx(c));
        } else {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "start_file_downloads: failed to send first request for index {}: {}{}",
                      f.index, sent.error(), sfx(c));
        }
    }
    runtime::spawn(download_session_task(context, session, clip_data_id));
}

void start_file_downloads(std::shared_ptr<const FileTransferContext> context,
                          TransferSessionId session) {
    runtime::spawn(start_file_downloads_task(std::move(context), session));
}

boost::asio::awaitable<void> file_contents_response_task(
    std::shared_ptr<const FileTransferContext> context, FileContentsResponse response) {
    const auto& c = *context;
    const std::uint32_t stream = response.stream_id;
    if (c.manager->take_ghost_stream(stream)) {
        c.download_notify->notify_waiters();
        co_return;
    }
    if (auto range = c.manager->take_download_range(stream)) {
        co_await range_answer(context, *range, std::move(response));
        co_return;
    }
    if (response.data.empty() || response.is_error) {
        auto found = c.manager->find_download_by_stream(stream);
        if (!found) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Received empty FileContentsResponse for unknown stream_id={}{}", stream,
                      sfx(c));
            co_return;
        }
        TLOG_WARN(DOWNLOAD_TARGET,
                  "Server rejected FileContentsRequest: stream_id={}, session={}, file_index={} — "
                  "aborting session and waiting for next server clipboard change{}",
                  stream, found->first.debug(), found->second, sfx(c));
        fail_file(c, found->first, found->second, stream, "server rejected FileContentsRequest");
        advance_download_session(c, found->first);
        co_return;
    }
    auto found = c.manager->find_download_by_stream(stream);
    if (!found) {
        TLOG_WARN(DOWNLOAD_TARGET, "No download session found for stream_id={}{}", stream, sfx(c));
        co_return;
    }
    const auto [session, index] = *found;
    auto view = c.manager->file_of(session, index);
    if (view && !view->file.size && pending(view->file)) {
        co_await on_size_answer(context, session, index, stream, std::move(response.data));
        co_return;
    }
    // Data on the file's stream without a range in flight (a second answer to one request):
    // it has no place to go.
    TLOG_WARN(DOWNLOAD_TARGET, "Unexpected FileContentsResponse for stream_id={}{}", stream,
              sfx(c));
}

void file_contents_response(std::shared_ptr<const FileTransferContext> context,
                            FileContentsResponse response) {
    runtime::spawn(file_contents_response_task(std::move(context), std::move(response)));
}

void advance_download_session(const FileTransferContext& c, TransferSessionId session) {
    std::optional<TransferFile> next;
    std::optional<std::uint32_t> clip_data_id;
    c.manager->with_session(session, [&](const transfer::TransferSession& s) {
        clip_data_id = s.clip_data_id;
        // Files go in index order and indexes are 0..n-1, so the walk stops at the first.
        for (std::uint32_t i = 0; i < s.files.size(); ++i) {
            auto it = s.files.find(i);
            if (it == s.files.end()) continue;
            const TransferFile& f = it->second;
            if (wants_data(f) && f.stream_id == 0) {
                next = f;
                break;
            }
        }
    });
    if (!next) return;
    bool stream_set = false;
    auto sent = begin_stream(c, session, clip_data_id, *next, stream_set);
    if (sent) return;
    if (!stream_set) {
        TLOG_WARN(DOWNLOAD_TARGET,
                  "advance_download_session: failed to set stream_id for file_index={}: {}{}",
                  next->index, sent.error(), sfx(c));
    } else {
        TLOG_WARN(DOWNLOAD_TARGET,
                  "advance_download_session: failed to send first request for file_index={}: {}{}",
                  next->index, sent.error(), sfx(c));
    }
}

}  // namespace tolvarin::rdp::clipboard
