// What the clipboard processor hands its events to. The processor does no clipboard, file or
// user-interface work itself; the backend's operations return at once (they leave their work
// to tasks of their own) and never fail toward the processor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tessel/cliprdr/pdu.hpp"

namespace tessel::cliprdr {

class ClipboardBackend {
  public:
    ClipboardBackend() = default;
    ClipboardBackend(const ClipboardBackend&) = delete;
    ClipboardBackend& operator=(const ClipboardBackend&) = delete;
    virtual ~ClipboardBackend() = default;

    // The directory reported to the server in the temporary directory PDU.
    [[nodiscard]] virtual std::string temp_dir_text() const = 0;
    // The general flags the client would offer (0x1E).
    [[nodiscard]] virtual std::uint32_t local_capability_flags() const {
        return cliprdr_client_capabilities().flags().bits;
    }
    // The server accepted the client's first format list.
    virtual void on_channel_ready() = 0;
    // The server is ready for the client's format list (monitor ready).
    virtual void on_request_format_list() = 0;
    virtual void on_capabilities_agreed(ClipboardGeneralCapabilityFlags flags) = 0;
    // The server's clipboard changed; its formats in list order.
    virtual void on_remote_copy(std::span<const ClipboardFormat> formats) = 0;
    virtual void on_data_request(ClipboardFormatId format_id) = 0;
    virtual void on_data_response(const FormatDataResponse& response) = 0;
    virtual void on_contents_request(const FileContentsRequest& request) = 0;
    virtual void on_contents_response(const FileContentsResponse& response) = 0;
    virtual void on_lock_data(std::uint32_t clip_data_id) = 0;
    virtual void on_unlock_data(std::uint32_t clip_data_id) = 0;
    // The server's file list (sanitised) and the client's lock that covers it, if any.
    virtual void on_remote_file_list(std::span<const FileDescriptor> files,
                                     std::optional<std::uint32_t> clip_data_id) = 0;
    // The server answered the client's format list (accepted or rejected): whoever waits for
    // that answer before asking for data may go on.
    virtual void on_format_list_response(FormatListResponse /*response*/) {}
    // The client's locks that began to expire because the server's clipboard changed.
    virtual void on_outgoing_locks_expired(std::span<const std::uint32_t> /*clip_data_ids*/) {}
    // A monotonic clock in milliseconds; every time the processor records comes from it.
    [[nodiscard]] virtual std::uint64_t clock_millis() = 0;
};

}  // namespace tessel::cliprdr
