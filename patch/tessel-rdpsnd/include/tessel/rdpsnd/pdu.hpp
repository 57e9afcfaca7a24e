// The PDUs of the audio output channel "rdpsnd", both directions.
//
// Every PDU but the Wave PDU starts with a 4-byte header: msgType (1), bPad (1), BodySize (2).
// The server's PDUs decode into `ServerAudioOutputPdu`; audio data is copied out of the
// message, so no record borrows it. The client's PDUs encode from `ClientAudioOutputPdu`,
// whose `size` is exactly what `encode` writes.
//
// A WaveInfo PDU is followed by a Wave PDU that has no header: 4 padding bytes (standing
// where the WaveInfo's first four audio bytes were) and BodySize - 12 audio bytes. Servers
// send the pair in one message or, as the protocol describes it, the Wave in the next one;
// `decode_wave_info` and `SndWavePdu::decode` take the two halves apart for the second case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpsnd {

inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::size_t AUDIO_FORMAT_FIXED_SIZE = 18;
inline constexpr std::size_t FORMATS_BODY_FIXED_SIZE = 20;
inline constexpr std::size_t WAVE_INFO_BODY_SIZE = 12;
inline constexpr std::size_t WAVE_PAD_SIZE = 4;

namespace msg_type {
inline constexpr std::uint8_t CLOSE = 0x01;
inline constexpr std::uint8_t WAVE = 0x02;
inline constexpr std::uint8_t SET_VOLUME = 0x03;
inline constexpr std::uint8_t SET_PITCH = 0x04;
inline constexpr std::uint8_t WAVE_CONFIRM = 0x05;
inline constexpr std::uint8_t TRAINING = 0x06;
inline constexpr std::uint8_t FORMATS = 0x07;
inline constexpr std::uint8_t CRYPT_KEY = 0x08;
inline constexpr std::uint8_t WAVE_ENCRYPT = 0x09;
inline constexpr std::uint8_t QUALITY_MODE = 0x0C;
inline constexpr std::uint8_t WAVE2 = 0x0D;
}  // namespace msg_type

// TSSNDCAPS_ALIVE: always set in the client's flags.
inline constexpr std::uint32_t TSSNDCAPS_ALIVE = 0x1;
inline constexpr std::uint16_t HIGH_QUALITY = 0x0002;

// A 16-bit wave-format tag (WAVE_FORMAT_*).
struct WaveFormat {
    std::uint16_t tag = 0;
    static constexpr std::uint16_t PCM = 0x0001;
    // The registered name without its prefix ("PCM", "ADPCM", ...), or "<unknown wave format>".
    [[nodiscard]] std::string_view name() const noexcept;
    // The tag number, a blank and the name: "1 PCM".
    [[nodiscard]] std::string debug_string() const;
    bool operator==(const WaveFormat&) const = default;
};

// AUDIO_FORMAT: 18 + cbSize bytes. cbSize 0 decodes as absent data; absent encodes as 0.
struct AudioFormat {
    WaveFormat format{};
    std::uint16_t n_channels = 0;
    std::uint32_t n_samples_per_sec = 0;
    std::uint32_t n_avg_bytes_per_sec = 0;
    std::uint16_t n_block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::optional<std::vector<std::uint8_t>> data{};

    // Equal when all seven fields are; an empty present `data` differs from an absent one
    // (decoding never produces it).
    bool operator==(const AudioFormat&) const = default;

    [[nodiscard]] std::size_t size() const noexcept {
        return AUDIO_FORMAT_FIXED_SIZE + (data ? data->size() : 0);
    }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<AudioFormat, core::DecodeError> decode(
        core::ReadCursor& src);
};

// The versions the channel accepts (wVersion 2, 5, 6, 8).
enum class Version : std::uint16_t { V2 = 2, V5 = 5, V6 = 6, V8 = 8 };

struct ServerAudioFormatPdu {
    Version version = Version::V2;
    std::vector<AudioFormat> formats{};
    bool operator==(const ServerAudioFormatPdu&) const = default;
};

struct CryptKeyPdu {
    std::array<std::uint8_t, 32> seed{};
    bool operator==(const CryptKeyPdu&) const = default;
};

struct TrainingPdu {
    std::uint16_t timestamp = 0;
    std::uint16_t pack_size = 0;
    std::vector<std::uint8_t> data{};
    bool operator==(const TrainingPdu&) const = default;
};

// The first half of the WaveInfo + Wave pair, as it stands on its own.
struct WaveInfoPdu {
    std::uint16_t timestamp = 0;
    std::uint16_t format_no = 0;
    std::uint8_t block_no = 0;
    std::array<std::uint8_t, 4> first_bytes{};
    std::uint16_t body_size = 0;  // the header's BodySize; the Wave carries BodySize - 12 more
    bool operator==(const WaveInfoPdu&) const = default;

    // The number of audio bytes that follow the Wave PDU's padding.
    [[nodiscard]] std::size_t wave_audio_size() const noexcept {
        return static_cast<std::size_t>(body_size) - WAVE_INFO_BODY_SIZE;
    }
};

// The second half: 4 padding bytes and the rest of the audio.
struct SndWavePdu {
    std::vector<std::uint8_t> data{};
    // Reads the padding and `info.wave_audio_size()` audio bytes; bytes after them are ignored.
    [[nodiscard]] static std::expected<SndWavePdu, core::DecodeError> decode(
        core::ReadCursor& src, const WaveInfoPdu& info);
};

// WaveInfo and Wave together: data = the WaveInfo's 4 bytes and then the Wave's audio.
struct WavePdu {
    std::uint16_t timestamp = 0;
    std::uint16_t format_no = 0;
    std::uint8_t block_no = 0;
    std::vector<std::uint8_t> data{};
    bool operator==(const WavePdu&) const = default;

    [[nodiscard]] static WavePdu join(const WaveInfoPdu& info, SndWavePdu wave);
};

struct WaveEncryptPdu {
    std::uint16_t timestamp = 0;
    std::uint16_t format_no = 0;
    std::uint8_t block_no = 0;
    std::array<std::uint8_t, 8> signature{};
    std::vector<std::uint8_t> data{};
    bool operator==(const WaveEncryptPdu&) const = default;
};

struct ClosePdu {
    bool operator==(const ClosePdu&) const = default;
};

struct Wave2Pdu {
    std::uint16_t timestamp = 0;
    std::uint16_t format_no = 0;
    std::uint8_t block_no = 0;
    std::uint32_t audio_timestamp = 0;
    std::vector<std::uint8_t> data{};
    bool operator==(const Wave2Pdu&) const = default;
};

struct VolumePdu {
    std::uint16_t left = 0;
    std::uint16_t right = 0;
    bool operator==(const VolumePdu&) const = default;
};

struct PitchPdu {
    std::uint32_t pitch = 0;
    bool operator==(const PitchPdu&) const = default;
};

using ServerAudioOutputPduBody =
    std::variant<ServerAudioFormatPdu, CryptKeyPdu, TrainingPdu, WavePdu, WaveEncryptPdu, ClosePdu,
                 Wave2Pdu, VolumePdu, PitchPdu>;

struct ServerAudioOutputPdu {
    ServerAudioOutputPduBody body;

    // One server PDU from the start of `src`. Bytes after a PDU's fixed part are ignored
    // unless it takes the rest of the message as its data (WaveEncrypt, Wave2).
    [[nodiscard]] static std::expected<ServerAudioOutputPdu, core::DecodeError> decode(
        core::ReadCursor& src);

    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&body);
    }
};

// A message that holds a WaveInfo PDU and nothing after its 12-byte body: the Wave comes in
// the next message. Returns the WaveInfo, or nothing when the message is anything else (which
// then goes through ServerAudioOutputPdu::decode as usual).
[[nodiscard]] std::optional<WaveInfoPdu> decode_lone_wave_info(core::Bytes message);

// ---- client PDUs --------------------------------------------------------------------------

struct ClientAudioFormatPdu {
    std::uint32_t flags = 0;
    std::uint16_t volume_left = 0;
    std::uint16_t volume_right = 0;
    std::uint32_t pitch = 0;
    std::uint16_t dgram_port = 0;  // written big-endian
    Version version = Version::V2;
    std::vector<AudioFormat> formats{};
    bool operator==(const ClientAudioFormatPdu&) const = default;
};

struct QualityModePdu {
    std::uint16_t quality_mode = HIGH_QUALITY;
    bool operator==(const QualityModePdu&) const = default;
};

struct TrainingConfirmPdu {
    std::uint16_t timestamp = 0;
    std::uint16_t pack_size = 0;
    bool operator==(const TrainingConfirmPdu&) const = default;
};

struct WaveConfirmPdu {
    std::uint16_t timestamp = 0;
    std::uint8_t block_no = 0;
    bool operator==(const WaveConfirmPdu&) const = default;
};

using ClientAudioOutputPduBody =
    std::variant<ClientAudioFormatPdu, QualityModePdu, TrainingConfirmPdu, WaveConfirmPdu>;

struct ClientAudioOutputPdu {
    ClientAudioOutputPduBody body;

    // 8 for the three small PDUs, 24 + the formats' sizes for the formats PDU.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::string_view name() const noexcept { return "ClientAudioOutputPdu"; }
    // Fails with NotEnoughBytes when the room is short, InvalidField "too many elements" when a
    // BodySize, the number of formats or a format's cbSize does not fit 16 bits; nothing is
    // written then.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;

    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&body);
    }
};

}  // namespace tessel::rdpsnd
