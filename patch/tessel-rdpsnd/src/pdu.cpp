#include "tessel/rdpsnd/pdu.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::rdpsnd {

namespace {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

constexpr std::string_view SERVER_PDU_CTX =
    "<tessel_rdpsnd::pdu::ServerAudioOutputPdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view AUDIO_FORMAT_CTX =
    "<tessel_rdpsnd::pdu::AudioFormat as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view AUDIO_FORMAT_ENCODE_CTX =
    "<tessel_rdpsnd::pdu::AudioFormat as tessel_core::encode::Encode>::encode";
constexpr std::string_view FORMATS_CTX =
    "<tessel_rdpsnd::pdu::ServerAudioFormatPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view TRAINING_CTX =
    "<tessel_rdpsnd::pdu::TrainingPdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view WAVE_INFO_CTX =
    "<tessel_rdpsnd::pdu::WaveInfoPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view WAVE_CTX =
    "<tessel_rdpsnd::pdu::WavePdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view WAVE_ENCRYPT_CTX =
    "<tessel_rdpsnd::pdu::WaveEncryptPdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CRYPT_KEY_CTX =
    "<tessel_rdpsnd::pdu::CryptKeyPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view WAVE2_CTX =
    "<tessel_rdpsnd::pdu::Wave2Pdu<'_> as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view VOLUME_CTX =
    "<tessel_rdpsnd::pdu::VolumePdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view PITCH_CTX =
    "<tessel_rdpsnd::pdu::PitchPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CLIENT_PDU_CTX =
    "<tessel_rdpsnd::pdu::ClientAudioOutputPdu as tessel_core::encode::Encode>::encode";

std::vector<std::uint8_t> copy_bytes(core::Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

std::expected<ServerAudioFormatPdu, DecodeError> decode_formats(ReadCursor& src) {
    TESSEL_TRY(src.ensure(FORMATS_CTX, FORMATS_BODY_FIXED_SIZE));
    src.advance(4 + 4 + 4 + 2);  // dwFlags, dwVolume, dwPitch, wDGramPort
    const std::uint16_t count = src.read_u16();
    src.advance(1);  // cLastBlockConfirmed
    const std::uint16_t version = src.read_u16();
    src.advance(1);  // bPad
    switch (version) {
        case 2:
        case 5:
        case 6:
        case 8:
            break;
        default:
            return std::unexpected(
                DecodeError::invalid_field(FORMATS_CTX, "Version", "unknown audio output version"));
    }
    ServerAudioFormatPdu pdu{static_cast<Version>(version), {}};
    // Reserve only what the bytes left can hold, so a large count costs nothing up front.
    pdu.formats.reserve(std::min<std::size_t>(count, src.len() / AUDIO_FORMAT_FIXED_SIZE));
    for (std::uint16_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto format, AudioFormat::decode(src));
        pdu.formats.push_back(std::move(format));
    }
    return pdu;
}

std::expected<TrainingPdu, DecodeError> decode_training(ReadCursor& src) {
    TESSEL_TRY(src.ensure(TRAINING_CTX, 4));
    TrainingPdu pdu;
    pdu.timestamp = src.read_u16();
    pdu.pack_size = src.read_u16();
    if (pdu.pack_size == 0) return pdu;
    if (pdu.pack_size < 8) {
        return std::unexpected(
            DecodeError::invalid_field(TRAINING_CTX, "TrainingPdu::wPackSize", "too small"));
    }
    const std::size_t data_len = pdu.pack_size - 8u;
    TESSEL_TRY(src.ensure(TRAINING_CTX, data_len));
    pdu.data = copy_bytes(src.read_slice(data_len));
    return pdu;
}

std::expected<WaveInfoPdu, DecodeError> decode_wave_info(ReadCursor& src, std::uint16_t body_size) {
    TESSEL_TRY(src.ensure(WAVE_INFO_CTX, WAVE_INFO_BODY_SIZE));
    if (body_size < WAVE_INFO_BODY_SIZE) {
        return std::unexpected(
            DecodeError::invalid_field(WAVE_INFO_CTX, "Length", "WaveInfo body_size is too small"));
    }
    WaveInfoPdu info;
    info.timestamp = src.read_u16();
    info.format_no = src.read_u16();
    info.block_no = src.read_u8();
    src.advance(3);
    info.first_bytes = src.read_array<4>();
    info.body_size = body_size;
    return info;
}

std::expected<WaveEncryptPdu, DecodeError> decode_wave_encrypt(ReadCursor& src) {
    TESSEL_TRY(src.ensure(WAVE_ENCRYPT_CTX, 8));
    WaveEncryptPdu pdu;
    pdu.timestamp = src.read_u16();
    pdu.format_no = src.read_u16();
    pdu.block_no = src.read_u8();
    src.advance(3);
    TESSEL_TRY(src.ensure(WAVE_ENCRYPT_CTX, 8));
    pdu.signature = src.read_array<8>();
    pdu.data = copy_bytes(src.read_remaining());
    return pdu;
}

std::expected<CryptKeyPdu, DecodeError> decode_crypt_key(ReadCursor& src) {
    TESSEL_TRY(src.ensure(CRYPT_KEY_CTX, 36));
    src.advance(4);
    return CryptKeyPdu{src.read_array<32>()};
}

std::expected<Wave2Pdu, DecodeError> decode_wave2(ReadCursor& src) {
    TESSEL_TRY(src.ensure(WAVE2_CTX, 12));
    Wave2Pdu pdu;
    pdu.timestamp = src.read_u16();
    pdu.format_no = src.read_u16();
    pdu.block_no = src.read_u8();
    src.advance(3);
    pdu.audio_timestamp = src.read_u32();
    pdu.data = copy_bytes(src.read_remaining());
    return pdu;
}

std::size_t formats_size(const std::vector<AudioFormat>& formats) {
    std::size_t n = 0;
    for (const auto& f : formats) n += f.size();
    return n;
}

}  // namespace

// ---- wave format names ----------------------------------------------------------------------

std::string_view WaveFormat::name() const noexcept {
    // The registered tags a server is likely to name; the rest show as unknown.
    struct Entry {
        std::uint16_t tag;
        std::string_view name;
    };
    static constexpr Entry names[] = {
        {0x0000, "UNKNOWN"},
        {0x0001, "PCM"},
        {0x0002, "ADPCM"},
        {0x0003, "IEEE_FLOAT"},
        {0x0004, "VSELP"},
        {0x0005, "IBM_CVSD"},
        {0x0006, "ALAW"},
        {0x0007, "MULAW"},
        {0x0008, "DTS"},
        {0x0009, "DRM"},
        {0x000A, "WMAVOICE9"},
        {0x000B, "WMAVOICE10"},
        {0x0010, "OKI_ADPCM"},
        {0x0011, "DVI_ADPCM"},
        {0x0012, "MEDIASPACE_ADPCM"},
        {0x0013, "SIERRA_ADPCM"},
        {0x0014, "G723_ADPCM"},
        {0x0015, "DIGISTD"},
        {0x0016, "DIGIFIX"},
        {0x0017, "DIALOGIC_OKI_ADPCM"},
        {0x0020, "YAMAHA_ADPCM"},
        {0x0022, "DSPGROUP_TRUESPEECH"},
        {0x0031, "GSM610"},
        {0x0040, "G721_ADPCM"},
        {0x0042, "MSG723"},
        {0x0045, "G726_ADPCM"},
        {0x0050, "MPEG"},
        {0x0055, "MPEGLAYER3"},
        {0x0064, "G726ADPCM"},
        {0x0065, "G722_ADPCM"},
        {0x0069, "VOXWARE_BYTE_ALIGNED"},
        {0x0160, "MSAUDIO1"},
        {0x0161, "WMAUDIO2"},
        {0x0162, "WMAUDIO3"},
        {0x0163, "WMAUDIO_LOSSLESS"},
        {0x0200, "CREATIVE_ADPCM"},
        {0x1600, "MPEG_ADTS_AAC"},
        {0x1602, "MPEG_LOAS"},
        {0x1610, "MPEG_HEAAC"},
        {0x2000, "DVM"},
        {0x2001, "DTS2"},
        {0xA106, "AAC"},
        {0xFFFE, "EXTENSIBLE"},
        {0xFFFF, "DEVELOPMENT"},
    };
    for (const auto& e : names) {
        if (e.tag == tag) return e.name;
    }
    return "<unknown wave format>";
}

std::string WaveFormat::debug_string() const {
    return std::to_string(tag) + " " + std::string(name());
}

// ---- AudioFormat ----------------------------------------------------------------------------

std::expected<AudioFormat, DecodeError> AudioFormat::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(AUDIO_FORMAT_CTX, AUDIO_FORMAT_FIXED_SIZE));
    AudioFormat f;
    f.format = WaveFormat{src.read_u16()};
    f.n_channels = src.read_u16();
    f.n_samples_per_sec = src.read_u32();
    f.n_avg_bytes_per_sec = src.read_u32();
    f.n_block_align = src.read_u16();
    f.bits_per_sample = src.read_u16();
    const std::uint16_t cb_size = src.read_u16();
    if (cb_size > 0) {
        TESSEL_TRY(src.ensure(AUDIO_FORMAT_CTX, cb_size));
        f.data = copy_bytes(src.read_slice(cb_size));
    }
    return f;
}

std::expected<void, EncodeError> AudioFormat::encode(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto cb_size,
                      core::cast_length<std::uint16_t>(
                          AUDIO_FORMAT_ENCODE_CTX, "AudioFormat::cbSize", data ? data->size() : 0));
    TESSEL_TRY(dst.ensure(AUDIO_FORMAT_ENCODE_CTX, size()));
    dst.write_u16(format.tag);
    dst.write_u16(n_channels);
    dst.write_u32(n_samples_per_sec);
    dst.write_u32(n_avg_bytes_per_sec);
    dst.write_u16(n_block_align);
    dst.write_u16(bits_per_sample);
    dst.write_u16(cb_size);
    if (data) dst.write_slice(*data);
    return {};
}

// ---- Wave halves ----------------------------------------------------------------------------

std::expected<SndWavePdu, DecodeError> SndWavePdu::decode(ReadCursor& src,
                                                          const WaveInfoPdu& info) {
    TESSEL_TRY(src.ensure(WAVE_CTX, WAVE_PAD_SIZE));
    src.advance(WAVE_PAD_SIZE);
    const std::size_t audio = info.wave_audio_size();
    TESSEL_TRY(src.ensure(WAVE_CTX, audio));
    return SndWavePdu{copy_bytes(src.read_slice(audio))};
}

WavePdu WavePdu::join(const WaveInfoPdu& info, SndWavePdu wave) {
    WavePdu pdu{info.timestamp, info.format_no, info.block_no, {}};
    pdu.data.reserve(4 + wave.data.size());
    pdu.data.insert(pdu.data.end(), info.first_bytes.begin(), info.first_bytes.end());
    pdu.data.insert(pdu.data.end(), wave.data.begin(), wave.data.end());
    return pdu;
}

std::optional<WaveInfoPdu> decode_lone_wave_info(core::Bytes message) {
    if (message.size() != HEADER_SIZE + WAVE_INFO_BODY_SIZE || message[0] != msg_type::WAVE) {
        return std::nullopt;
    }
    ReadCursor src{message};
    src.advance(2);
    const std::uint16_t body_size = src.read_u16();
    auto info = decode_wave_info(src, body_size);
    if (!info) return std::nullopt;
    return *info;
}

// ---- server PDU -----------------------------------------------------------------------------

std::expected<ServerAudioOutputPdu, DecodeError> ServerAudioOutputPdu::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(SERVER_PDU_CTX, HEADER_SIZE));
    const std::uint8_t type = src.read_u8();
    src.advance(1);
    const std::uint16_t body_size = src.read_u16();
    switch (type) {
        case msg_type::FORMATS: {
            TESSEL_TRY_ASSIGN(auto pdu, decode_formats(src));
            return ServerAudioOutputPdu{std::move(pdu)};
        }
        case msg_type::CRYPT_KEY: {
            TESSEL_TRY_ASSIGN(auto pdu, decode_crypt_key(src));
            return ServerAudioOutputPdu{pdu};
        }
        case msg_type::TRAINING: {
            TESSEL_TRY_ASSIGN(auto pdu, decode_training(src));
            return ServerAudioOutputPdu{std::move(pdu)};
        }
        case msg_type::WAVE: {
            TESSEL_TRY_ASSIGN(auto info, decode_wave_info(src, body_size));
            TESSEL_TRY_ASSIGN(auto wave, SndWavePdu::decode(src, info));
            return ServerAudioOutputPdu{WavePdu::join(info, std::move(wave))};
        }
        case msg_type::WAVE_ENCRYPT: {
            TESSEL_TRY_ASSIGN(auto pdu, decode_wave_encrypt(src));
            return ServerAudioOutputPdu{std::move(pdu)};
        }
        case msg_type::CLOSE:
            return ServerAudioOutputPdu{ClosePdu{}};
        case msg_type::WAVE2: {
            TESSEL_TRY_ASSIGN(auto pdu, decode_wave2(src));
            return ServerAudioOutputPdu{std::move(pdu)};
        }
        case msg_type::SET_VOLUME: {
            TESSEL_TRY(src.ensure(VOLUME_CTX, 4));
            const std::uint16_t left = src.read_u16();
            const std::uint16_t right = src.read_u16();
            return ServerAudioOutputPdu{VolumePdu{left, right}};
        }
        case msg_type::SET_PITCH: {
            TESSEL_TRY(src.ensure(PITCH_CTX, 4));
            return ServerAudioOutputPdu{PitchPdu{src.read_u32()}};
        }
        default:
            return std::unexpected(DecodeError::invalid_field(
                SERVER_PDU_CTX, "ServerAudioOutputPdu::msgType", "Unknown audio output PDU type"));
    }
}

// ---- client PDU -----------------------------------------------------------------------------

std::size_t ClientAudioOutputPdu::size() const noexcept {
    if (const auto* f = get_if<ClientAudioFormatPdu>()) {
        return HEADER_SIZE + FORMATS_BODY_FIXED_SIZE + formats_size(f->formats);
    }
    return HEADER_SIZE + 4;
}

std::expected<void, EncodeError> ClientAudioOutputPdu::encode(WriteCursor& dst) const {
    const std::size_t total = size();
    TESSEL_TRY_ASSIGN(const auto body_size,
                      core::cast_length<std::uint16_t>(
                          CLIENT_PDU_CTX, "ClientAudioOutputPdu::bodySize", total - HEADER_SIZE));
    if (const auto* f = get_if<ClientAudioFormatPdu>()) {
        TESSEL_TRY_ASSIGN(const auto count,
                          core::cast_length<std::uint16_t>(
                              CLIENT_PDU_CTX, "AudioFormatPdu::n_formats", f->formats.size()));
        for (const auto& format : f->formats) {
            if (format.data && format.data->size() > std::numeric_limits<std::uint16_t>::max()) {
                return std::unexpected(EncodeError::invalid_field(CLIENT_PDU_CTX,
                                                                  "AudioFormat::cbSize",
                                                                  "too many elements")
                                           .with_source(core::IntConversionError{}));
            }
        }
        TESSEL_TRY(dst.ensure(CLIENT_PDU_CTX, total));
        dst.write_u8(msg_type::FORMATS);
        dst.write_u8(0);
        dst.write_u16(body_size);
        dst.write_u32(f->flags);
        dst.write_u32(static_cast<std::uint32_t>(f->volume_left) |
                      (static_cast<std::uint32_t>(f->volume_right) << 16));
        dst.write_u32(f->pitch);
        dst.write_u16_be(f->dgram_port);
        dst.write_u16(count);
        dst.write_u8(0);  // cLastBlockConfirmed
        dst.write_u16(static_cast<std::uint16_t>(f->version));
        dst.write_u8(0);  // bPad
        for (const auto& format : f->formats) TESSEL_TRY(format.encode(dst));
        return {};
    }
    TESSEL_TRY(dst.ensure(CLIENT_PDU_CTX, total));
    if (const auto* q = get_if<QualityModePdu>()) {
        dst.write_u8(msg_type::QUALITY_MODE);
        dst.write_u8(0);
        dst.write_u16(body_size);
        dst.write_u16(q->quality_mode);
        dst.write_u16(0);
    } else if (const auto* t = get_if<TrainingConfirmPdu>()) {
        dst.write_u8(msg_type::TRAINING);
        dst.write_u8(0);
        dst.write_u16(body_size);
        dst.write_u16(t->timestamp);
        dst.write_u16(t->pack_size);
    } else if (const auto* w = get_if<WaveConfirmPdu>()) {
        dst.write_u8(msg_type::WAVE_CONFIRM);
        dst.write_u8(0);
        dst.write_u16(body_size);
        dst.write_u16(w->timestamp);
        dst.write_u8(w->block_no);
        dst.write_u8(0);
    }
    return {};
}

}  // namespace tessel::rdpsnd
