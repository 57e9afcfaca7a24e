#include "tessel/dvc/pdu.hpp"

#include <algorithm>

#include "tessel/core/try.hpp"

namespace tessel::dvc {

namespace {

constexpr std::string_view DECODE =
    "<tessel_dvc::pdu::DrdynvcServerPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE =
    "<tessel_dvc::pdu::DrdynvcClientPdu as tessel_core::encode::Encode>::encode";

std::uint8_t cb_code(std::uint32_t id) noexcept {
    if (id <= 0xFF) return 0;
    if (id <= 0xFFFF) return 1;
    return 2;
}

std::size_t field_size(std::uint8_t code) noexcept {
    return code == 0 ? 1 : code == 1 ? 2 : 4;
}

std::uint8_t header(Cmd cmd, std::uint8_t sp, std::uint8_t cb) noexcept {
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(cmd) << 4) | ((sp & 3) << 2) |
                                     (cb & 3));
}

void write_var(core::WriteCursor& dst, std::uint8_t code, std::uint32_t v) noexcept {
    if (code == 0) {
        dst.write_u8(static_cast<std::uint8_t>(v));
    } else if (code == 1) {
        dst.write_u16(static_cast<std::uint16_t>(v));
    } else {
        dst.write_u32(v);
    }
}

std::expected<std::uint32_t, core::DecodeError> read_var(core::ReadCursor& src, std::uint8_t code,
                                                         std::string_view field) {
    if (code > 2)
        return std::unexpected(
            core::DecodeError::invalid_field(DECODE, field, "invalid field size code"));
    const std::size_t n = field_size(code);
    TESSEL_TRY(src.ensure(DECODE, n));
    if (n == 1) return src.read_u8();
    if (n == 2) return src.read_u16();
    return src.read_u32();
}

template <class T>
std::expected<void, core::EncodeError> start(const T& pdu, core::WriteCursor& dst) {
    return dst.ensure(ENCODE, pdu.size());
}

}  // namespace

std::size_t channel_id_size(std::uint32_t id) noexcept {
    return field_size(cb_code(id));
}

std::expected<void, core::EncodeError> CapabilitiesRequest::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    dst.write_u8(header(Cmd::Capability, 0, 0));
    dst.write_u8(0);
    dst.write_u16(version);
    if (version >= 2) {
        for (auto c : priority_charges) dst.write_u16(c);
    }
    return {};
}

std::expected<void, core::EncodeError> CapabilitiesResponse::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    dst.write_u8(header(Cmd::Capability, 0, 0));
    dst.write_u8(0);
    dst.write_u16(version);
    return {};
}

std::expected<void, core::EncodeError> CreateRequest::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    const std::uint8_t cb = cb_code(channel_id);
    dst.write_u8(header(Cmd::Create, priority, cb));
    write_var(dst, cb, channel_id);
    dst.write_slice(
        {reinterpret_cast<const std::uint8_t*>(channel_name.data()), channel_name.size()});
    dst.write_u8(0);
    return {};
}

std::expected<void, core::EncodeError> CreateResponse::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    const std::uint8_t cb = cb_code(channel_id);
    dst.write_u8(header(Cmd::Create, 0, cb));
    write_var(dst, cb, channel_id);
    dst.write_i32(creation_status);
    return {};
}

std::size_t DataFirst::size() const noexcept {
    return 1 + channel_id_size(channel_id) + field_size(cb_code(total_length)) + data.size();
}

std::expected<void, core::EncodeError> DataFirst::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    const std::uint8_t cb = cb_code(channel_id);
    const std::uint8_t len = cb_code(total_length);
    dst.write_u8(header(Cmd::DataFirst, len, cb));
    write_var(dst, cb, channel_id);
    write_var(dst, len, total_length);
    dst.write_slice(data);
    return {};
}

std::expected<void, core::EncodeError> Data::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    const std::uint8_t cb = cb_code(channel_id);
    dst.write_u8(header(Cmd::Data, 0, cb));
    write_var(dst, cb, channel_id);
    dst.write_slice(data);
    return {};
}

std::expected<void, core::EncodeError> Close::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(start(*this, dst));
    const std::uint8_t cb = cb_code(channel_id);
    dst.write_u8(header(Cmd::Close, 0, cb));
    write_var(dst, cb, channel_id);
    return {};
}

std::expected<ServerPdu, core::DecodeError> decode_server_pdu(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint8_t h, src.try_read_u8(DECODE));
    const std::uint8_t cb = h & 3;
    const auto sp = static_cast<std::uint8_t>((h >> 2) & 3);
    const auto cmd = static_cast<Cmd>(h >> 4);
    switch (cmd) {
        case Cmd::Capability: {
            TESSEL_TRY(src.ensure(DECODE, 3));
            src.advance(1);
            CapabilitiesRequest caps;
            caps.version = src.read_u16();
            if (caps.version >= 2) {
                TESSEL_TRY(src.ensure(DECODE, 8));
                for (auto& c : caps.priority_charges) c = src.read_u16();
            }
            return caps;
        }
        case Cmd::Create: {
            CreateRequest req;
            TESSEL_TRY_ASSIGN(req.channel_id, read_var(src, cb, "cbId"));
            req.priority = sp;
            const auto rest = src.remaining();
            const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
            if (nul == rest.end()) {
                return std::unexpected(
                    core::DecodeError::invalid_field(DECODE, "ChannelName", "not NUL-terminated"));
            }
            req.channel_name.assign(rest.begin(), nul);
            src.read_remaining();
            return req;
        }
        case Cmd::DataFirst: {
            DataFirst df;
            TESSEL_TRY_ASSIGN(df.channel_id, read_var(src, cb, "cbId"));
            TESSEL_TRY_ASSIGN(df.total_length, read_var(src, sp, "Sp"));
            const auto rest = src.read_remaining();
            df.data.assign(rest.begin(), rest.end());
            return df;
        }
        case Cmd::Data: {
            Data d;
            TESSEL_TRY_ASSIGN(d.channel_id, read_var(src, cb, "cbId"));
            const auto rest = src.read_remaining();
            d.data.assign(rest.begin(), rest.end());
            return d;
        }
        case Cmd::Close: {
            Close c;
            TESSEL_TRY_ASSIGN(c.channel_id, read_var(src, cb, "cbId"));
            return c;
        }
        case Cmd::DataFirstCompressed:
        case Cmd::DataCompressed:
        case Cmd::SoftSyncRequest:
        case Cmd::SoftSyncResponse:
            src.read_remaining();
            return Unsupported{cmd};
    }
    return std::unexpected(
        core::DecodeError::unexpected_message_type(DECODE, static_cast<std::uint8_t>(cmd)));
}

}  // namespace tessel::dvc
