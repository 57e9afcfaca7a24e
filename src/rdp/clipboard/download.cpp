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

// The first request of a file's stream: SIZE when the descriptor carried no size, else the
// first range.
std::expected<void, std::string> send_first_request(const FileTransferContext& c,
                                                    TransferSessionId session,
                                                    std::optional<std::uint32_t> clip_data_id,
                                                    const TransferFile& file,
                                                    std::uint32_t stream_id) {
    FileContentsRequest request;
    request.stream_id = stream_id;
    request.index = static_cast<std::int32_t>(file.index);
    request.clip_data_id = clip_data_id;
    if (file.size) {
        request.flags = FileContentsFlags{FileContentsFlags::RANGE};
        request.requested_size = range_length(*file.size, 0);
    } else {
        request.flags = FileContentsFlags{FileContentsFlags::SIZE};
        request.requested_size = tessel::cliprdr::SIZE_REQUEST_BYTES;
    }
    return c.events.request_file_contents(request, session);
}

// Gives the file a new stream and asks for its first bytes (or its size).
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
    return send_first_request(c, session, clip_data_id, file, stream);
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
};

// Writes one range at its place. Refuses a range longer than the one asked for (so nothing
// lands past the announced size) and one that does not start where the file stands.
std::expected<ChunkOutcome, TransferError> write_download_chunk(
    const FileTransferContext& c, TransferSessionId session, std::uint32_t index,
    std::uint32_t stream_id, std::span<const std::uint8_t> data) {
    auto& m = *c.manager;
    auto view = m.file_of(session, index);
    if (!view) {
        return std::unexpected(m.session(session) ? TransferError::file_not_found()
                                                  : TransferError::session_not_found());
    }
    if (view->kind != TransferKind::Download)
        return std::unexpected(TransferError::invalid_state());
    const TransferFile& file = view->file;
    if (!file.path || !file.size) return std::unexpected(TransferError::invalid_state());
    const std::uint64_t offset = file.bytes_received;
    const std::uint64_t size = *file.size;
    // One request is outstanding per stream, asked at `offset` for at most this much.
    const std::uint64_t asked = offset < size ? range_length(size, offset) : 0;
    if (data.size() > asked) {
        return std::unexpected(TransferError::internal(
            fmt::format("response of {} bytes for a range of {} bytes at {} of a {}-byte file",
                        data.size(), asked, offset, size)));
    }

    std::uint64_t written = 0;
    {
        auto slot = m.download_writer(stream_id);
        std::lock_guard lock(slot->mutex);
        if (!slot->writer) {
            m.register_download_stream(stream_id, session);
            auto w = transfer::DownloadWriter::create_beneath(m.base_dir(), *file.path, CHUNK_SIZE);
            if (!w) return std::unexpected(w.error());
            slot->writer.emplace(std::move(*w));
        }
        if (slot->writer->bytes_written() != offset) {
            return std::unexpected(TransferError::invalid_state());
        }
        if (auto r = slot->writer->write(data); !r) return std::unexpected(r.error());
        written = slot->writer->bytes_written();
    }
    m.touch(session);
    m.update_file(session, index, [&](TransferFile& f) { f.bytes_received = written; });
    if (written < size) return ChunkOutcome{false};

    if (auto w = m.take_download_writer(stream_id)) {
        if (auto r = w->flush(); !r) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Failed to flush file on download completion (stream_id={}): {}{}", stream_id,
                      r.error().to_string(), sfx(c));
        }
        if (auto r = w->sync(); !r) {
            TLOG_WARN(DOWNLOAD_TARGET,
                      "Failed to sync file on download completion (stream_id={}): {}{}", stream_id,
                      r.error().to_string(), sfx(c));
        }
    }
    m.unregister_download_stream(stream_id);
    m.update_file(session, index, [](TransferFile& f) { f.status = FileCompleted{}; });
    c.download_notify->notify_waiters();
    return ChunkOutcome{true};
}

// Asks for the next range of the stream's file, when it still needs one.
void send_next_request(const FileTransferContext& c, TransferSessionId session, std::uint32_t index,
                       std::uint32_t stream_id) {
    auto view = c.manager->file_of(session, index);
    if (!view || view->file.stream_id != stream_id || !view->file.size || !pending(view->file) ||
        view->file.bytes_received >= *view->file.size) {
        return;
    }
    FileContentsRequest request;
    request.stream_id = stream_id;
    request.index = static_cast<std::int32_t>(index);
    request.flags = FileContentsFlags{FileContentsFlags::RANGE};
    request.position = view->file.bytes_received;
    request.requested_size = range_length(*view->file.size, view->file.bytes_received);
    request.clip_data_id = view->clip_data_id;
    if (auto r = c.events.request_file_contents(request, session); !r) {
        TLOG_WARN(DOWNLOAD_TARGET, "Failed to send next chunk request for stream_id={}: {}{}",
                  stream_id, r.error(), sfx(c));
    }
}

void fail_file(const FileTransferContext& c, TransferSessionId session, std::uint32_t index,
               std::uint32_t stream_id, std::string reason) {
    c.manager->mark_file_failed(session, index, std::move(reason));
    c.manager->cleanup_download_writer(stream_id);
    c.manager->unregister_download_stream(stream_id);
    c.download_notify->notify_waiters();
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
    if (size > 0) {
        send_next_request(c, session, index, stream_id);
        co_return;
    }
    auto view = c.manager->file_of(session, index);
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
    const std::vector<std::uint8_t> data = std::move(response.data);
    auto write = [&c, session, index, stream, &data] {
        return write_download_chunk(c, session, index, stream, data);
    };
    auto written = co_await runtime::run_blocking(write);
    if (!written) {
        const std::string text = written.error().to_string();
        TLOG_WARN(DOWNLOAD_TARGET, "Failed to write download chunk for stream_id={}: {}{}", stream,
                  text, sfx(c));
        fail_file(c, session, index, stream, text);
        co_return;
    }
    if (written->complete) {
        advance_download_session(c, session);
    } else {
        send_next_request(c, session, index, stream);
    }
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
