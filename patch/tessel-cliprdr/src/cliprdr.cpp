// The clipboard channel processor: negotiation, the format list exchange, file lists in both
// directions, file-contents requests in flight and clipboard-data locks.
#include "tessel/cliprdr/cliprdr.hpp"

#include <limits>
#include <string>
#include <utility>

#include "tessel/cliprdr/sanitize.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"
#include "tessel/svc/channel_pdu_header.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view TARGET = "tessel_cliprdr";
constexpr std::string_view PROCESS_CTX =
    "<tessel_cliprdr::Cliprdr<_> as tessel_svc::SvcProcessor>::process::{{closure}}";
constexpr std::string_view INITIATE_COPY_CTX =
    "tessel_cliprdr::Cliprdr<_>::initiate_copy::{{closure}}";
constexpr std::string_view INITIATE_FILE_COPY_CTX =
    "tessel_cliprdr::Cliprdr<_>::initiate_file_copy::{{closure}}";
constexpr std::string_view NOT_READY = "clipboard channel is not in Ready state";

void log_info(std::string_view msg, std::vector<core::LogField> fields = {}) {
    core::log_record(core::LogLevel::Info, TARGET, msg, std::move(fields));
}
void log_warn(std::string_view msg, std::vector<core::LogField> fields = {}) {
    core::log_record(core::LogLevel::Warn, TARGET, msg, std::move(fields));
}
core::LogField field(std::string_view name, std::uint64_t v) {
    return {name, std::to_string(v)};
}
core::LogField field_i(std::string_view name, std::int64_t v) {
    return {name, std::to_string(v)};
}

svc::SvcMessage message(ClipboardPdu pdu) {
    return svc::SvcMessage{std::move(pdu), svc::CHANNEL_FLAG_SHOW_PROTOCOL};
}
svc::SvcMessages one(ClipboardPdu pdu) {
    svc::SvcMessages out;
    out.push_back(message(std::move(pdu)));
    return out;
}

std::unexpected<core::PduError> refused(std::string_view context, std::string_view description) {
    return std::unexpected(core::PduError::other(context, description));
}

// UTF-16 code units of a UTF-8 text (four-byte sequences count two).
std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (const unsigned char c : s) {
        if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
    }
    return n;
}

bool is_absolute(std::string_view p) {
    if (p.starts_with('/') || p.starts_with("\\\\")) return true;
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

Cliprdr::Cliprdr(std::unique_ptr<ClipboardBackend> backend)
    : backend_(std::move(backend)), capabilities_(cliprdr_client_capabilities()) {}

std::string Cliprdr::debug_string() const {
    return std::string("Cliprdr { state: ") +
           (state_ == ClipboardChannelState::Ready ? "Ready" : "Initialization") + " }";
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::start() {
    if (state_ != ClipboardChannelState::Initialization) {
        core::log_record(core::LogLevel::Error, TARGET,
                         "Attempted to start clipboard static virtual channel in invalid state");
    }
    return svc::SvcMessages{};
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::process(core::Bytes payload) {
    core::ReadCursor src{payload};
    auto pdu = ClipboardPdu::decode(src);
    if (!pdu) return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(pdu).error()));

    return std::visit(
        [this](auto&& body) -> std::expected<svc::SvcMessages, core::PduError> {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, MonitorReady>) {
                backend_->on_request_format_list();
            } else if constexpr (std::is_same_v<T, Capabilities>) {
                const GeneralCapabilitySet client = capabilities_.capabilities.empty()
                                                        ? GeneralCapabilitySet{}
                                                        : capabilities_.capabilities.front();
                const GeneralCapabilitySet agreed = negotiate_capabilities(client, body);
                capabilities_ = Capabilities{{agreed}};
                backend_->on_capabilities_agreed(agreed.flags);
            } else if constexpr (std::is_same_v<T, ClientTemporaryDirectory>) {
                // The client's own message; nothing to do when a server sends one.
            } else if constexpr (std::is_same_v<T, FormatListResponse>) {
                return on_format_list_response(body);
            } else if constexpr (std::is_same_v<T, FormatList>) {
                return on_format_list(body);
            } else if constexpr (std::is_same_v<T, FormatDataRequest>) {
                return on_format_data_request(body);
            } else if constexpr (std::is_same_v<T, FormatDataResponse>) {
                on_format_data_response(std::move(body));
            } else if constexpr (std::is_same_v<T, FileContentsRequest>) {
                return on_file_contents_request(body);
            } else if constexpr (std::is_same_v<T, FileContentsResponse>) {
                on_file_contents_response(std::move(body));
            } else if constexpr (std::is_same_v<T, LockData>) {
                on_lock(body.id.clip_data_id);
            } else if constexpr (std::is_same_v<T, UnlockData>) {
                on_unlock(body.id.clip_data_id);
            }
            return svc::SvcMessages{};
        },
        std::move(pdu->body));
}

svc::SvcMessages Cliprdr::on_format_list_response(FormatListResponse response) {
    if (response == FormatListResponse::Ok) {
        if (state_ == ClipboardChannelState::Initialization) {
            log_info("Clipboard virtual channel initialized");
            state_ = ClipboardChannelState::Ready;
            backend_->on_channel_ready();
        } else {
            log_info("Remote accepted format list");
        }
    } else {
        log_warn("Remote rejected our format list, clearing local clipboard state");
        local_file_list_.reset();
        local_file_list_format_id_.reset();
        if (!sent_file_contents_requests_.empty()) {
            log_info("Clearing pending file contents requests due to FormatListResponse::Fail",
                     {field("count", sent_file_contents_requests_.size())});
            for (const auto& [stream_id, _] : sent_file_contents_requests_) {
                backend_->on_contents_response(FileContentsResponse::new_error(stream_id));
            }
            sent_file_contents_requests_.clear();
        }
    }
    // Whoever waits for the server's answer to the client's list may go on now.
    backend_->on_format_list_response(response);
    return {};
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::on_format_list(const FormatList& list) {
    remote_file_list_.reset();
    remote_file_list_format_id_.reset();
    pending_format_data_request_.reset();

    auto formats = list.get_formats(has(ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES));
    if (!formats) return std::unexpected(std::move(formats).error());

    // The server's data changed: the lock on its previous data is released here, once, so the
    // server never sees more than one lock of ours (the download completion may have released
    // it already, through release_outgoing_lock).
    svc::SvcMessages out;
    if (!outgoing_locks_.empty()) {
        std::vector<std::uint32_t> expired;
        for (const auto& [id, lock] : outgoing_locks_) {
            if (std::holds_alternative<OutgoingLockActive>(lock.state)) expired.push_back(id);
        }
        current_lock_id_.reset();
        if (!expired.empty()) {
            log_info("Expiring locks due to clipboard change",
                     {field("count", expired.size()),
                      field("inactivity_timeout_secs",
                            static_cast<std::uint64_t>(lock_inactivity_timeout_.count())),
                      field("max_lifetime_secs",
                            static_cast<std::uint64_t>(lock_max_lifetime_.count()))});
            backend_->on_outgoing_locks_expired(expired);
            for (const auto id : expired) {
                outgoing_locks_.erase(id);
                out.push_back(message(UnlockData{LockDataId{id}}));
            }
        }
    }
    backend_->on_remote_copy(*formats);

    out.push_back(message(FormatListResponse::Ok));
    for (const auto& f : *formats) {
        if (f.name != FILE_LIST_FORMAT_NAME) continue;
        remote_file_list_format_id_ = f.id;
        log_info("FileGroupDescriptorW format available in FormatList", {field("format_id", f.id)});
        if (state_ != ClipboardChannelState::Ready ||
            !has(ClipboardGeneralCapabilityFlags::CAN_LOCK_CLIPDATA)) {
            break;
        }
        if (outgoing_locks_.size() > MAX_OUTGOING_LOCKS - 1) {
            log_warn(
                "Too many outgoing locks, skipping automatic lock",
                {field("current_locks", outgoing_locks_.size()), field("max", MAX_OUTGOING_LOCKS)});
            break;
        }
        const auto id = choose_clip_data_id();
        if (!id) break;  // cannot happen below the limit; no lock rather than a reused id
        const std::uint64_t now = backend_->clock_millis();
        outgoing_locks_[*id] = OutgoingLock{OutgoingLockActive{}, now, now};
        current_lock_id_ = *id;
        log_info("Sent clipboard lock", {field("clip_data_id", *id)});
        out.push_back(message(LockData{LockDataId{*id}}));
        break;
    }
    return out;
}

std::optional<std::uint32_t> Cliprdr::choose_clip_data_id() {
    for (std::size_t attempt = 0; attempt < MAX_OUTGOING_LOCKS + 2; ++attempt) {
        const std::uint32_t candidate = next_clip_data_id_;
        next_clip_data_id_ =
            candidate == std::numeric_limits<std::uint32_t>::max() ? 1 : candidate + 1;
        if (candidate != 0 && !outgoing_locks_.contains(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::on_format_data_request(
    const FormatDataRequest& request) {
    if (local_file_list_format_id_ == request.format_id) {
        if (local_file_list_) {
            log_info("Responding to FileGroupDescriptorW request with stored file list",
                     {field("format_id", request.format_id),
                      field("file_count", local_file_list_->size())});
            const PackedFileList list{*local_file_list_};
            std::vector<std::uint8_t> bytes(list.size());
            core::WriteCursor dst{bytes};
            if (auto r = list.encode(dst); !r) {
                return std::unexpected(core::PduError::encode(PROCESS_CTX, std::move(r).error()));
            }
            return one(FormatDataResponse{std::move(bytes), false});
        }
        log_warn("Received FormatDataRequest for file list format but no file list stored");
    }
    backend_->on_data_request(request.format_id);
    return svc::SvcMessages{};
}

void Cliprdr::on_format_data_response(FormatDataResponse response) {
    const auto requested = std::exchange(pending_format_data_request_, std::nullopt);
    if (!requested || requested != remote_file_list_format_id_) {
        backend_->on_data_response(response);
        return;
    }
    if (response.is_error) {
        log_warn("FileGroupDescriptorW request failed", {field("requested_format", *requested)});
        backend_->on_data_response(response);
        return;
    }
    core::ReadCursor src{response.data};
    auto list = PackedFileList::decode(src);
    if (!list) {
        core::log_record(core::LogLevel::Error, TARGET,
                         "Failed to parse FileGroupDescriptorW from FormatDataResponse",
                         {{"err", list.error().to_string()}});
        backend_->on_data_response(response);
        return;
    }
    for (auto& d : list->files) (void)sanitize_remote_descriptor(d);
    log_info("Received FileGroupDescriptorW from remote",
             {field("file_count", list->files.size())});
    backend_->on_remote_file_list(list->files, current_lock_id_);
    remote_file_list_ = std::move(list->files);
}

svc::SvcMessages Cliprdr::on_file_contents_request(const FileContentsRequest& request) {
    const auto fail = [&] { return one(FileContentsResponse::new_error(request.stream_id)); };
    if (!has(ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED)) {
        log_warn("Received FileContentsRequest but CB_STREAM_FILECLIP_ENABLED not negotiated",
                 {field("stream_id", request.stream_id)});
        return fail();
    }
    const std::vector<FileDescriptor>* files = nullptr;
    if (request.clip_data_id) {
        if (auto it = locked_file_lists_.find(*request.clip_data_id);
            it != locked_file_lists_.end()) {
            files = &it->second;
            locked_file_list_activity_[*request.clip_data_id] = backend_->clock_millis();
        }
    }
    if (!files && local_file_list_) files = &*local_file_list_;
    if (!files) {
        log_warn("Received FileContentsRequest but no file list available",
                 {field("stream_id", request.stream_id)});
        return fail();
    }
    if (request.index < 0 || static_cast<std::size_t>(request.index) >= files->size()) {
        log_warn("Received FileContentsRequest with index out of bounds",
                 {field("stream_id", request.stream_id),
                  field_i("index", request.index),
                  field("file_count", files->size()),
                  {"clip_data_id",
                   request.clip_data_id ? std::to_string(*request.clip_data_id) : "None"}});
        return fail();
    }
    backend_->on_contents_request(request);
    return {};
}

void Cliprdr::on_file_contents_response(FileContentsResponse response) {
    auto it = sent_file_contents_requests_.find(response.stream_id);
    if (it == sent_file_contents_requests_.end()) {
        log_warn(
            "Received FileContentsResponse for unknown streamId (no matching request sent); "
            "dropping",
            {field("stream_id", response.stream_id)});
        return;
    }
    const FileTransferState sent = it->second;
    sent_file_contents_requests_.erase(it);
    if (response.is_error) {
        log_warn("FileContentsResponse indicates failure (CB_RESPONSE_FAIL)",
                 {field("stream_id", response.stream_id)});
        if (!response.data.empty()) {
            log_warn(
                "Sanitizing error response: clearing non-empty data per MS-RDPECLIP 2.2.5.4",
                {field("stream_id", response.stream_id), field("data_len", response.data.size())});
        }
        backend_->on_contents_response(FileContentsResponse::new_error(response.stream_id));
        return;
    }
    if (sent.flags.contains(FileContentsFlags::SIZE) &&
        response.data.size() != SIZE_REQUEST_BYTES) {
        log_warn(
            "Converting malformed SIZE response to error: expected 8 bytes per MS-RDPECLIP "
            "2.2.5.4",
            {field("stream_id", response.stream_id), field("data_len", response.data.size())});
        backend_->on_contents_response(FileContentsResponse::new_error(response.stream_id));
        return;
    }
    backend_->on_contents_response(response);
}

void Cliprdr::on_lock(std::uint32_t clip_data_id) {
    if (locked_file_lists_.size() >= MAX_LOCKED_FILE_LISTS) {
        log_warn("Too many locked file lists, rejecting new lock request",
                 {field("clip_data_id", clip_data_id),
                  field("current_locks", locked_file_lists_.size())});
        return;
    }
    if (local_file_list_) {
        log_info("Locking clipboard with file list snapshot",
                 {field("clip_data_id", clip_data_id)});
        locked_file_lists_[clip_data_id] = *local_file_list_;
        locked_file_list_activity_[clip_data_id] = backend_->clock_millis();
    }
    backend_->on_lock_data(clip_data_id);
}

void Cliprdr::on_unlock(std::uint32_t clip_data_id) {
    if (locked_file_lists_.erase(clip_data_id) != 0) {
        locked_file_list_activity_.erase(clip_data_id);
        log_info("Unlocking clipboard and releasing file list snapshot",
                 {field("clip_data_id", clip_data_id)});
    }
    backend_->on_unlock_data(clip_data_id);
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::initiate_copy(
    std::span<const ClipboardFormat> formats) {
    local_file_list_.reset();
    local_file_list_format_id_.reset();
    const bool long_names = has(ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES);
    svc::SvcMessages out;
    if (state_ == ClipboardChannelState::Ready) {
        log_info("User initiated copy, sending format list");
    } else {
        auto dir = ClientTemporaryDirectory::from_path(backend_->temp_dir_text());
        if (!dir) return std::unexpected(core::PduError::encode(INITIATE_COPY_CTX, dir.error()));
        out.push_back(message(capabilities_));
        out.push_back(message(std::move(*dir)));
    }
    auto list = FormatList::from_formats(formats, long_names);
    if (!list) return std::unexpected(core::PduError::encode(INITIATE_COPY_CTX, list.error()));
    out.push_back(message(std::move(*list)));
    return out;
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::initiate_paste(
    ClipboardFormatId format_id) {
    if (state_ != ClipboardChannelState::Ready) return refused("initiate_paste", NOT_READY);
    pending_format_data_request_ = format_id;
    if (remote_file_list_format_id_ == format_id) {
        log_info("User initiated paste for FileGroupDescriptorW", {field("format_id", format_id)});
    }
    return one(FormatDataRequest{format_id});
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::initiate_file_copy(
    std::span<const FileDescriptor> files) {
    if (state_ != ClipboardChannelState::Ready) return refused("initiate_file_copy", NOT_READY);
    if (!has(ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED)) {
        return refused("initiate_file_copy",
                       "CB_STREAM_FILECLIP_ENABLED not negotiated - server does not support file "
                       "transfer");
    }
    const bool no_paths = has(ClipboardGeneralCapabilityFlags::FILECLIP_NO_FILE_PATHS);
    std::vector<FileDescriptor> kept;
    kept.reserve(files.size());
    for (const auto& f : files) {
        const std::string path = f.relative_path.value_or("");
        if (f.name.empty()) {
            log_warn("Skipping file with empty name", {{"name", f.name}});
            continue;
        }
        const std::size_t units = utf16_units(f.wire_name());
        if (units > MAX_WIRE_NAME_UNITS) {
            log_warn("Skipping file with wire name exceeding maximum length",
                     {{"name", f.name},
                      {"path", path},
                      field("wire_length", units),
                      field("max_length", MAX_WIRE_NAME_UNITS)});
            continue;
        }
        if (no_paths && is_absolute(path.empty() ? f.name : path)) {
            log_warn("Skipping file with absolute path (CB_FILECLIP_NO_FILE_PATHS is set)",
                     {{"name", f.name}, {"path", path}});
            continue;
        }
        kept.push_back(f);
    }
    if (kept.size() != files.size()) {
        log_info("File list validation completed with warnings",
                 {field("total", files.size()), field("valid", kept.size())});
    }
    local_file_list_ = std::move(kept);
    local_file_list_format_id_ = LOCAL_FILE_LIST_FORMAT_ID;

    const ClipboardFormat format{LOCAL_FILE_LIST_FORMAT_ID, std::string(FILE_LIST_FORMAT_NAME)};
    auto list = FormatList::from_formats(
        std::span{&format, 1}, has(ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES));
    if (!list) {
        return std::unexpected(core::PduError::encode(INITIATE_FILE_COPY_CTX, list.error()));
    }
    return one(std::move(*list));
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::submit_format_data(
    std::optional<std::vector<std::uint8_t>> data) {
    if (state_ != ClipboardChannelState::Ready) return refused("submit_format_data", NOT_READY);
    if (!data) return one(FormatDataResponse::new_error());
    return one(FormatDataResponse{std::move(*data), false});
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::submit_file_contents(
    FileContentsResponse response) {
    if (state_ != ClipboardChannelState::Ready) return refused("submit_file_contents", NOT_READY);
    return one(std::move(response));
}

std::expected<svc::SvcMessages, core::PduError> Cliprdr::request_file_contents(
    FileContentsRequest request) {
    constexpr std::string_view CTX = "request_file_contents";
    if (state_ != ClipboardChannelState::Ready) return refused(CTX, NOT_READY);
    if (!has(ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED)) {
        return refused(CTX, "CB_STREAM_FILECLIP_ENABLED not negotiated");
    }
    if (!request.clip_data_id && current_lock_id_) request.clip_data_id = current_lock_id_;
    if (request.clip_data_id) {
        if (auto it = outgoing_locks_.find(*request.clip_data_id); it != outgoing_locks_.end()) {
            it->second.last_used_at_ms = backend_->clock_millis();
        }
    }
    const bool size = request.flags.contains(FileContentsFlags::SIZE);
    const bool range = request.flags.contains(FileContentsFlags::RANGE);
    if (size && range) {
        return refused(CTX, "SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3");
    }
    if (size && request.requested_size != SIZE_REQUEST_BYTES) {
        return refused(CTX, "SIZE request must have requested_size=8");
    }
    if (size && request.position != 0) return refused(CTX, "SIZE request must have position=0");
    if (!size && !range) return refused(CTX, "exactly one of SIZE or RANGE must be set");
    if (request.index < 0) return refused(CTX, "file index is negative");

    if (remote_file_list_) {
        const auto index = static_cast<std::size_t>(request.index);
        if (index >= remote_file_list_->size()) {
            return refused(CTX, "file index out of bounds for remote file list");
        }
        if (range) {
            if (request.requested_size == 0) {
                return refused(CTX, "RANGE request must have requested_size > 0");
            }
            const auto& file_size = (*remote_file_list_)[index].file_size;
            const std::uint64_t end = request.position > std::numeric_limits<std::uint64_t>::max() -
                                                             request.requested_size
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : request.position + request.requested_size;
            if (file_size && end > *file_size) {
                return refused(CTX, "RANGE request exceeds file bounds");
            }
            if (request.position > MAX_POSITION_WITHOUT_HUGE_FILES &&
                !has(ClipboardGeneralCapabilityFlags::HUGE_FILE_SUPPORT_ENABLED)) {
                return refused(CTX,
                               "large file position requires CB_HUGE_FILE_SUPPORT_ENABLED "
                               "capability");
            }
        }
    } else {
        log_warn("FileContentsRequest sent without remote file list");
    }
    if (sent_file_contents_requests_.size() >= MAX_PENDING_FILE_CONTENTS_REQUESTS) {
        return refused(CTX, "too many pending file contents requests");
    }
    if (sent_file_contents_requests_.contains(request.stream_id)) {
        log_warn("Overwriting pending request with same stream_id",
                 {field("stream_id", request.stream_id)});
    }
    sent_file_contents_requests_[request.stream_id] =
        FileTransferState{request.index, request.flags, backend_->clock_millis()};
    return one(request);
}

svc::SvcMessages Cliprdr::release_outgoing_lock(std::uint32_t clip_data_id) {
    if (outgoing_locks_.erase(clip_data_id) == 0) return {};
    if (current_lock_id_ == clip_data_id) current_lock_id_.reset();
    return one(UnlockData{LockDataId{clip_data_id}});
}

}  // namespace tessel::cliprdr
