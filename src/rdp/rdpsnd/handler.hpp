// The application's sound handler: offers 28 uncompressed PCM formats, remembers the list
// negotiated with the server, and plays the audio blocks the channel hands it on the default
// output device, one stream at a time (see stream_worker.hpp for the stream's threads).
// Volume and pitch are ignored.
//
// Nothing here fails toward the channel: a block for a format number that was not negotiated,
// or a stream that cannot start (no sound server, an unusable format or device), is logged at
// warn level and its audio dropped; the next block tries again. Starting a stream waits at
// most STREAM_START_LIMIT for the worker's report, so a sound server that stopped answering
// delays one block by that much and never stalls the session.
//
// Threads: called from the session's task only, never concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/rdpsnd/client.hpp"

namespace tolvarin::rdp::rdpsnd {

inline constexpr std::chrono::seconds STREAM_START_LIMIT{2};

// The 28 PCM formats, per rate (8000, 11025, 16000, 22050, 32000, 44100, 48000): 16-bit stereo,
// 16-bit mono, 8-bit stereo, 8-bit mono.
[[nodiscard]] std::vector<tessel::rdpsnd::AudioFormat> advertised_formats();

class RdpsndHandler final : public tessel::rdpsnd::RdpsndClientHandler {
  public:
    explicit RdpsndHandler(std::string_view id);
    // Stops the stream.
    ~RdpsndHandler() override;

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::uint32_t get_flags() const override { return 0; }
    [[nodiscard]] std::span<const tessel::rdpsnd::AudioFormat> get_formats() const override {
        return advertised_;
    }
    void set_negotiated_formats(std::span<const tessel::rdpsnd::AudioFormat> formats) override;
    void wave(std::size_t format_no, std::uint32_t timestamp,
              std::span<const std::uint8_t> data) override;
    void set_volume(std::uint16_t, std::uint16_t) override {}
    void set_pitch(std::uint32_t) override {}
    void close() override { stop_stream(); }

    // Ends the running stream, if any; always clears the active format.
    void stop_stream();

    [[nodiscard]] std::optional<std::size_t> active_format_no() const noexcept {
        return active_format_no_;
    }
    [[nodiscard]] std::span<const tessel::rdpsnd::AudioFormat> negotiated() const noexcept {
        return negotiated_;
    }

  private:
    struct Stream;
    void start_stream(std::size_t format_no);

    std::shared_ptr<const std::string> id_;
    std::optional<std::size_t> active_format_no_;
    std::unique_ptr<Stream> stream_;
    std::vector<tessel::rdpsnd::AudioFormat> advertised_;
    std::vector<tessel::rdpsnd::AudioFormat> negotiated_;
};

// The handler for a session, around which the session builds its sound channel.
[[nodiscard]] std::unique_ptr<RdpsndHandler> client_audio_formats(std::string_view session_id);

}  // namespace tolvarin::rdp::rdpsnd
