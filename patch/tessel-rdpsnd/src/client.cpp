#include "tessel/rdpsnd/client.hpp"

#include <utility>

#include "tessel/core/log.hpp"

namespace tessel::rdpsnd {

namespace {

constexpr std::string_view LOG_TARGET = "tessel_rdpsnd::client";
constexpr std::string_view PROCESS_CTX =
    "<tessel_rdpsnd::client::Rdpsnd as tessel_svc::SvcProcessor>::process::{{closure}}";
constexpr std::string_view CLIENT_FORMATS_CTX = "tessel_rdpsnd::client::Rdpsnd::client_formats";
constexpr std::string_view VERSION_CTX = "tessel_rdpsnd::client::Rdpsnd::version";

// Full volume on both sides and the neutral pitch (1.0 in 16.16 fixed point).
constexpr std::uint16_t FULL_VOLUME = 0xFFFF;
constexpr std::uint32_t NEUTRAL_PITCH = 0x10000;

svc::SvcMessage message(ClientAudioOutputPduBody body) {
    return svc::SvcMessage{ClientAudioOutputPdu{std::move(body)}};
}

}  // namespace

std::string_view to_string(RdpsndState state) noexcept {
    switch (state) {
        case RdpsndState::Start:
            return "Start";
        case RdpsndState::WaitingForTraining:
            return "WaitingForTraining";
        case RdpsndState::Ready:
            return "Ready";
        case RdpsndState::Stop:
            return "Stop";
    }
    return "Stop";
}

Rdpsnd::Rdpsnd(std::unique_ptr<RdpsndClientHandler> handler) : handler_(std::move(handler)) {}

Rdpsnd::~Rdpsnd() {
    if (handler_) handler_->close();
}

std::string Rdpsnd::debug_string() const {
    std::string out = "Rdpsnd { handler: ";
    out += handler_ ? handler_->debug_string() : "None";
    out += ", state: ";
    out += to_string(state_);
    out += ", server_format: ";
    if (server_format_) {
        out += "Some(ServerAudioFormatPdu { version: ";
        out += std::to_string(static_cast<unsigned>(server_format_->version));
        out += ", formats: ";
        out += std::to_string(server_format_->formats.size());
        out += " })";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::expected<Version, core::PduError> Rdpsnd::version() const {
    if (!server_format_) {
        return std::unexpected(core::PduError::other(VERSION_CTX, "invalid state - no version"));
    }
    return server_format_->version;
}

std::expected<svc::SvcMessages, core::PduError> Rdpsnd::client_formats() {
    if (!server_format_) {
        return std::unexpected(
            core::PduError::other(CLIENT_FORMATS_CTX, "invalid state - no server format"));
    }
    // The client's formats the server also offers, in the client's order, as they are.
    std::vector<AudioFormat> kept;
    for (const auto& mine : handler_->get_formats()) {
        for (const auto& theirs : server_format_->formats) {
            if (mine == theirs) {
                kept.push_back(mine);
                break;
            }
        }
    }
    handler_->set_negotiated_formats(kept);
    const Version version = server_format_->version;
    svc::SvcMessages out;
    out.push_back(
        message(ClientAudioFormatPdu{handler_->get_flags() | TSSNDCAPS_ALIVE, FULL_VOLUME,
                                     FULL_VOLUME, NEUTRAL_PITCH, 0, version, std::move(kept)}));
    if (static_cast<std::uint16_t>(version) >= static_cast<std::uint16_t>(Version::V6)) {
        out.push_back(message(QualityModePdu{HIGH_QUALITY}));
    }
    return out;
}

svc::SvcMessages Rdpsnd::training_confirm(const TrainingPdu& training) {
    svc::SvcMessages out;
    out.push_back(message(TrainingConfirmPdu{training.timestamp, training.pack_size}));
    return out;
}

std::expected<svc::SvcMessages, core::PduError> Rdpsnd::process(core::Bytes payload) {
    if (pending_wave_info_) {
        // This message is the Wave PDU that completes the WaveInfo before it.
        const WaveInfoPdu info = *pending_wave_info_;
        pending_wave_info_.reset();
        core::ReadCursor src{payload};
        auto wave = SndWavePdu::decode(src, info);
        if (!wave)
            return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(wave).error()));
        return on_pdu(ServerAudioOutputPdu{WavePdu::join(info, std::move(*wave))});
    }
    if (state_ == RdpsndState::Ready) {
        if (auto info = decode_lone_wave_info(payload)) {
            pending_wave_info_ = *info;
            return svc::SvcMessages{};
        }
    }
    core::ReadCursor src{payload};
    auto pdu = ServerAudioOutputPdu::decode(src);
    if (!pdu) return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(pdu).error()));
    return on_pdu(std::move(*pdu));
}

svc::SvcMessages Rdpsnd::stop(std::string_view log_text) {
    state_ = RdpsndState::Stop;
    core::log_record(core::LogLevel::Error, LOG_TARGET, log_text);
    return {};
}

svc::SvcMessages Rdpsnd::play(std::uint16_t format_no, std::uint32_t timestamp,
                              std::uint16_t confirm_timestamp, std::uint8_t block_no,
                              std::span<const std::uint8_t> data) {
    handler_->wave(format_no, timestamp, data);
    svc::SvcMessages out;
    out.push_back(message(WaveConfirmPdu{confirm_timestamp, block_no}));
    return out;
}

std::expected<svc::SvcMessages, core::PduError> Rdpsnd::on_pdu(ServerAudioOutputPdu pdu) {
    switch (state_) {
        case RdpsndState::Start:
            if (auto* formats = std::get_if<ServerAudioFormatPdu>(&pdu.body)) {
                server_format_ = std::move(*formats);
                state_ = RdpsndState::WaitingForTraining;
                return client_formats();
            }
            return stop("Invalid pdu");
        case RdpsndState::WaitingForTraining:
            if (const auto* training = pdu.get_if<TrainingPdu>()) {
                state_ = RdpsndState::Ready;
                return training_confirm(*training);
            }
            return stop("Invalid PDU");
        case RdpsndState::Ready:
            if (auto* formats = std::get_if<ServerAudioFormatPdu>(&pdu.body)) {
                handler_->close();
                server_format_ = std::move(*formats);
                state_ = RdpsndState::WaitingForTraining;
                return client_formats();
            }
            if (const auto* training = pdu.get_if<TrainingPdu>())
                return training_confirm(*training);
            if (const auto* wave2 = pdu.get_if<Wave2Pdu>()) {
                return play(wave2->format_no, wave2->audio_timestamp, wave2->timestamp,
                            wave2->block_no, wave2->data);
            }
            if (const auto* wave = pdu.get_if<WavePdu>()) {
                // WaveInfo carries no separate audio time stamp: its own one stands for it.
                return play(wave->format_no, wave->timestamp, wave->timestamp, wave->block_no,
                            wave->data);
            }
            if (const auto* volume = pdu.get_if<VolumePdu>()) {
                handler_->set_volume(volume->left, volume->right);
                return svc::SvcMessages{};
            }
            if (const auto* pitch = pdu.get_if<PitchPdu>()) {
                handler_->set_pitch(pitch->pitch);
                return svc::SvcMessages{};
            }
            if (pdu.get_if<ClosePdu>()) {
                handler_->close();
                return svc::SvcMessages{};
            }
            return stop("Invalid PDU");  // CryptKey, WaveEncrypt
        case RdpsndState::Stop:
            core::log_record(core::LogLevel::Error, LOG_TARGET, "Invalid state",
                             {{"state", std::string(to_string(state_))}});
            return svc::SvcMessages{};
    }
    return svc::SvcMessages{};
}

}  // namespace tessel::rdpsnd
