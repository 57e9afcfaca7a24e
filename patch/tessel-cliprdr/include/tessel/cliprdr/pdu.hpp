// Clipboard channel PDUs: the 8-byte clipboard header (msgType, msgFlags, dataLen) and one
// body per message type. A ClipboardPdu is what the processor hands to the channel layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "tessel/cliprdr/capabilities.hpp"
#include "tessel/cliprdr/file_contents.hpp"
#include "tessel/cliprdr/file_list.hpp"
#include "tessel/cliprdr/format_data.hpp"
#include "tessel/cliprdr/format_list.hpp"
#include "tessel/cliprdr/lock.hpp"
#include "tessel/cliprdr/temporary_directory.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

enum class MessageType : std::uint16_t {
    MonitorReady = 1,          // CB_MONITOR_READY
    FormatList = 2,            // CB_FORMAT_LIST
    FormatListResponse = 3,    // CB_FORMAT_LIST_RESPONSE
    FormatDataRequest = 4,     // CB_FORMAT_DATA_REQUEST
    FormatDataResponse = 5,    // CB_FORMAT_DATA_RESPONSE
    TemporaryDirectory = 6,    // CB_TEMP_DIRECTORY
    Capabilities = 7,          // CB_CLIP_CAPS
    FileContentsRequest = 8,   // CB_FILECONTENTS_REQUEST
    FileContentsResponse = 9,  // CB_FILECONTENTS_RESPONSE
    LockData = 10,             // CB_LOCK_CLIPDATA
    UnlockData = 11,           // CB_UNLOCK_CLIPDATA
};

inline constexpr std::uint16_t CB_RESPONSE_OK = 0x0001;
inline constexpr std::uint16_t CB_RESPONSE_FAIL = 0x0002;
inline constexpr std::uint16_t CB_ASCII_NAMES = 0x0004;
inline constexpr std::size_t CLIPBOARD_HEADER_SIZE = 8;

// The header after msgType.
struct PartialHeader {
    std::uint16_t message_flags = 0;
    std::uint32_t data_length = 0;
    [[nodiscard]] static std::expected<PartialHeader, core::DecodeError> decode(
        core::ReadCursor& src);
};

struct MonitorReady {
    bool operator==(const MonitorReady&) const = default;
};
enum class FormatListResponse : std::uint8_t { Ok, Fail };
struct LockData {
    LockDataId id;
    bool operator==(const LockData&) const = default;
};
struct UnlockData {
    LockDataId id;
    bool operator==(const UnlockData&) const = default;
};

// One alternative per message, in msgType order.
using ClipboardPduBody =
    std::variant<MonitorReady, FormatList, FormatListResponse, FormatDataRequest,
                 FormatDataResponse, ClientTemporaryDirectory, Capabilities, FileContentsRequest,
                 FileContentsResponse, LockData, UnlockData>;

struct ClipboardPdu {
    ClipboardPduBody body;

    template <class T>
        requires std::is_constructible_v<ClipboardPduBody, T&&>
    ClipboardPdu(T&& value)  // NOLINT(google-explicit-constructor): a PDU is its body
        : body(std::forward<T>(value)) {}

    [[nodiscard]] MessageType type() const noexcept {
        return static_cast<MessageType>(body.index() + 1);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&body);
    }

    // The header's 8 bytes plus the body.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::string_view name() const noexcept { return "ClipboardPdu"; }
    // Header then body. A body longer than dataLen's 32 bits: invalid field "dataLen" "out of
    // range integral type conversion", the conversion failure as source.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // One message from the cursor. msgType outside 1 to 11: invalid field "msgType". The body
    // decoders' errors carry their own contexts. Bytes after the body are left in the cursor.
    [[nodiscard]] static std::expected<ClipboardPdu, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ClipboardPdu&) const = default;
};

}  // namespace tessel::cliprdr
