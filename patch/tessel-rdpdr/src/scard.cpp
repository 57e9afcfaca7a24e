// Smart-card call decoding.
#include "tessel/rdpdr/scard.hpp"

#include <cstdio>

#include "tessel/core/log.hpp"

namespace tessel::rdpdr {

std::optional<std::string_view> scard_io_ctl_code_name(std::uint32_t code) noexcept {
    using C = ScardIoCtlCode;
    switch (static_cast<C>(code)) {
#define TESSEL_SCARD_NAME(n) \
    case C::n:               \
        return #n;
        TESSEL_SCARD_NAME(EstablishContext)
        TESSEL_SCARD_NAME(ReleaseContext) TESSEL_SCARD_NAME(IsValidContext) TESSEL_SCARD_NAME(
            ListReaderGroupsA) TESSEL_SCARD_NAME(ListReaderGroupsW) TESSEL_SCARD_NAME(ListReadersA)
            TESSEL_SCARD_NAME(ListReadersW) TESSEL_SCARD_NAME(IntroduceReaderGroupA) TESSEL_SCARD_NAME(
                IntroduceReaderGroupW) TESSEL_SCARD_NAME(ForgetReaderGroupA)
                TESSEL_SCARD_NAME(ForgetReaderGroupW) TESSEL_SCARD_NAME(
                    IntroduceReaderA) TESSEL_SCARD_NAME(IntroduceReaderW)
                    TESSEL_SCARD_NAME(ForgetReaderA) TESSEL_SCARD_NAME(
                        ForgetReaderW) TESSEL_SCARD_NAME(AddReaderToGroupA)
                        TESSEL_SCARD_NAME(AddReaderToGroupW) TESSEL_SCARD_NAME(
                            RemoveReaderFromGroupA) TESSEL_SCARD_NAME(RemoveReaderFromGroupW)
                            TESSEL_SCARD_NAME(LocateCardsA) TESSEL_SCARD_NAME(
                                LocateCardsW) TESSEL_SCARD_NAME(GetStatusChangeA)
                                TESSEL_SCARD_NAME(GetStatusChangeW) TESSEL_SCARD_NAME(
                                    Cancel) TESSEL_SCARD_NAME(ConnectA) TESSEL_SCARD_NAME(ConnectW)
                                    TESSEL_SCARD_NAME(Reconnect) TESSEL_SCARD_NAME(
                                        Disconnect) TESSEL_SCARD_NAME(BeginTransaction)
                                        TESSEL_SCARD_NAME(EndTransaction) TESSEL_SCARD_NAME(
                                            State) TESSEL_SCARD_NAME(StatusA)
                                            TESSEL_SCARD_NAME(StatusW) TESSEL_SCARD_NAME(
                                                Transmit) TESSEL_SCARD_NAME(Control)
                                                TESSEL_SCARD_NAME(GetAttrib) TESSEL_SCARD_NAME(
                                                    SetAttrib) TESSEL_SCARD_NAME(AccessStartedEvent)
                                                    TESSEL_SCARD_NAME(ReleaseTartedEvent) TESSEL_SCARD_NAME(
                                                        LocateCardsByAtrA)
                                                        TESSEL_SCARD_NAME(LocateCardsByAtrW)
                                                            TESSEL_SCARD_NAME(
                                                                ReadCacheA) TESSEL_SCARD_NAME(ReadCacheW)
                                                                TESSEL_SCARD_NAME(WriteCacheA)
                                                                    TESSEL_SCARD_NAME(WriteCacheW)
                                                                        TESSEL_SCARD_NAME(
                                                                            GetTransmitCount)
                                                                            TESSEL_SCARD_NAME(
                                                                                GetReaderIcon)
                                                                                TESSEL_SCARD_NAME(
                                                                                    GetDeviceTypeId)
#undef TESSEL_SCARD_NAME
    }
    return std::nullopt;
}

std::expected<ScardIoCtlCode, core::DecodeError> IoControlCodeTraits<ScardIoCtlCode>::from_u32(
    std::uint32_t v) {
    if (scard_io_ctl_code_name(v)) return static_cast<ScardIoCtlCode>(v);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(v));
    core::log_record(core::LogLevel::Error, "tessel_rdpdr::pdu::esc",
                     std::string("Unsupported ScardIoCtlCode: 0x") + hex);
    core::log_record(core::LogLevel::Error, "tessel_rdpdr::pdu::efs", "Failed to parse IoCtlCode");
    return std::unexpected(
        core::DecodeError::invalid_field("DeviceControlRequest", "IoCtlCode", "invalid IoCtlCode")
            .with_source(core::DecodeError::invalid_field("try_from", "ScardIoCtlCode",
                                                          "unsupported value")));
}

std::expected<ScardCall, core::DecodeError> ScardCall::decode(ScardIoCtlCode code,
                                                              core::ReadCursor& /*src*/) {
    core::log_record(
        core::LogLevel::Warn, "tessel_rdpdr::pdu::esc", "Unsupported ScardIoCtlCode",
        {{"io_ctl_code", std::string(*scard_io_ctl_code_name(static_cast<std::uint32_t>(code)))}});
    return ScardCall{UnsupportedScardCall{code}};
}

}  // namespace tessel::rdpdr
