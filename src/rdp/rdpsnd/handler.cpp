/*
 * Starts, feeds and stops the single playback stream of a session's sound handler. wave() compares
 * each block's format number with the active one: a change stops the old stream and starts
 * another, otherwise the bytes go straight into the stream's queue. start_stream() launches a
 * worker thread and waits for its report, storing the stream and the active number only on
 * success; stop_stream() clears both. The queue, the stop and the fault record are held through
 * shared pointers by handler and worker alike, so neither side can pull them from under the other.
 */
#include "rdp/rdpsnd/handler.hpp"

#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "rdp/rdpsnd/stream_worker.hpp"

namespace tolvarin::rdp::rdpsnd {

using tessel::rdpsnd::AudioFormat;

// The handler's end of a worker. The thread must be joined or detached before this is destroyed,
// since destroying a joinable std::thread terminates the process.
struct RdpsndHandler::Stream {
    std::shared_ptr<AudioQueue> audio;
    std::shared_ptr<platform::AudioStop> stop;
    std::thread worker;
    std::shared_ptr<WorkerFault> fault;
};

std::vector<AudioFormat> advertised_formats() {
    std::vector<AudioFormat> out;
    for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u}) {
        struct Shape {
            std::uint16_t channels, bits;
        };
        for (const Shape s : {Shape{2, 16}, Shape{1, 16}, Shape{2, 8}, Shape{1, 8}}) {
            // Bytes per frame: 16-bit stereo gives 2 * 16 / 8 = 4, so at 48000 Hz the byte rate
            // below is 192000.
            const auto align = static_cast<std::uint16_t>(s.channels * s.bits / 8);
            out.push_back(AudioFormat{{tessel::rdpsnd::WaveFormat::PCM},
                                      s.channels,
                                      rate,
                                      rate * align,
                                      align,
                                      s.bits,
                                      std::nullopt});
        }
    }
    return out;
}

RdpsndHandler::RdpsndHandler(std::string_view id)
    : id_(std::make_shared<const std::string>(id)), advertised_(advertised_formats()) {}

RdpsndHandler::~RdpsndHandler() {
    stop_stream();
}

std::string RdpsndHandler::debug_string() const {
    auto formats = [](const std::vector<AudioFormat>& list) {
        std::string s = "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) s += ", ";
            s += fmt::format("{}ch {}Hz {}bit", list[i].n_channels, list[i].n_samples_per_sec,
                             list[i].bits_per_sample);
        }
        return s + "]";
    };
    return fmt::format(
        "RdpsndHandler {{ id: \"{}\", active_format_no: {}, advertised: {}, negotiated: {} }}",
        *id_, active_format_no_ ? fmt::format("Some({})", *active_format_no_) : "None",
        formats(advertised_), formats(negotiated_));
}

void RdpsndHandler::set_negotiated_formats(std::span<const AudioFormat> formats) {
    // The same number may mean another format in the new list, so the active number is cleared and
    // the next block starts a stream afresh.
    stop_stream();
    negotiated_.assign(formats.begin(), formats.end());
    TLOG_INFO(LOG_TARGET, "rdpsnd[{}]: server-negotiated {} format(s)", *id_, negotiated_.size());
}

void RdpsndHandler::wave(std::size_t format_no, std::uint32_t, std::span<const std::uint8_t> data) {
    // An empty optional differs from every number, so the first block and a block after a failed
    // start also come through here.
    if (active_format_no_ != format_no) {
        stop_stream();
        if (format_no >= negotiated_.size()) {
            TLOG_WARN(LOG_TARGET,
                      "rdpsnd[{}]: server requested format_no={} but only {} format(s) were "
                      "negotiated; dropping wave",
                      *id_, format_no, negotiated_.size());
            return;
        }
        start_stream(format_no);
        if (!stream_) return;
    }
    if (stream_) (void)stream_->audio->send({data.begin(), data.end()});
}

void RdpsndHandler::start_stream(std::size_t format_no) {
    auto stream = std::make_unique<Stream>();
    stream->audio = std::make_shared<AudioQueue>();
    stream->stop = std::make_shared<platform::AudioStop>();
    stream->fault = std::make_shared<WorkerFault>();
    std::promise<StreamReport> promise;
    std::future<StreamReport> report = promise.get_future();

    std::string error;
    bool join = false;
    try {
        stream->worker =
            std::thread{run_stream_worker,
                        StreamWorkerArgs{stream->audio, std::move(promise), stream->stop,
                                         negotiated_[format_no], id_, format_no, stream->fault}};
        if (report.wait_for(STREAM_START_LIMIT) != std::future_status::ready) {
            // A sound server that stopped answering: give the worker up. It ends by itself
            // once its wait sees the stop.
            error = fmt::format("stream worker thread did not report within {} s",
                                STREAM_START_LIMIT.count());
        } else {
            try {
                // If an exception ends the worker before it reports, its promise is destroyed
                // unfulfilled; the future then becomes ready and get() throws std::future_error.
                StreamReport outcome = report.get();
                if (outcome) {
                    stream_ = std::move(stream);
                    active_format_no_ = format_no;
                    return;
                }
                error = outcome.error();
                // After reporting a failure the worker only releases its output and returns, so it
                // can be joined.
                join = true;
            } catch (const std::future_error&) {
                error = "stream worker thread crashed before reporting";
            }
        }
    } catch (const std::system_error& e) {
        error = std::string("failed to spawn stream worker thread: ") + e.what();
    }
    // All failures end here. The stop releases a worker that is still waiting, and closing the
    // sender ends a converter thread that was already started.
    stream->stop->request();
    stream->audio->close_sender();
    if (stream->worker.joinable()) {
        if (join) {
            stream->worker.join();
        } else {
            // Joining a worker that is stuck on the sound server would block the session; its
            // arguments hold their own references, so it can finish alone.
            stream->worker.detach();
        }
    }
    TLOG_WARN(LOG_TARGET, "rdpsnd[{}]: opening the output stream for format_no={} failed: {}", *id_,
              format_no, error);
}

void RdpsndHandler::stop_stream() {
    // Moving the stream out leaves stream_ null, so a repeated call, such as the destructor's
    // after close(), only clears the number.
    if (auto stream = std::move(stream_)) {
        stream->stop->request();
        stream->audio->close_sender();
        if (stream->worker.joinable()) stream->worker.join();
        // Read after the join, when the worker can no longer add a fault.
        std::lock_guard lock(stream->fault->mu);
        if (!stream->fault->text.empty()) {
            TLOG_WARN(LOG_TARGET, "rdpsnd: stream worker thread panicked on join: {}",
                      stream->fault->text);
        }
    }
    active_format_no_.reset();
}

std::unique_ptr<RdpsndHandler> client_audio_formats(std::string_view session_id) {
    return std::make_unique<RdpsndHandler>(session_id);
}

}  // namespace tolvarin::rdp::rdpsnd
