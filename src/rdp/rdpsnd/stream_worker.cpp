/*
 * Runs the two threads behind a playing stream: a worker that owns the audio output, and a
 * detached converter that moves blocks from the queue through a Converter into a SampleRing.
 * start() goes from checking the format to starting playback and returns the outcome;
 * run_stream_worker() hands that to the handler through the promise and then drives the device.
 * The output callbacks pop from the ring the converter pushes to, which keeps it at one producer
 * and one consumer.
 */
#include "rdp/rdpsnd/stream_worker.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "rdp/rdpsnd/converter.hpp"
#include "rdp/rdpsnd/output_fill.hpp"
#include "rdp/rdpsnd/sample_ring.hpp"

namespace tolvarin::rdp::rdpsnd {

namespace {

// The ring holds four seconds of device audio.
constexpr std::size_t RING_SECONDS = 4;
constexpr std::size_t LINUX_THREAD_NAME_MAX = 15;

// Queue and ring are taken by value, so this detached thread keeps both alive after the worker has
// let go of them.
void run_converter(std::shared_ptr<AudioQueue> audio, std::shared_ptr<SampleRing> ring,
                   ConverterFormat format) {
    // One converter serves the whole stream, so the interpolation phase and the bytes of a split
    // frame carry over from block to block.
    Converter converter{format};
    while (auto block = audio->receive()) {
        // Samples beyond the ring's free room are dropped: the device is behind.
        (void)ring->push(converter.convert(*block));
    }
    audio->close_receiver();
}

// `output` is filled as soon as the device is open, so after a later failure the caller still owns
// it and releases it.
StreamReport start(StreamWorkerArgs& a, std::unique_ptr<platform::AudioOutput>& output) {
    const auto& f = a.format;
    // The server's format is checked first, so an unusable one never opens the device.
    if (f.format.tag != tessel::rdpsnd::WaveFormat::PCM) {
        return std::unexpected(fmt::format("unsupported wave format {} (only raw PCM is supported)",
                                           f.format.debug_string()));
    }
    if (f.bits_per_sample != 8 && f.bits_per_sample != 16) {
        return std::unexpected(fmt::format("unsupported bits_per_sample {} (only 8 / 16 supported)",
                                           f.bits_per_sample));
    }
    if (f.n_channels != 1 && f.n_channels != 2) {
        return std::unexpected(fmt::format(
            "unsupported channel count {} (only mono / stereo supported)", f.n_channels));
    }
    auto opened = platform::AudioOutput::open("Tolvarin", a.stop);
    if (!opened) {
        return std::unexpected("no default output device: " + opened.error().to_string());
    }
    output = std::move(*opened);
    auto config = output->default_output_config();
    if (!config) {
        return std::unexpected("reading the default output configuration failed: " +
                               config.error().to_string());
    }
    const std::string stream_name = stream_thread_name(a.format_no);
    TLOG_INFO(LOG_TARGET,
              "rdpsnd[{}]: {} opens output device {}: {} channel(s), {} Hz, {}; server format {} "
              "channel(s), {} Hz, {} bits",
              *a.id, stream_name, output->device_name(), config->channels, config->sample_rate,
              platform::to_string(config->format), f.n_channels, f.n_samples_per_sec,
              f.bits_per_sample);
    // The facility reports only F32, I16 and U8, so the format check cannot fail here.
    if (config->channels != 1 && config->channels != 2) {
        return std::unexpected(fmt::format(
            "unsupported device channel count {} (need mono or stereo)", config->channels));
    }
    // For a 48000 Hz stereo device this is 4 * 48000 * 2 = 384000 samples.
    auto ring = std::make_shared<SampleRing>(RING_SECONDS * config->sample_rate * config->channels);

    // Filled by position: the order must match the fields of ConverterFormat.
    const ConverterFormat conv{f.n_channels, f.bits_per_sample, f.n_samples_per_sec,
                               config->sample_rate, config->channels};
    try {
        std::thread converter{run_converter, a.audio, ring, conv};
        // Named here rather than by the thread itself, so the name is there once the stream
        // has started.
        set_thread_name(converter.native_handle(), converter_thread_name(*a.id));
        // Detached because its end is tied to the queue, not to this function: the handler closes
        // the sender both when a start fails and when a stream stops.
        converter.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to spawn rdpsnd converter thread: ") + e.what());
    }

    platform::AudioDataCallback data;
    if (config->format == platform::SampleFormat::F32) {
        data = std::function<void(std::span<float>)>(
            [ring](std::span<float> out) { fill_f32(*ring, out); });
    } else {
        // Allocated here because the callbacks must not allocate. IntegerFill cannot be copied,
        // and std::function needs a copyable callable, hence the shared pointer.
        auto scratch = std::make_shared<IntegerFill>(config->sample_rate, config->channels);
        if (config->format == platform::SampleFormat::I16) {
            data = std::function<void(std::span<std::int16_t>)>(
                [ring, scratch](std::span<std::int16_t> out) { scratch->fill(*ring, out); });
        } else {
            data = std::function<void(std::span<std::uint8_t>)>(
                [ring, scratch](std::span<std::uint8_t> out) { scratch->fill(*ring, out); });
        }
    }
    // Holds its own reference to the id, so logging an error does not depend on the worker's
    // arguments.
    auto on_error = [id = a.id](std::string_view error) {
        TLOG_WARN(LOG_TARGET, "rdpsnd[{}]: output stream error: {}", *id, error);
    };
    if (auto built = output->build_output_stream(*config, std::move(data), on_error); !built) {
        return std::unexpected("building the output stream failed: " + built.error().to_string());
    }
    if (auto played = output->play(); !played) {
        return std::unexpected("starting playback failed: " + played.error().to_string());
    }
    return {};
}

}  // namespace

std::string stream_thread_name(std::size_t format_no) {
    return "rdpsnd-stream-" + std::to_string(format_no);
}

// The prefix takes 12 characters, which leaves three of the id in the name the kernel keeps.
std::string converter_thread_name(std::string_view id) {
    return "rdpsnd-conv-" + std::string(id);
}

void set_thread_name(std::thread::native_handle_type thread, const std::string& name) {
    // pthread_setname_np rejects a longer name and sets nothing, so the cut is needed:
    // "rdpsnd-stream-12" has 16 characters and becomes "rdpsnd-stream-1".
    const std::string cut = name.substr(0, LINUX_THREAD_NAME_MAX);
    (void)pthread_setname_np(thread, cut.c_str());
}

void set_current_thread_name(const std::string& name) {
    set_thread_name(pthread_self(), name);
}

void run_stream_worker(StreamWorkerArgs a) {
    set_current_thread_name(stream_thread_name(a.format_no));
    try {
        std::unique_ptr<platform::AudioOutput> output;
        StreamReport report = start(a, output);
        // Taken before the report is moved into the promise.
        const bool ok = report.has_value();
        if (!ok) {
            // The converter, if it started, ends when the handler closes the queue; without
            // one, nobody reads what the handler sends.
            a.audio->close_receiver();
        }
        // The handler stops waiting here. A later exception reaches it only through the fault
        // record, read when it joins the thread.
        a.report.set_value(std::move(report));
        if (!ok) return;
        output->run_until_stopped();
        output.reset();
    } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the process, so it is kept as
        // text. Before the report, the handler also notices it through the broken promise.
        std::lock_guard lock(a.fault->mu);
        a.fault->text = e.what();
    } catch (...) {
        std::lock_guard lock(a.fault->mu);
        a.fault->text = "unknown exception";
    }
}

}  // namespace tolvarin::rdp::rdpsnd
