// The client side of the clipboard static virtual channel "cliprdr".
//
//   server                                client (Cliprdr)
//   Capabilities ───────────────────────▶ negotiate → on_capabilities_agreed
//   MonitorReady ───────────────────────▶ on_request_format_list
//                ◀─────────────────────── Capabilities, TemporaryDirectory, FormatList
//                                         (initiate_copy while in Initialization)
//   FormatListResponse(Ok) ─────────────▶ Initialization → Ready, on_channel_ready
//   FormatList ─────────────────────────▶ on_remote_copy
//                ◀─────────────────────── [UnlockData of the lock still held on the old data]
//                                         FormatListResponse(Ok)
//                                         [+ LockData when it offers FileGroupDescriptorW]
//   FormatDataRequest ──────────────────▶ stored file list, or on_data_request
//   FileContentsRequest ────────────────▶ checked against the (locked) local list
//   FileContentsResponse ───────────────▶ matched to a request sent, then passed on
//   LockData / UnlockData ──────────────▶ snapshot of the local list kept / released
//
// No I/O: `process` takes one reassembled channel message and returns the messages to send;
// the client operations (`initiate_*`, `submit_*`, `request_file_contents`) do the same for
// the session's clipboard handler. Every message goes out as a ClipboardPdu with
// CHANNEL_FLAG_SHOW_PROTOCOL. A malformed message changes nothing and fails `process`.
//
// The processor is the one owner of the client's locks on the server's data: it takes the
// automatic lock of a server file list and sends each lock's unlock exactly once, either when
// the download that used it completes (release_outgoing_lock) or when the server's next
// format list replaces the data, whichever comes first. So at most one lock is held.
//
// Threads: owned by the RDP session and used from its task only; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tessel/cliprdr/backend.hpp"
#include "tessel/cliprdr/pdu.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::cliprdr {

enum class ClipboardChannelState : std::uint8_t { Initialization, Ready };

// The id under which the client offers its own file list.
inline constexpr ClipboardFormatId LOCAL_FILE_LIST_FORMAT_ID = 0xC0FE;
inline constexpr std::string_view FILE_LIST_FORMAT_NAME = "FileGroupDescriptorW";

// The server locks and the client's own locks held at once; beyond them the server's lock is
// refused and the client takes no automatic lock.
inline constexpr std::size_t MAX_OUTGOING_LOCKS = 100;
inline constexpr std::size_t MAX_LOCKED_FILE_LISTS = 100;
// File-contents requests in flight: enough for many parallel streams, and a bound on what a
// silent server makes the client remember.
inline constexpr std::size_t MAX_PENDING_FILE_CONTENTS_REQUESTS = 1000;
// The largest reassembled message the channel takes: the clipboard header and 64 MiB of data,
// the most an image may carry (a list of 100,000 file descriptors, 59,200,004 bytes, fits).
inline constexpr std::size_t MAX_CLIPRDR_MESSAGE_SIZE = CLIPBOARD_HEADER_SIZE + 67'108'864;
// Largest file position without CB_HUGE_FILE_SUPPORT_ENABLED (2^31 - 1).
inline constexpr std::uint64_t MAX_POSITION_WITHOUT_HUGE_FILES = 2'147'483'647;

struct FileTransferState {
    std::int32_t file_index = 0;
    FileContentsFlags flags{};
    std::uint64_t sent_at_ms = 0;
};

struct OutgoingLockActive {
    bool operator==(const OutgoingLockActive&) const = default;
};
struct OutgoingLockExpired {
    std::uint64_t expired_at_ms = 0;
    bool operator==(const OutgoingLockExpired&) const = default;
};
using OutgoingLockState = std::variant<OutgoingLockActive, OutgoingLockExpired>;

struct OutgoingLock {
    OutgoingLockState state = OutgoingLockActive{};
    std::uint64_t created_at_ms = 0;
    std::uint64_t last_used_at_ms = 0;
};

class Cliprdr final : public svc::SvcProcessor {
  public:
    // `backend` must not be null.
    explicit Cliprdr(std::unique_ptr<ClipboardBackend> backend);

    // SvcProcessor
    [[nodiscard]] svc::ChannelName channel_name() const override {
        return svc::ChannelName{"cliprdr"};
    }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> start() override;
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(
        core::Bytes payload) override;
    [[nodiscard]] std::size_t max_message_size() const override { return MAX_CLIPRDR_MESSAGE_SIZE; }
    [[nodiscard]] std::string debug_string() const override;

    // Announces local formats. In Initialization the capabilities and the temporary directory
    // go first. Clears the offered local file list.
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> initiate_copy(
        std::span<const ClipboardFormat> formats);
    // Asks the server for its data in a format. Requires Ready.
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> initiate_paste(
        ClipboardFormatId format_id);
    // Offers local files as "FileGroupDescriptorW". Requires Ready and file streams. Names
    // that are empty, longer than 259 units, or absolute while the server wants no paths are
    // left out (the rest keep their order).
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> initiate_file_copy(
        std::span<const FileDescriptor> files);
    // Answers the server's format data request; no data answers with a failure.
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> submit_format_data(
        std::optional<std::vector<std::uint8_t>> data);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> submit_file_contents(
        FileContentsResponse response);
    // Asks for the size or a range of one of the server's files; the request is checked
    // against the server's list and recorded until its answer arrives.
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> request_file_contents(
        FileContentsRequest request);

    [[nodiscard]] ClipboardChannelState state() const noexcept { return state_; }
    [[nodiscard]] const Capabilities& capabilities() const noexcept { return capabilities_; }
    [[nodiscard]] std::optional<std::uint32_t> current_lock_id() const noexcept {
        return current_lock_id_;
    }
    [[nodiscard]] const std::map<std::uint32_t, OutgoingLock>& outgoing_locks() const noexcept {
        return outgoing_locks_;
    }
    [[nodiscard]] const std::optional<std::vector<FileDescriptor>>& local_file_list()
        const noexcept {
        return local_file_list_;
    }
    [[nodiscard]] const std::optional<std::vector<FileDescriptor>>& remote_file_list()
        const noexcept {
        return remote_file_list_;
    }
    [[nodiscard]] std::size_t locked_file_list_count() const noexcept {
        return locked_file_lists_.size();
    }
    [[nodiscard]] std::size_t pending_file_contents_requests() const noexcept {
        return sent_file_contents_requests_.size();
    }
    // Releases one of the client's own locks: the UnlockData to send, once; the lock is
    // forgotten (and no longer current), so a second call for the same id sends nothing.
    [[nodiscard]] svc::SvcMessages release_outgoing_lock(std::uint32_t clip_data_id);
    // For tests of the id wrap-around.
    void set_next_clip_data_id(std::uint32_t id) noexcept { next_clip_data_id_ = id; }
    [[nodiscard]] ClipboardBackend& backend() noexcept { return *backend_; }
    [[nodiscard]] std::chrono::seconds transfer_timeout() const noexcept {
        return transfer_timeout_;
    }

  private:
    [[nodiscard]] ClipboardGeneralCapabilityFlags negotiated() const noexcept {
        return capabilities_.flags();
    }
    [[nodiscard]] bool has(std::uint32_t flag) const noexcept {
        return negotiated().contains(flag);
    }

    std::expected<svc::SvcMessages, core::PduError> on_format_list(const FormatList& list);
    svc::SvcMessages on_format_list_response(FormatListResponse response);
    std::expected<svc::SvcMessages, core::PduError> on_format_data_request(
        const FormatDataRequest& request);
    void on_format_data_response(FormatDataResponse response);
    svc::SvcMessages on_file_contents_request(const FileContentsRequest& request);
    void on_file_contents_response(FileContentsResponse response);
    void on_lock(std::uint32_t clip_data_id);
    void on_unlock(std::uint32_t clip_data_id);
    std::optional<std::uint32_t> choose_clip_data_id();

    std::unique_ptr<ClipboardBackend> backend_;
    Capabilities capabilities_;
    ClipboardChannelState state_ = ClipboardChannelState::Initialization;
    std::optional<ClipboardFormatId> pending_format_data_request_;
    std::optional<std::vector<FileDescriptor>> local_file_list_;
    std::optional<ClipboardFormatId> local_file_list_format_id_;
    std::optional<std::vector<FileDescriptor>> remote_file_list_;
    std::optional<ClipboardFormatId> remote_file_list_format_id_;
    std::unordered_map<std::uint32_t, FileTransferState> sent_file_contents_requests_;
    std::map<std::uint32_t, OutgoingLock> outgoing_locks_;
    std::optional<std::uint32_t> current_lock_id_;
    std::uint32_t next_clip_data_id_ = 1;
    // Only reported in the lock-expiry record; nothing expires a lock on a timer.
    std::chrono::seconds lock_inactivity_timeout_{60};
    std::chrono::seconds lock_max_lifetime_{7200};
    std::unordered_map<std::uint32_t, std::vector<FileDescriptor>> locked_file_lists_;
    std::unordered_map<std::uint32_t, std::uint64_t> locked_file_list_activity_;
    // Kept with the processor; no operation reads it.
    std::chrono::seconds transfer_timeout_{60};
};

}  // namespace tessel::cliprdr
