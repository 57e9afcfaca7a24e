#include "tessel/rdpsnd/pdu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::rdpsnd {
namespace {

using Buf = std::vector<std::uint8_t>;

void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Buf& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
Buf with_header(std::uint8_t type, const Buf& body, int body_size = -1) {
    Buf b{type, 0};
    put16(b, static_cast<std::uint16_t>(body_size < 0 ? body.size() : body_size));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Buf format_bytes(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 const Buf& extra = {}) {
    Buf b;
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    put16(b, static_cast<std::uint16_t>(extra.size()));
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}
Buf formats_body(std::uint16_t version, std::uint16_t count, const Buf& formats) {
    Buf b(14, 0);
    put16(b, count);
    b.push_back(0);
    put16(b, version);
    b.push_back(0);
    b.insert(b.end(), formats.begin(), formats.end());
    return b;
}

std::expected<ServerAudioOutputPdu, core::DecodeError> decode(const Buf& b) {
    core::ReadCursor src{b};
    return ServerAudioOutputPdu::decode(src);
}

TEST(RdpsndPdu, ServerFormatsDecode) {
    const Buf two = format_bytes(2, 22050, 16);
    Buf list = two;
    const Buf extra = format_bytes(1, 8000, 8, {9, 8, 7});
    list.insert(list.end(), extra.begin(), extra.end());
    auto pdu = decode(with_header(msg_type::FORMATS, formats_body(8, 2, list)));
    ASSERT_TRUE(pdu) << pdu.error();
    const auto* f = pdu->get_if<ServerAudioFormatPdu>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->version, Version::V8);
    ASSERT_EQ(f->formats.size(), 2u);
    EXPECT_EQ(f->formats[0].n_samples_per_sec, 22050u);
    EXPECT_FALSE(f->formats[0].data.has_value());
    EXPECT_EQ(f->formats[1].data, (Buf{9, 8, 7}));
}

// Malformed server PDUs: each names its decoder, kind and numbers.
TEST(RdpsndPdu, ServerDecodeErrors) {
    struct Case {
        const char* name;
        Buf bytes;
        std::string text;
    };
    const std::string top =
        "[<tessel_rdpsnd::pdu::ServerAudioOutputPdu<'_> as "
        "tessel_core::decode::Decode<'_>>::decode] ";
    Buf pack5;
    put16(pack5, 1);
    put16(pack5, 5);
    Buf pack12;
    put16(pack12, 1);
    put16(pack12, 12);
    pack12.push_back(1);
    Buf wave_short{1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 5};
    const std::vector<Case> cases = {
        {"three bytes",
         {7, 0, 0},
         top + "not enough bytes provided to decode: received 3 bytes, expected 4 bytes"},
        {"unknown type", with_header(0x0C, Buf(4, 0)),
         top + "invalid `ServerAudioOutputPdu::msgType`: Unknown audio output PDU type"},
        {"formats short", with_header(msg_type::FORMATS, Buf(19, 0)),
         "[<tessel_rdpsnd::pdu::ServerAudioFormatPdu as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 19 bytes, expected 20 bytes"},
        {"version 7", with_header(msg_type::FORMATS, formats_body(7, 0, {})),
         "[<tessel_rdpsnd::pdu::ServerAudioFormatPdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `Version`: unknown audio output version"},
        {"count beyond the bytes", with_header(msg_type::FORMATS, formats_body(6, 60000, {})),
         "[<tessel_rdpsnd::pdu::AudioFormat as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 0 bytes, expected 18 bytes"},
        {"cbSize beyond the bytes",
         with_header(msg_type::FORMATS,
                     [] {
                         Buf f = format_bytes(2, 8000, 16);
                         f[16] = 0xFF;
                         return formats_body(6, 1, f);
                     }()),
         "[<tessel_rdpsnd::pdu::AudioFormat as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 0 bytes, expected 255 bytes"},
        {"training pack 5", with_header(msg_type::TRAINING, pack5),
         "[<tessel_rdpsnd::pdu::TrainingPdu<'_> as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `TrainingPdu::wPackSize`: too small"},
        {"training data short", with_header(msg_type::TRAINING, pack12),
         "[<tessel_rdpsnd::pdu::TrainingPdu<'_> as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 1 bytes, expected 4 bytes"},
        {"wave info body short", with_header(msg_type::WAVE, Buf(11, 0)),
         "[<tessel_rdpsnd::pdu::WaveInfoPdu as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 11 bytes, expected 12 bytes"},
        {"wave info BodySize small", with_header(msg_type::WAVE, Buf(16, 0), 11),
         "[<tessel_rdpsnd::pdu::WaveInfoPdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `Length`: WaveInfo body_size is too small"},
        {"wave audio short", with_header(msg_type::WAVE, wave_short, 12 + 4),
         "[<tessel_rdpsnd::pdu::WavePdu<'_> as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 1 bytes, expected 4 bytes"},
        {"wave encrypt signature short", with_header(msg_type::WAVE_ENCRYPT, Buf(12, 0)),
         "[<tessel_rdpsnd::pdu::WaveEncryptPdu<'_> as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 4 bytes, expected 8 bytes"},
        {"crypt key short", with_header(msg_type::CRYPT_KEY, Buf(35, 0)),
         "[<tessel_rdpsnd::pdu::CryptKeyPdu as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 35 bytes, expected 36 bytes"},
        {"wave2 short", with_header(msg_type::WAVE2, Buf(11, 0)),
         "[<tessel_rdpsnd::pdu::Wave2Pdu<'_> as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 11 bytes, expected 12 bytes"},
        {"volume short", with_header(msg_type::SET_VOLUME, Buf(3, 0)),
         "[<tessel_rdpsnd::pdu::VolumePdu as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 3 bytes, expected 4 bytes"},
        {"pitch short", with_header(msg_type::SET_PITCH, Buf(2, 0)),
         "[<tessel_rdpsnd::pdu::PitchPdu as tessel_core::decode::Decode<'_>>::decode] "
         "not enough bytes provided to decode: received 2 bytes, expected 4 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pdu = decode(c.bytes);
        ASSERT_FALSE(pdu);
        EXPECT_EQ(pdu.error().to_string(), c.text);
    }
}

TEST(RdpsndPdu, ServerPdusDecode) {
    Buf training;
    put16(training, 0x1234);
    put16(training, 0);
    auto t = decode(with_header(msg_type::TRAINING, training));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t->get_if<TrainingPdu>(), (TrainingPdu{0x1234, 0, {}}));

    // WaveInfo + Wave: the WaveInfo's 4 bytes, then the audio after the Wave's padding.
    Buf pair;
    put16(pair, 7);  // wTimeStamp
    put16(pair, 3);  // wFormatNo
    pair.push_back(9);
    pair.insert(pair.end(), {0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 'e', 'f'});
    auto w = decode(with_header(msg_type::WAVE, pair, 14));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(*w->get_if<WavePdu>(), (WavePdu{7, 3, 9, {'a', 'b', 'c', 'd', 'e', 'f'}}));

    Buf wave2;
    put16(wave2, 1);
    put16(wave2, 2);
    wave2.insert(wave2.end(), {3, 0, 0, 0});
    put32(wave2, 0xAABBCCDD);
    wave2.insert(wave2.end(), {1, 2, 3});
    auto w2 = decode(with_header(msg_type::WAVE2, wave2));
    ASSERT_TRUE(w2) << w2.error();
    EXPECT_EQ(*w2->get_if<Wave2Pdu>(), (Wave2Pdu{1, 2, 3, 0xAABBCCDD, {1, 2, 3}}));

    Buf vol;
    put32(vol, 0xFFFF0001);
    auto v = decode(with_header(msg_type::SET_VOLUME, vol));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->get_if<VolumePdu>(), (VolumePdu{1, 0xFFFF}));
}

TEST(RdpsndPdu, LoneWaveInfo) {
    Buf info;
    put16(info, 7);
    put16(info, 3);
    info.insert(info.end(), {9, 0, 0, 0, 'a', 'b', 'c', 'd'});
    const Buf lone = with_header(msg_type::WAVE, info, 20);
    auto held = decode_lone_wave_info(lone);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->wave_audio_size(), 8u);
    Buf more = lone;
    more.push_back(0);
    EXPECT_FALSE(decode_lone_wave_info(more));
    EXPECT_FALSE(decode_lone_wave_info(with_header(msg_type::WAVE2, info)));
}

TEST(RdpsndPdu, AudioFormatEquality) {
    AudioFormat a{{1}, 2, 8000, 32000, 4, 16, std::nullopt};
    Buf bytes = format_bytes(2, 8000, 16);
    core::ReadCursor src{bytes};
    auto b = AudioFormat::decode(src);
    ASSERT_TRUE(b);
    EXPECT_EQ(a, *b);  // cbSize 0 decodes as absent
    auto c = a;
    c.data = Buf{1};
    EXPECT_NE(a, c);
    EXPECT_EQ(WaveFormat{1}.debug_string(), "1 PCM");
    EXPECT_EQ(WaveFormat{0x7777}.debug_string(), "30583 <unknown wave format>");
}

TEST(RdpsndPdu, ClientPdusEncode) {
    ClientAudioOutputPdu formats{
        ClientAudioFormatPdu{1,
                             0xFFFF,
                             0xFFFF,
                             0x10000,
                             0x1234,
                             Version::V6,
                             {AudioFormat{{1}, 2, 22050, 88200, 4, 16, std::nullopt},
                              AudioFormat{{1}, 1, 8000, 8000, 1, 8, Buf{5, 6}}}}};
    EXPECT_EQ(formats.size(), 24u + 18 + 20);
    auto bytes = core::encode_vec(formats);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), formats.size());
    const Buf head(bytes->begin(), bytes->begin() + 24);
    EXPECT_EQ(head, (Buf{7, 0, 58, 0, 1,    0,    0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                         0, 0, 1,  0, 0x12, 0x34, 2, 0, 0,    6,    0,    0}));
    EXPECT_EQ((*bytes)[bytes->size() - 4], 2);  // cbSize of the second format
    EXPECT_EQ(bytes->back(), 6);

    struct Case {
        const char* name;
        ClientAudioOutputPdu pdu;
        Buf bytes;
    };
    const std::vector<Case> small = {
        {"quality", {QualityModePdu{}}, {0x0C, 0, 4, 0, 2, 0, 0, 0}},
        {"training confirm", {TrainingConfirmPdu{0x0102, 8}}, {6, 0, 4, 0, 2, 1, 8, 0}},
        {"wave confirm", {WaveConfirmPdu{0x0304, 9}}, {5, 0, 4, 0, 4, 3, 9, 0}},
    };
    for (const auto& c : small) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pdu.size(), 8u);
        auto out = core::encode_vec(c.pdu);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.bytes);
    }

    // Too little room, a body that does not fit 16 bits, a format's data that does not.
    Buf room(7);
    auto short_room = core::encode(small[0].pdu, room);
    ASSERT_FALSE(short_room);
    EXPECT_NE(short_room.error().to_string().find("received 7 bytes, expected 8 bytes"),
              std::string::npos);
    ClientAudioOutputPdu many{ClientAudioFormatPdu{}};
    std::get<ClientAudioFormatPdu>(many.body).formats.resize(4000);
    auto too_big = core::encode_vec(many);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().to_string().find(
                  "invalid `ClientAudioOutputPdu::bodySize`: too many elements"),
              std::string::npos);
}

}  // namespace
}  // namespace tessel::rdpsnd
