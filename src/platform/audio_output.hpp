// The audio-output facility: the default output device, its default configuration, and one
// output stream fed by a data callback. Here it is a PulseAudio client (which PipeWire serves
// as well); on Windows it stands for WASAPI in shared mode.
//
// Threads: an AudioOutput belongs to the thread that opened it, and every callback runs on
// that thread inside `run_until_stopped`: the facility has no thread of its own. Only
// `AudioStop` is shared; `request` may be called from any thread and wakes the owner.
//
// Errors: every step returns an AudioError whose text says what failed and, where the sound
// server gave one, why. A server that is absent fails `open`; one that stops answering makes
// `open` and the other steps wait until `AudioStop::request`, after which they fail with
// "stopped". Releasing the AudioOutput disconnects the stream, which ends the callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tolvarin::platform {

enum class SampleFormat : std::uint8_t { I16, U8, F32 };

// "I16", "U8", "F32".
[[nodiscard]] std::string_view to_string(SampleFormat format) noexcept;

struct AudioConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const AudioConfig&) const = default;
};

struct AudioError {
    std::string message;
    [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

// Fills the whole device buffer it is handed (interleaved samples). The variant's alternative
// must match the stream's sample format.
using AudioDataCallback = std::variant<std::function<void(std::span<float>)>,
                                       std::function<void(std::span<std::int16_t>)>,
                                       std::function<void(std::span<std::uint8_t>)>>;
// A stream failure or an underflow of the device, with the server's text.
using AudioErrorCallback = std::function<void(std::string_view)>;

// The stop request of one AudioOutput, shared with the threads that may end it.
class AudioStop {
  public:
    // Sets the flag and wakes the owner's wait; later calls do nothing more.
    void request();
    [[nodiscard]] bool requested() const noexcept { return flag_.load(std::memory_order_acquire); }

  private:
    friend class AudioOutput;
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    void* loop_ = nullptr;  // the owner's event loop while it has one (under mu_)
};

class AudioOutput {
  public:
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Connects to the sound server (PULSE_SERVER, else the session's default) as
    // `application_name` and looks up the default output device. Fails when there is no
    // server, no default device, or when `stop` is requested first.
    [[nodiscard]] static std::expected<std::unique_ptr<AudioOutput>, AudioError> open(
        std::string_view application_name, std::shared_ptr<AudioStop> stop);

    // The default device's name, as the server reports it.
    [[nodiscard]] const std::string& device_name() const noexcept { return device_; }

    // The device's own sample format (float32le, s16le or u8; any other is reported as F32,
    // which the server converts), channel count and rate.
    [[nodiscard]] std::expected<AudioConfig, AudioError> default_output_config();

    // Creates the stream on the default device, paused. One stream per AudioOutput.
    [[nodiscard]] std::expected<void, AudioError> build_output_stream(const AudioConfig& config,
                                                                      AudioDataCallback data,
                                                                      AudioErrorCallback error);
    // Starts playback: from now on the data callback runs whenever the device wants samples.
    [[nodiscard]] std::expected<void, AudioError> play();

    // Runs the callbacks on this thread until the stop is requested.
    void run_until_stopped();

  private:
    struct State;
    explicit AudioOutput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::string device_;
};

}  // namespace tolvarin::platform
