// Smart-card calls carried in device control requests to a smart-card device: the recognised
// I/O control codes and the call records, decoded from MS-RPCE type serialisation version 1
// with NDR. The client does not redirect smart cards: calls are decoded (which validates
// them) and dropped by the backend, and nothing is answered.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/io_request.hpp"

namespace tessel::rdpdr {

// The 48 codes, 0x00090000 + 4 x the function number.
enum class ScardIoCtlCode : std::uint32_t {
    EstablishContext = 0x00090014,
    ReleaseContext = 0x00090018,
    IsValidContext = 0x0009001C,
    ListReaderGroupsA = 0x00090020,
    ListReaderGroupsW = 0x00090024,
    ListReadersA = 0x00090028,
    ListReadersW = 0x0009002C,
    IntroduceReaderGroupA = 0x00090050,
    IntroduceReaderGroupW = 0x00090054,
    ForgetReaderGroupA = 0x00090058,
    ForgetReaderGroupW = 0x0009005C,
    IntroduceReaderA = 0x00090060,
    IntroduceReaderW = 0x00090064,
    ForgetReaderA = 0x00090068,
    ForgetReaderW = 0x0009006C,
    AddReaderToGroupA = 0x00090070,
    AddReaderToGroupW = 0x00090074,
    RemoveReaderFromGroupA = 0x00090078,
    RemoveReaderFromGroupW = 0x0009007C,
    LocateCardsA = 0x00090098,
    LocateCardsW = 0x0009009C,
    GetStatusChangeA = 0x000900A0,
    GetStatusChangeW = 0x000900A4,
    Cancel = 0x000900A8,
    ConnectA = 0x000900AC,
    ConnectW = 0x000900B0,
    Reconnect = 0x000900B4,
    Disconnect = 0x000900B8,
    BeginTransaction = 0x000900BC,
    EndTransaction = 0x000900C0,
    State = 0x000900C4,
    StatusA = 0x000900C8,
    StatusW = 0x000900CC,
    Transmit = 0x000900D0,
    Control = 0x000900D4,
    GetAttrib = 0x000900D8,
    SetAttrib = 0x000900DC,
    AccessStartedEvent = 0x000900E0,
    ReleaseTartedEvent = 0x000900E4,
    LocateCardsByAtrA = 0x000900E8,
    LocateCardsByAtrW = 0x000900EC,
    ReadCacheA = 0x000900F0,
    ReadCacheW = 0x000900F4,
    WriteCacheA = 0x000900F8,
    WriteCacheW = 0x000900FC,
    GetTransmitCount = 0x00090100,
    GetReaderIcon = 0x00090104,
    GetDeviceTypeId = 0x00090108,
};
// The code's name ("EstablishContext", ...), or nothing for a value outside the 48.
[[nodiscard]] std::optional<std::string_view> scard_io_ctl_code_name(std::uint32_t code) noexcept;

// Smart-card device control requests read their code through this: a value outside the 48
// logs two error records and fails with InvalidField "IoCtlCode" / "invalid IoCtlCode"
// (context "DeviceControlRequest"), whose source is InvalidField "ScardIoCtlCode" /
// "unsupported value" (context "try_from").
template <>
struct IoControlCodeTraits<ScardIoCtlCode> {
    [[nodiscard]] static std::expected<ScardIoCtlCode, core::DecodeError> from_u32(std::uint32_t v);
};

enum class Scope : std::uint32_t { User = 0, Terminal = 1, System = 2 };

struct ScardContext {
    std::uint32_t value = 0;
    bool operator==(const ScardContext&) const = default;
};
struct ScardHandle {
    ScardContext context;
    std::uint32_t value = 0;
    bool operator==(const ScardHandle&) const = default;
};
struct SCardIORequest {
    std::uint32_t dw_protocol = 0;
    std::vector<std::uint8_t> extra_bytes;
    bool operator==(const SCardIORequest&) const = default;
};
struct ReaderState {
    std::string reader;
    std::uint32_t current_state = 0;
    std::uint32_t event_state = 0;
    std::uint32_t atr_length = 0;
    std::array<std::uint8_t, 36> atr{};
    bool operator==(const ReaderState&) const = default;
};

struct EstablishContextCall {
    Scope scope = Scope::User;
    bool operator==(const EstablishContextCall&) const = default;
};
struct ContextCall {
    ScardContext context;
    bool operator==(const ContextCall&) const = default;
};
struct ListReadersCall {
    ScardContext context;
    std::vector<std::string> groups;
    bool readers_is_null = false;
    std::uint32_t readers_size = 0;
    bool operator==(const ListReadersCall&) const = default;
};
struct GetStatusChangeCall {
    ScardContext context;
    std::uint32_t timeout = 0;
    std::vector<ReaderState> states;
    bool operator==(const GetStatusChangeCall&) const = default;
};
struct ConnectCall {
    std::string reader;
    ScardContext context;
    std::uint32_t share_mode = 0;
    std::uint32_t preferred_protocols = 0;
    bool operator==(const ConnectCall&) const = default;
};
struct HCardAndDispositionCall {
    ScardHandle handle;
    std::uint32_t disposition = 0;
    bool operator==(const HCardAndDispositionCall&) const = default;
};
struct StatusCall {
    ScardHandle handle;
    bool reader_names_is_null = false;
    std::uint32_t reader_length = 0;
    std::uint32_t atr_length = 0;
    bool operator==(const StatusCall&) const = default;
};
struct TransmitCall {
    ScardHandle handle;
    SCardIORequest send_pci;
    std::vector<std::uint8_t> send_buffer;
    std::optional<SCardIORequest> recv_pci;
    bool recv_buffer_is_null = false;
    std::uint32_t recv_length = 0;
    bool operator==(const TransmitCall&) const = default;
};
struct AccessStartedEventCall {
    bool operator==(const AccessStartedEventCall&) const = default;
};
struct ReadCacheCall {
    std::string lookup_name;
    ScardContext context;
    std::array<std::uint8_t, 16> card_identifier{};
    std::uint32_t freshness_counter = 0;
    bool data_is_null = false;
    std::uint32_t data_length = 0;
    bool operator==(const ReadCacheCall&) const = default;
};
struct WriteCacheCall {
    std::string lookup_name;
    ScardContext context;
    std::array<std::uint8_t, 16> card_identifier{};
    std::uint32_t freshness_counter = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const WriteCacheCall&) const = default;
};
struct GetReaderIconCall {
    ScardContext context;
    std::string reader_name;
    bool operator==(const GetReaderIconCall&) const = default;
};
struct GetDeviceTypeIdCall {
    ScardContext context;
    std::string reader_name;
    bool operator==(const GetDeviceTypeIdCall&) const = default;
};
// A recognised code without a record: nothing of the input is read.
struct UnsupportedScardCall {
    ScardIoCtlCode code{};
    bool operator==(const UnsupportedScardCall&) const = default;
};

using ScardCallValue =
    std::variant<EstablishContextCall, ContextCall, ListReadersCall, GetStatusChangeCall,
                 ConnectCall, HCardAndDispositionCall, StatusCall, TransmitCall,
                 AccessStartedEventCall, ReadCacheCall, WriteCacheCall, GetReaderIconCall,
                 GetDeviceTypeIdCall, UnsupportedScardCall>;

struct ScardCall {
    ScardCallValue value;

    // Decodes the call of `code` from the cursor at the request's input buffer (byte 56 of the
    // channel message; the input length does not bound it). The string alignment counts from
    // the start of the message, which must be the cursor's own start.
    [[nodiscard]] static std::expected<ScardCall, core::DecodeError> decode(ScardIoCtlCode code,
                                                                            core::ReadCursor& src);
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    bool operator==(const ScardCall&) const = default;
};

}  // namespace tessel::rdpdr
