// Serving the server's file contents requests from local files (see upload.hpp).
#include "rdp/clipboard/upload.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fd_io.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

using tessel::cliprdr::FileContentsFlags;
using tessel::cliprdr::FileContentsRequest;
using tessel::cliprdr::FileContentsResponse;
using transfer::TransferError;
using transfer::TransferFile;
using transfer::TransferKind;
using transfer::TransferSessionId;

std::string sfx(const FileTransferContext& c) {
    return ", id: " + c.rdp_session_id;
}

// Ends the tracker's count for one upload however the task leaves.
struct UploadScope {
    const FileTransferContext& c;
    ~UploadScope() {
        if (c.uploads.tracker) c.uploads.tracker->end();
    }
};

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (const unsigned char ch : s) {
        if ((ch & 0xC0) != 0x80) n += (ch >= 0xF0) ? 2 : 1;
    }
    return n;
}

bool is_absolute(std::string_view p) {
    if (p.starts_with('/') || p.starts_with("\\\\")) return true;
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

std::pair<std::string, std::string> split_wire_name(std::string_view wire) {
    const auto cut = wire.rfind('\\');
    if (cut == std::string_view::npos) return {std::string(), std::string(wire)};
    return {std::string(wire.substr(0, cut)), std::string(wire.substr(cut + 1))};
}

// The bytes of [position, position + length) of the reader's file.
std::expected<std::vector<std::uint8_t>, TransferError> read_range(int fd, std::uint64_t position,
                                                                   std::size_t length) {
    std::vector<std::uint8_t> out(length);
    std::size_t done = 0;
    while (done < length) {
        auto n = platform::read_at(fd, std::as_writable_bytes(std::span{out}).subspan(done),
                                   position + done);
        if (!n) return std::unexpected(TransferError::io(n.error().message()));
        if (*n == 0) return std::unexpected(TransferError::io("early eof"));
        done += *n;
    }
    return out;
}

struct Answer {
    std::vector<std::uint8_t> data;
    bool error = false;
};
Answer failure() {
    return {{}, true};
}

Answer answer_size(const FileTransferContext& c, TransferSessionId session, std::uint32_t index,
                   bool is_directory) {
    if (is_directory) return {std::vector<std::uint8_t>(8, 0), false};
    auto view = c.manager->file_of(session, index);
    std::optional<TransferError> error;
    if (!view) {
        error = c.manager->session(session) ? TransferError::file_not_found()
                                            : TransferError::session_not_found();
    } else if (!view->file.size) {
        error = TransferError::invalid_state();
    }
    if (error) {
        TLOG_WARN(UPLOAD_TARGET, "Failed to get file size: {}{}", error->to_string(), sfx(c));
        return failure();
    }
    auto r = FileContentsResponse::new_size_response(0, *view->file.size);
    return {std::move(r.data), false};
}

std::expected<std::vector<std::uint8_t>, TransferError> read_chunk(const FileTransferContext& c,
                                                                   TransferSessionId session,
                                                                   const FileContentsRequest& req,
                                                                   std::uint32_t index) {
    auto& m = *c.manager;
    auto view = m.file_of(session, index);
    if (!view) {
        return std::unexpected(m.session(session) ? TransferError::file_not_found()
                                                  : TransferError::session_not_found());
    }
    if (view->kind != TransferKind::Upload) return std::unexpected(TransferError::invalid_state());
    if (!view->file.path || !view->file.size) {
        return std::unexpected(TransferError::invalid_state());
    }
    const std::uint64_t size = *view->file.size;
    m.register_upload_stream(req.stream_id, session);
    auto reader = m.upload_reader(req.stream_id, index, session, *view->file.path);
    if (!reader) return std::unexpected(reader.error());
    const std::uint64_t length =
        req.position < size ? std::min<std::uint64_t>(size - req.position, req.requested_size) : 0;
    std::vector<std::uint8_t> data;
    if (length > 0) {
        auto read = read_range((*reader)->fd.get(), req.position, static_cast<std::size_t>(length));
        if (!read) return std::unexpected(read.error());
        data = std::move(*read);
    }
    m.touch(session);
    const std::uint64_t end = req.position + length;
    m.update_file(session, index, [end](TransferFile& f) { f.bytes_received = end; });
    // The range that reaches the end closes the stream's file.
    if (end >= size) m.remove_upload_reader(req.stream_id, index);
    return data;
}

Answer answer_range(const FileTransferContext& c, TransferSessionId session,
                    const FileContentsRequest& req, std::uint32_t index, bool is_directory) {
    if (is_directory) {
        TLOG_WARN(UPLOAD_TARGET, "Received DATA request for directory index={}, returning error{}",
                  req.index, sfx(c));
        return failure();
    }
    if (req.requested_size > MAX_UPLOAD_RANGE) {
        TLOG_WARN(UPLOAD_TARGET,
                  "Received DATA request for {} bytes, above the limit of {}, returning error{}",
                  req.requested_size, MAX_UPLOAD_RANGE, sfx(c));
        return failure();
    }
    auto data = read_chunk(c, session, req, index);
    if (!data) {
        TLOG_WARN(UPLOAD_TARGET, "Failed to read file chunk: {}{}", data.error().to_string(),
                  sfx(c));
        return failure();
    }
    return {std::move(*data), false};
}

Answer answer(const FileTransferContext& c, const FileContentsRequest& req) {
    const auto session = c.manager->upload_session_for(req.clip_data_id);
    if (!session) {
        TLOG_WARN(UPLOAD_TARGET, "No active upload session found{}", sfx(c));
        return failure();
    }
    const auto index = static_cast<std::uint32_t>(std::max(req.index, 0));
    bool is_directory = false;
    if (req.index >= 0) {
        if (auto view = c.manager->file_of(*session, index)) is_directory = view->file.is_directory;
    }
    if (req.flags.bits & FileContentsFlags::SIZE) {
        return answer_size(c, *session, index, is_directory);
    }
    if (req.flags.bits & FileContentsFlags::RANGE) {
        if (req.index < 0) {
            TLOG_WARN(UPLOAD_TARGET, "Failed to read file chunk: {}{}",
                      TransferError::file_not_found().to_string(), sfx(c));
            return failure();
        }
        return answer_range(c, *session, req, index, is_directory);
    }
    TLOG_WARN(UPLOAD_TARGET, "Unsupported file contents request flags: {}{}",
              fmt::format("FileContentsFlags(0x{:X})", req.flags.bits), sfx(c));
    return failure();
}

}  // namespace

void start_upload(std::shared_ptr<const FileTransferContext> context, FileContentsRequest request) {
    const auto& gate = context->uploads;
    // Counted before the pause is looked at, so a pause that waits for the count to reach 0
    // never misses an upload that slipped past the check.
    if (gate.tracker) gate.tracker->begin();
    if (gate.paused && gate.paused->load()) {
        if (gate.paused_requests) gate.paused_requests->push(std::move(request));
        if (gate.upload_notification) gate.upload_notification->notify_waiters();
        if (gate.tracker) gate.tracker->end();
        return;
    }
    runtime::spawn(upload_task(std::move(context), std::move(request)));
}

boost::asio::awaitable<void> upload_task(std::shared_ptr<const FileTransferContext> context,
                                         FileContentsRequest request) {
    const auto& c = *context;
    UploadScope scope{c};
    auto work = [&c, &request] { return answer(c, request); };
    auto result = co_await runtime::run_blocking(work);
    FileContentsResponse response{request.stream_id, std::move(result.data), result.error};
    if (auto sent = c.events.submit_file_contents(std::move(response)); !sent) {
        TLOG_WARN(UPLOAD_TARGET, "Failed to send file contents response event: {}{}", sent.error(),
                  sfx(c));
    }
}

void bind_upload_lock(const FileTransferContext& context, std::uint32_t clip_data_id) {
    context.manager->bind_upload_lock(clip_data_id);
}

void release_upload_lock(const FileTransferContext& context, std::uint32_t clip_data_id) {
    context.manager->release_upload_lock(clip_data_id);
}

std::vector<TransferFile> offerable_upload_files(std::vector<TransferFile> files,
                                                 bool server_wants_no_paths) {
    std::vector<TransferFile> kept;
    kept.reserve(files.size());
    for (auto& f : files) {
        const auto [path, name] = split_wire_name(f.name);
        if (name.empty()) continue;
        if (utf16_units(f.name) > tessel::cliprdr::MAX_WIRE_NAME_UNITS) continue;
        if (server_wants_no_paths && is_absolute(path.empty() ? name : path)) continue;
        kept.push_back(std::move(f));
    }
    return kept;
}

tessel::cliprdr::FileDescriptor upload_descriptor(const TransferFile& file) {
    auto [path, name] = split_wire_name(file.name);
    tessel::cliprdr::FileDescriptor d;
    d.name = std::move(name);
    if (!path.empty()) d.relative_path = std::move(path);
    d.attributes = tessel::cliprdr::ClipboardFileAttributes{
        file.is_directory ? tessel::cliprdr::ClipboardFileAttributes::DIRECTORY
                          : tessel::cliprdr::ClipboardFileAttributes::ARCHIVE};
    d.file_size = file.is_directory ? 0 : file.size.value_or(0);
    return d;
}

}  // namespace tolvarin::rdp::clipboard
