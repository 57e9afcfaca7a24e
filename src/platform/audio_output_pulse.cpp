// The audio-output facility over libpulse's single-threaded main loop, iterated on the thread
// that owns the AudioOutput.
#include "platform/audio_output.hpp"

#include <pulse/pulseaudio.h>

#include <optional>
#include <utility>

namespace tolvarin::platform {

std::string_view to_string(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::F32:
            return "F32";
    }
    return "F32";
}

void AudioStop::request() {
    flag_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    if (loop_ != nullptr) pa_mainloop_wakeup(static_cast<pa_mainloop*>(loop_));
    cv_.notify_all();
}

namespace {

// How much audio the server keeps queued ahead of the device: short enough for speech to
// follow the picture, long enough that a busy machine does not starve the device.
constexpr std::uint32_t TARGET_LATENCY_MS = 100;

std::size_t sample_size(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16:
            return 2;
        case SampleFormat::U8:
            return 1;
        case SampleFormat::F32:
            return 4;
    }
    return 4;
}

pa_sample_format_t pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_FLOAT32LE;
}

}  // namespace

struct AudioOutput::State {
    std::shared_ptr<AudioStop> stop;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioConfig config{};
    AudioDataCallback data;
    AudioErrorCallback error;
    bool failed_reported = false;

    ~State() {
        if (stream != nullptr) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) {
            {
                std::lock_guard lock(stop->mu_);
                stop->loop_ = nullptr;
            }
            pa_mainloop_free(loop);
        }
    }

    [[nodiscard]] std::string server_error(std::string_view what) const {
        std::string text(what);
        if (context != nullptr) {
            text += ": ";
            text += pa_strerror(pa_context_errno(context));
        }
        return text;
    }

    // Iterates the loop until `done` holds; fails when the stop is requested or the loop
    // itself fails.
    template <class Done>
    [[nodiscard]] std::expected<void, AudioError> iterate_until(Done&& done,
                                                                std::string_view what) {
        while (!done()) {
            if (stop->requested())
                return std::unexpected(AudioError{std::string(what) + ": stopped"});
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
                return std::unexpected(AudioError{server_error(what)});
            }
        }
        return {};
    }

    void on_write(std::size_t nbytes) {
        const std::size_t unit = sample_size(config.format);
        while (nbytes >= unit) {
            void* buffer = nullptr;
            std::size_t size = nbytes;
            if (pa_stream_begin_write(stream, &buffer, &size) < 0 || buffer == nullptr) return;
            size -= size % (unit * config.channels);
            if (size == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            const std::size_t samples = size / unit;
            if (auto* f = std::get_if<0>(&data); f != nullptr && *f) {
                (*f)(std::span<float>(static_cast<float*>(buffer), samples));
            } else if (auto* i = std::get_if<1>(&data); i != nullptr && *i) {
                (*i)(std::span<std::int16_t>(static_cast<std::int16_t*>(buffer), samples));
            } else if (auto* u = std::get_if<2>(&data); u != nullptr && *u) {
                (*u)(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), samples));
            }
            pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes = nbytes > size ? nbytes - size : 0;
        }
    }
};

AudioOutput::AudioOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioOutput::~AudioOutput() = default;

std::expected<std::unique_ptr<AudioOutput>, AudioError> AudioOutput::open(
    std::string_view application_name, std::shared_ptr<AudioStop> stop) {
    auto st = std::make_unique<State>();
    st->stop = std::move(stop);
    st->loop = pa_mainloop_new();
    if (st->loop == nullptr)
        return std::unexpected(AudioError{"cannot create the sound event loop"});
    {
        std::lock_guard lock(st->stop->mu_);
        st->stop->loop_ = st->loop;
    }
    const std::string name(application_name);
    st->context = pa_context_new(pa_mainloop_get_api(st->loop), name.c_str());
    if (st->context == nullptr)
        return std::unexpected(AudioError{"cannot create a sound server client"});
    // No autospawn: a missing server is reported, not started behind the user's back.
    if (pa_context_connect(st->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(AudioError{st->server_error("cannot connect to the sound server")});
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    if (auto r = st->iterate_until(
            [&] {
                state = pa_context_get_state(st->context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            "cannot connect to the sound server");
        !r) {
        return std::unexpected(std::move(r).error());
    }
    if (state != PA_CONTEXT_READY) {
        return std::unexpected(AudioError{st->server_error("cannot connect to the sound server")});
    }

    struct Lookup {
        bool done = false;
        std::string sink;
    } lookup;
    pa_operation* op = pa_context_get_server_info(
        st->context,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* l = static_cast<Lookup*>(user);
            if (info != nullptr && info->default_sink_name != nullptr)
                l->sink = info->default_sink_name;
            l->done = true;
        },
        &lookup);
    if (op == nullptr)
        return std::unexpected(AudioError{st->server_error("cannot query the sound server")});
    auto waited = st->iterate_until([&] { return lookup.done; }, "cannot query the sound server");
    pa_operation_unref(op);
    if (!waited) return std::unexpected(std::move(waited).error());
    if (lookup.sink.empty()) {
        return std::unexpected(AudioError{"the sound server has no default output device"});
    }
    std::unique_ptr<AudioOutput> out(new AudioOutput(std::move(st)));
    out->device_ = std::move(lookup.sink);
    return out;
}

std::expected<AudioConfig, AudioError> AudioOutput::default_output_config() {
    State& st = *state_;
    struct Lookup {
        bool done = false;
        std::optional<pa_sample_spec> sink_format;
    } lookup;
    pa_operation* op = pa_context_get_sink_info_by_name(
        st.context, device_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* l = static_cast<Lookup*>(user);
            if (eol != 0 || info == nullptr) {
                l->done = true;
                return;
            }
            l->sink_format = info->sample_spec;
        },
        &lookup);
    if (op == nullptr)
        return std::unexpected(AudioError{st.server_error("cannot query the output device")});
    auto waited = st.iterate_until([&] { return lookup.done; }, "cannot query the output device");
    pa_operation_unref(op);
    if (!waited) return std::unexpected(std::move(waited).error());
    if (!lookup.sink_format) {
        return std::unexpected(
            AudioError{"the output device " + device_ + " is not known to the sound server"});
    }
    AudioConfig config{lookup.sink_format->channels, lookup.sink_format->rate, SampleFormat::F32};
    if (lookup.sink_format->format == PA_SAMPLE_S16LE) config.format = SampleFormat::I16;
    if (lookup.sink_format->format == PA_SAMPLE_U8) config.format = SampleFormat::U8;
    return config;
}

std::expected<void, AudioError> AudioOutput::build_output_stream(const AudioConfig& config,
                                                                 AudioDataCallback data,
                                                                 AudioErrorCallback error) {
    State& st = *state_;
    if (st.stream != nullptr)
        return std::unexpected(AudioError{"the output stream already exists"});
    const pa_sample_spec wanted{pa_format(config.format), config.sample_rate,
                                static_cast<std::uint8_t>(config.channels)};
    if (pa_sample_spec_valid(&wanted) == 0) {
        return std::unexpected(AudioError{"the output configuration is not valid"});
    }
    pa_channel_map map;
    if (pa_channel_map_init_auto(&map, wanted.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
        return std::unexpected(AudioError{"no channel map for the output configuration"});
    }
    st.config = config;
    st.data = std::move(data);
    st.error = std::move(error);
    st.stream = pa_stream_new(st.context, "rdpsnd", &wanted, &map);
    if (st.stream == nullptr)
        return std::unexpected(AudioError{st.server_error("cannot create the output stream")});

    pa_stream_set_write_callback(
        st.stream,
        [](pa_stream*, std::size_t nbytes, void* user) {
            static_cast<State*>(user)->on_write(nbytes);
        },
        &st);
    pa_stream_set_underflow_callback(
        st.stream,
        [](pa_stream*, void* user) {
            auto* s = static_cast<State*>(user);
            if (s->error) s->error("output underflow");
        },
        &st);
    pa_stream_set_state_callback(
        st.stream,
        [](pa_stream* stream, void* user) {
            auto* s = static_cast<State*>(user);
            if (pa_stream_get_state(stream) == PA_STREAM_FAILED && !s->failed_reported) {
                s->failed_reported = true;
                if (s->error) s->error(s->server_error("output stream failed"));
            }
        },
        &st);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(TARGET_LATENCY_MS * 1000, &wanted));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(st.stream, device_.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
        return std::unexpected(AudioError{st.server_error("cannot connect the output stream")});
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    auto waited = st.iterate_until(
        [&] {
            state = pa_stream_get_state(st.stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        "cannot connect the output stream");
    if (!waited) return std::unexpected(std::move(waited).error());
    if (state != PA_STREAM_READY) {
        return std::unexpected(AudioError{st.server_error("cannot connect the output stream")});
    }
    return {};
}

std::expected<void, AudioError> AudioOutput::play() {
    State& st = *state_;
    if (st.stream == nullptr) return std::unexpected(AudioError{"no output stream to play"});
    struct Result {
        bool done = false;
        bool ok = false;
    } result;
    pa_operation* op = pa_stream_cork(
        st.stream, 0,
        [](pa_stream*, int success, void* user) {
            auto* r = static_cast<Result*>(user);
            r->ok = success != 0;
            r->done = true;
        },
        &result);
    if (op == nullptr) return std::unexpected(AudioError{st.server_error("cannot start playback")});
    auto waited = st.iterate_until([&] { return result.done; }, "cannot start playback");
    pa_operation_unref(op);
    if (!waited) return std::unexpected(std::move(waited).error());
    if (!result.ok) return std::unexpected(AudioError{st.server_error("cannot start playback")});
    return {};
}

void AudioOutput::run_until_stopped() {
    State& st = *state_;
    while (!st.stop->requested()) {
        if (pa_mainloop_iterate(st.loop, 1, nullptr) < 0) break;
    }
    // The loop ended on its own (it failed): wait for the stop all the same.
    std::unique_lock lock(st.stop->mu_);
    st.stop->cv_.wait(lock, [&] { return st.stop->requested(); });
}

}  // namespace tolvarin::platform
