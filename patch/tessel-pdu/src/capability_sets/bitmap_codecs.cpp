// Bitmap codecs capability set and the client's codec list.
#include <array>

#include "tessel/core/try.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"

namespace tessel::pdu::rdp {

namespace {

// Codec IDs the client assigns in its own list.
constexpr std::uint8_t REMOTEFX_CODEC_ID = 3;
constexpr std::uint8_t NSCODEC_CODEC_ID = 1;

// TS_RFX_CLNT_CAPS_CONTAINER with one capset of two ICAPs (RLGR1 and RLGR3, 64x64 tiles).
constexpr std::array<std::uint8_t, 49> REMOTEFX_CLIENT_PROPERTIES{
    49,   0,    0,    0,                             // length
    0x01, 0,    0,    0,                             // captureFlags: CARDP_CAPS_CAPTURE_NON_CAC
    37,   0,    0,    0,                             // capsLength
    0xC0, 0xCB, 8,    0,    0,    0,                 // TS_RFX_CAPS: blockType, blockLen
    1,    0,                                         // numCapsets
    0xC1, 0xCB, 29,   0,    0,    0,                 // TS_RFX_CAPSET: blockType, blockLen
    1,                                               // codecId
    0xC0, 0xCF,                                      // capsetType
    2,    0,                                         // numIcaps
    8,    0,                                         // icapLen
    0x00, 0x01, 0x40, 0x00, 0x00, 0x01, 0x01, 0x01,  // version 1.0, 64, flags, CLW, DWT, RLGR1
    0x00, 0x01, 0x40, 0x00, 0x00, 0x01, 0x01, 0x04,  // ... RLGR3
};

// NSCodec: dynamic fidelity, subsampling, colour loss level 3.
constexpr std::array<std::uint8_t, 3> NSCODEC_PROPERTIES{1, 1, 3};

BitmapCodec remotefx() {
    return {GUID_REMOTEFX,
            REMOTEFX_CODEC_ID,
            {REMOTEFX_CLIENT_PROPERTIES.begin(), REMOTEFX_CLIENT_PROPERTIES.end()}};
}

}  // namespace

std::size_t BitmapCodecs::body_size() const noexcept {
    std::size_t n = 1;
    for (const auto& c : codecs) n += 16 + 1 + 2 + c.properties.size();
    return n;
}

std::expected<void, core::EncodeError> BitmapCodecs::encode_body(core::WriteCursor& dst) const {
    if (codecs.size() > 0xFF)
        return std::unexpected(
            core::EncodeError::invalid_field(NAME, "bitmapCodecCount", "too many elements"));
    for (const auto& c : codecs)
        if (c.properties.size() > 0xFFFF)
            return std::unexpected(core::EncodeError::invalid_field(NAME, "codecPropertiesLength",
                                                                    "too many elements"));
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u8(static_cast<std::uint8_t>(codecs.size()));
    for (const auto& c : codecs) {
        dst.write_array(c.guid.bytes);
        dst.write_u8(c.id);
        dst.write_u16(static_cast<std::uint16_t>(c.properties.size()));
        dst.write_slice(c.properties);
    }
    return {};
}

std::expected<BitmapCodecs, core::DecodeError> BitmapCodecs::decode_body(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint8_t count, src.try_read_u8(NAME));
    BitmapCodecs out;
    for (std::uint8_t i = 0; i < count; ++i) {
        TESSEL_TRY(src.ensure(NAME, 19));
        BitmapCodec c;
        c.guid.bytes = src.read_array<16>();
        c.id = src.read_u8();
        const std::uint16_t len = src.read_u16();
        TESSEL_TRY_ASSIGN(auto props, src.try_read_slice(NAME, len));
        c.properties.assign(props.begin(), props.end());
        out.codecs.push_back(std::move(c));
    }
    return out;
}

std::expected<BitmapCodecs, core::EncodeError> client_bitmap_codecs_from_names(
    const std::vector<std::string>& names) {
    BitmapCodecs out;
    if (names.empty()) {
        out.codecs.push_back(remotefx());
        return out;
    }
    for (const auto& n : names) {
        if (n == "remotefx") {
            out.codecs.push_back(remotefx());
        } else if (n == "nscodec") {
            out.codecs.push_back({GUID_NSCODEC,
                                  NSCODEC_CODEC_ID,
                                  {NSCODEC_PROPERTIES.begin(), NSCODEC_PROPERTIES.end()}});
        } else {
            return std::unexpected(core::EncodeError::unsupported_value(
                "client_bitmap_codecs_from_names", "codec", n));
        }
    }
    return out;
}

}  // namespace tessel::pdu::rdp
