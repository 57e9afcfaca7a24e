// The client side of the audio output channel "rdpsnd".
//
//   server                                client (Rdpsnd)
//   Formats ────────────────────────────▶ Start → WaitingForTraining
//           ◀──────────────────────────── Formats (the handler's formats the server also has)
//           ◀──────────────────────────── [QualityMode HIGH_QUALITY, for version 6 and up]
//   Training ───────────────────────────▶ WaitingForTraining → Ready
//           ◀──────────────────────────── TrainingConfirm
//   Wave2, or WaveInfo + Wave ──────────▶ handler wave
//           ◀──────────────────────────── WaveConfirm
//   Volume / Pitch / Close ─────────────▶ handler set_volume / set_pitch / close
//   Formats (again) ────────────────────▶ handler close, negotiate, training expected again
//
// Any other PDU for the state is logged (target "tessel_rdpsnd::client", error level) and
// stops the channel: in Stop every PDU is logged and ignored. A message that does not decode
// fails `process` and changes nothing.
//
// The Wave of a WaveInfo may come in the same message or in the next one; a WaveInfo that
// stands alone is held until its Wave arrives.
//
// Threads: owned by the RDP session and driven from its task, one message at a time. The
// handler's `wave` may block the call while it opens an audio stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/rdpsnd/pdu.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::rdpsnd {

// What the processor hands the sound: none of these report back.
class RdpsndClientHandler {
  public:
    virtual ~RdpsndClientHandler() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    // Capability flags ORed into the client's dwFlags (TSSNDCAPS_ALIVE is always added).
    [[nodiscard]] virtual std::uint32_t get_flags() const = 0;
    // The client's formats in its order of preference.
    [[nodiscard]] virtual std::span<const AudioFormat> get_formats() const = 0;
    // The list just sent to the server; wave format numbers index it.
    virtual void set_negotiated_formats(std::span<const AudioFormat> formats) = 0;
    virtual void wave(std::size_t format_no, std::uint32_t timestamp,
                      std::span<const std::uint8_t> data) = 0;
    virtual void set_volume(std::uint16_t left, std::uint16_t right) = 0;
    virtual void set_pitch(std::uint32_t pitch) = 0;
    virtual void close() = 0;
};

enum class RdpsndState : std::uint8_t { Start, WaitingForTraining, Ready, Stop };

[[nodiscard]] std::string_view to_string(RdpsndState state) noexcept;

inline constexpr std::string_view RDPSND_CHANNEL_NAME = "rdpsnd";

class Rdpsnd final : public svc::SvcProcessor {
  public:
    explicit Rdpsnd(std::unique_ptr<RdpsndClientHandler> handler);
    // Closes the handler before releasing it.
    ~Rdpsnd() override;

    [[nodiscard]] svc::ChannelName channel_name() const override {
        return svc::ChannelName{RDPSND_CHANNEL_NAME};
    }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(
        core::Bytes payload) override;
    [[nodiscard]] std::string debug_string() const override;

    // The negotiation reply for the stored server formats: the client formats PDU and, for
    // version 6 and up, a Quality Mode PDU. Fails (other, "invalid state - no server format")
    // before the server's formats arrived.
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> client_formats();
    // The stored server version; fails (other, "invalid state - no version") before it.
    [[nodiscard]] std::expected<Version, core::PduError> version() const;
    [[nodiscard]] static svc::SvcMessages training_confirm(const TrainingPdu& training);

    [[nodiscard]] RdpsndState state() const noexcept { return state_; }
    [[nodiscard]] RdpsndClientHandler& handler() noexcept { return *handler_; }

  private:
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> on_pdu(ServerAudioOutputPdu pdu);
    [[nodiscard]] svc::SvcMessages play(std::uint16_t format_no, std::uint32_t timestamp,
                                        std::uint16_t confirm_timestamp, std::uint8_t block_no,
                                        std::span<const std::uint8_t> data);
    [[nodiscard]] svc::SvcMessages stop(std::string_view log_text);

    std::unique_ptr<RdpsndClientHandler> handler_;
    RdpsndState state_ = RdpsndState::Start;
    std::optional<ServerAudioFormatPdu> server_format_{};
    // A WaveInfo whose Wave is the next message.
    std::optional<WaveInfoPdu> pending_wave_info_{};
};

}  // namespace tessel::rdpsnd
