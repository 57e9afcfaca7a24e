// In-memory server frames for the active stage: fast-path frames of updates, slow-path share
// data on the I/O channel and static-channel chunks, and a stage to feed them to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::session::testing {

using Buf = std::vector<std::uint8_t>;

inline void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Buf& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

struct Update {
    Update(std::uint8_t c, Buf p, std::uint8_t frag = 0, std::optional<std::uint8_t> comp = {})
        : code(c), payload(std::move(p)), fragmentation(frag), compression(comp) {}
    std::uint8_t code;
    Buf payload;
    std::uint8_t fragmentation;
    std::optional<std::uint8_t> compression;  // the compression-flags byte
};

inline Buf fast_path_frame(std::initializer_list<Update> updates) {
    Buf body;
    for (const auto& u : updates) {
        body.push_back(static_cast<std::uint8_t>(u.code | (u.fragmentation << 4) |
                                                 (u.compression ? 0x80 : 0)));
        if (u.compression) body.push_back(*u.compression);
        put16(body, static_cast<std::uint16_t>(u.payload.size()));
        body.insert(body.end(), u.payload.begin(), u.payload.end());
    }
    const std::size_t len = body.size() + 3;
    Buf frame(len);
    frame[0] = 0x00;
    frame[1] = static_cast<std::uint8_t>(0x80 | (len >> 8));
    frame[2] = static_cast<std::uint8_t>(len);
    std::copy(body.begin(), body.end(), frame.begin() + 3);
    return frame;
}

// A bitmap update of uncompressed rectangles: (left, top, right, bottom, width, height, bpp, data).
struct Rect {
    std::uint16_t left, top, right, bottom, width, height, bpp;
    Buf data;
    std::uint16_t flags = 0;
};
inline Buf bitmap_update(std::initializer_list<Rect> rects) {
    Buf b;
    put16(b, 1);
    put16(b, static_cast<std::uint16_t>(rects.size()));
    for (const auto& r : rects) {
        for (auto v : {r.left, r.top, r.right, r.bottom, r.width, r.height, r.bpp, r.flags})
            put16(b, v);
        put16(b, static_cast<std::uint16_t>(r.data.size()));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

inline Buf surface_bits(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t bm,
                        std::uint8_t bpp, std::uint8_t codec, const Buf& data) {
    Buf b;
    put16(b, 1);
    for (auto v : {l, t, r, bm}) put16(b, v);
    b.push_back(bpp), b.push_back(0), b.push_back(0), b.push_back(codec);
    put16(b, static_cast<std::uint16_t>(r - l)), put16(b, static_cast<std::uint16_t>(bm - t));
    put32(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
inline Buf frame_marker(std::uint16_t action, std::uint32_t id) {
    Buf b;
    put16(b, 4), put16(b, action), put32(b, id);
    return b;
}

constexpr std::uint16_t IO_CHANNEL = 1003;
constexpr std::uint16_t USER_CHANNEL = 1007;
constexpr std::uint16_t CLIP_CHANNEL = 1004;
constexpr std::uint32_t SHARE_ID = 0x103EA;

inline Buf mcs_frame(std::uint16_t channel, const Buf& user_data) {
    pdu::x224::X224<pdu::mcs::McsMessage> f{
        pdu::mcs::McsMessage{pdu::mcs::SendDataIndication{1002, channel, user_data}}};
    return *core::encode_vec(f);
}

// A share-data PDU of `type2` with `body`, in a share control header, on the I/O channel.
inline Buf share_data(std::uint8_t type2, const Buf& body) {
    Buf sd;
    put16(sd, static_cast<std::uint16_t>(18 + body.size()));
    put16(sd, 0x17);
    put16(sd, 1002);
    put32(sd, SHARE_ID);
    sd.push_back(0), sd.push_back(1);
    put16(sd, static_cast<std::uint16_t>(body.size() + 4));
    sd.push_back(type2), sd.push_back(0);
    put16(sd, 0);
    sd.insert(sd.end(), body.begin(), body.end());
    return mcs_frame(IO_CHANNEL, sd);
}

// Records every message it is given; answers nothing.
class RecordingChannel final : public svc::SvcProcessor {
  public:
    explicit RecordingChannel(std::vector<Buf>* seen) : seen_(seen) {}
    [[nodiscard]] svc::ChannelName channel_name() const override {
        return svc::ChannelName{"cliprdr"};
    }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(
        core::Bytes data) override {
        seen_->emplace_back(data.begin(), data.end());
        return svc::SvcMessages{};
    }

  private:
    std::vector<Buf>* seen_;
};

inline connector::Config stage_config() {
    connector::Config c;
    c.desktop_size = {1024, 768};
    c.client_name = "tessel-test";
    return c;
}

inline connector::ConnectionResult stage_result(
    std::vector<Buf>* seen = nullptr, std::optional<pdu::rdp::CompressionType> compression = {},
    bool software_pointer = false) {
    connector::ConnectionResult r{
        .io_channel_id = IO_CHANNEL,
        .user_channel_id = USER_CHANNEL,
        .share_id = SHARE_ID,
        .static_channels = {},
        .desktop_size = {1024, 768},
        .enable_server_pointer = true,
        .pointer_software_rendering = software_pointer,
        .connection_activation =
            connector::ConnectionActivationSequence{stage_config(), IO_CHANNEL, USER_CHANNEL},
        .compression_type = compression,
    };
    if (seen) {
        r.static_channels.insert(std::make_unique<RecordingChannel>(seen));
        r.static_channels.attach_channel_id(std::type_index(typeid(RecordingChannel)),
                                            CLIP_CHANNEL);
        r.static_channels.set_user_channel_id(USER_CHANNEL);
    }
    return r;
}

}  // namespace tessel::session::testing
