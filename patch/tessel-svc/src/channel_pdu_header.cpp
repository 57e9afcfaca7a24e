#include "tessel/svc/channel_pdu_header.hpp"

#include "tessel/core/try.hpp"

namespace tessel::svc {

namespace {
constexpr std::string_view DECODE =
    "<tessel_svc::ChannelPduHeader as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE =
    "<tessel_svc::ChannelPduHeader as tessel_core::encode::Encode>::encode";
}  // namespace

std::expected<ChannelPduHeader, core::DecodeError> ChannelPduHeader::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(DECODE, SIZE));
    ChannelPduHeader h;
    h.length = src.read_u32();
    h.flags = src.read_u32();
    return h;
}

std::expected<void, core::EncodeError> ChannelPduHeader::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(ENCODE, SIZE));
    dst.write_u32(length);
    dst.write_u32(flags);
    return {};
}

}  // namespace tessel::svc
