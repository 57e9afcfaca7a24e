#include "support/pulse_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "support/eventually.hpp"
#include "support/files.hpp"

namespace tolvarin::testing {

namespace {
constexpr const char* SINK = "tolvarin_test";
}

PulseServer::PulseServer(const std::string& format, std::uint32_t rate, std::uint16_t channels)
    : socket_(dir_.path() / "native"), rate_(rate), channels_(channels) {
    if (!have_program("pulseaudio", "pulseaudio") || !have_program("pactl", "pulseaudio-utils") ||
        !have_program("parec", "pulseaudio-utils")) {
        return;
    }
    const std::string home = dir_.path().string();
    ChildOptions options;
    options.argv = {"pulseaudio",
                    "-n",
                    "--exit-idle-time=-1",
                    "--daemonize=no",
                    "--use-pid-file=no",
                    "-L",
                    "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                    "-L",
                    "module-null-sink sink_name=" + std::string(SINK) + " format=" + format +
                        " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels)};
    // No session bus: each server would claim the bus's one PulseAudio name, and a second one
    // beside it (tests run side by side) refuses to start.
    options.env_overrides = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                             "PULSE_RUNTIME_PATH=" + home, "PULSE_STATE_PATH=" + home,
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus"};
    options.output = dir_.path() / "pulseaudio.log";
    server_ = std::make_unique<ChildProcess>(options);
    if (!server_->started()) {
        ADD_FAILURE() << "pulseaudio did not start: " << server_->error();
        return;
    }
    const auto info = dir_.path() / "pactl.txt";
    ready_ = eventually(
        [&] {
            if (!server_->running()) return false;
            return run_program({"pactl", "--server=" + address(), "info"}, info,
                               std::chrono::seconds(5)) == std::optional<int>(0);
        },
        std::chrono::seconds(15), std::chrono::milliseconds(50));
    if (!ready_) ADD_FAILURE() << "pulseaudio did not come up:\n" << log();
}

PulseServer::~PulseServer() {
    stop_recording();
    if (server_) {
        server_->signal(SIGCONT);  // a test may have stopped it
        server_->stop(std::chrono::milliseconds(2000));
    }
}

bool PulseServer::start_recording() {
    const auto file = dir_.path() / "monitor.raw";
    record_fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (record_fd_ < 0) return false;
    ChildOptions options;
    options.argv = {"parec",
                    "--server=" + address(),
                    "--device=" + std::string(SINK) + ".monitor",
                    "--raw",
                    "--format=float32le",
                    "--rate=" + std::to_string(rate_),
                    "--channels=" + std::to_string(channels_),
                    "--latency-msec=20"};
    options.stdout_fd = record_fd_;
    recorder_ = std::make_unique<ChildProcess>(options);
    if (!recorder_->started()) return false;
    // The recorder is attached once the server lists its stream.
    const auto outputs = dir_.path() / "source-outputs.txt";
    return eventually(
        [&] {
            if (run_program({"pactl", "--server=" + address(), "list", "short", "source-outputs"},
                            outputs, std::chrono::seconds(5)) != std::optional<int>(0)) {
                return false;
            }
            std::ifstream in(outputs);
            return in.peek() != std::ifstream::traits_type::eof();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
}

void PulseServer::stop_recording() {
    if (recorder_) {
        recorder_->stop(std::chrono::milliseconds(1000));
        recorder_.reset();
    }
    if (record_fd_ >= 0) {
        ::close(record_fd_);
        record_fd_ = -1;
    }
}

std::vector<float> PulseServer::recorded() const {
    const std::string bytes = read_file(dir_.path() / "monitor.raw");
    const std::size_t frame = sizeof(float) * channels_;
    std::vector<float> out((bytes.size() / frame) * channels_);
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace tolvarin::testing
