// The threads of one playing stream.
//
// The stream worker ("rdpsnd-stream-" and the format number) checks the server's format,
// opens the default output device, starts the converter thread ("rdpsnd-conv-" and the
// session id), builds and starts the output stream, reports the outcome once, and then runs
// the device's callbacks until the stop is requested; releasing the output ends them. The
// converter ends when the audio queue's sender closes. Linux keeps 15 bytes of a thread's
// name, so the kernel sees the names cut; the records carry them whole.
#pragma once

#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio_output.hpp"
#include "rdp/rdpsnd/audio_queue.hpp"
#include "tessel/rdpsnd/pdu.hpp"

namespace tolvarin::rdp::rdpsnd {

inline constexpr std::string_view LOG_TARGET = "tolvarin_desktop_lib::rdp::rdpsnd";

// What escaped the worker's body, for the handler to log when it joins the thread.
struct WorkerFault {
    std::mutex mu;
    std::string text;  // empty: none
};

using StreamReport = std::expected<void, std::string>;

struct StreamWorkerArgs {
    std::shared_ptr<AudioQueue> audio;
    std::promise<StreamReport> report;
    std::shared_ptr<platform::AudioStop> stop;
    tessel::rdpsnd::AudioFormat format;
    std::shared_ptr<const std::string> id;
    std::size_t format_no = 0;
    std::shared_ptr<WorkerFault> fault;
};

[[nodiscard]] std::string stream_thread_name(std::size_t format_no);
[[nodiscard]] std::string converter_thread_name(std::string_view id);
// Names a thread (or the calling one), cut to what the kernel keeps.
void set_thread_name(std::thread::native_handle_type thread, const std::string& name);
void set_current_thread_name(const std::string& name);

// The worker's body; runs on its own thread.
void run_stream_worker(StreamWorkerArgs args);

}  // namespace tolvarin::rdp::rdpsnd
