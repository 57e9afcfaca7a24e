#include "tessel/pdu/license/license_pdu.hpp"

#include "contexts.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::license {

namespace {

// The failing step's kind under this decoder's context, with the step's own error kept as
// the source.
DecodeError rewrap(DecodeError inner) {
    DecodeError outer{ctx::LICENSE_PDU_DECODE, inner.kind()};
    outer.set_source(std::move(inner));
    return outer;
}

template <class T>
std::expected<LicensePdu, DecodeError> body(const LicenseHeader& h, core::ReadCursor& src) {
    auto v = T::decode_body(h, src);
    if (!v) return std::unexpected(rewrap(std::move(v).error()));
    return LicensePdu{std::move(*v)};
}

}  // namespace

std::expected<LicensePdu, DecodeError> LicensePdu::decode(core::ReadCursor& src) {
    const std::size_t start = src.pos();
    auto header = LicenseHeader::decode(src);
    if (!header) return std::unexpected(rewrap(std::move(header).error()));
    const std::size_t body_len = header->preamble_message_size - PREAMBLE_SIZE;
    if (src.len() < body_len) {
        const std::size_t have = src.len();
        src.rewind(src.pos() - start);
        return std::unexpected(
            DecodeError::not_enough_bytes(ctx::LICENSE_PDU_DECODE, have, body_len));
    }
    core::ReadCursor msg = src.split(body_len);
    using T = PreambleMessageType;
    switch (header->preamble_message_type) {
        case T::LicenseRequest:
            return body<ServerLicenseRequest>(*header, msg);
        case T::PlatformChallenge:
            return body<ServerPlatformChallenge>(*header, msg);
        case T::NewLicense:
        case T::UpgradeLicense:
            return body<ServerUpgradeLicense>(*header, msg);
        case T::LicenseInfo:
            return body<ClientLicenseInfo>(*header, msg);
        case T::NewLicenseRequest:
            return body<ClientNewLicenseRequest>(*header, msg);
        case T::PlatformChallengeResponse:
            return body<ClientPlatformChallengeResponse>(*header, msg);
        case T::ErrorAlert: {
            auto m = LicensingErrorMessage::decode_body(*header, msg);
            if (!m) return std::unexpected(rewrap(std::move(m).error()));
            return LicensePdu{std::move(*m)};
        }
    }
    return std::unexpected(DecodeError::unexpected_message_type(
        ctx::LICENSE_PDU_DECODE, static_cast<std::uint8_t>(header->preamble_message_type)));
}

std::expected<void, EncodeError> LicensePdu::encode(core::WriteCursor& dst) const {
    return std::visit([&](const auto& v) { return v.encode(dst); }, value);
}

std::size_t LicensePdu::size() const {
    return std::visit([](const auto& v) { return v.size(); }, value);
}

std::string_view LicensePdu::name() const {
    return std::visit([](const auto& v) -> std::string_view { return v.name(); }, value);
}

}  // namespace tessel::pdu::license
