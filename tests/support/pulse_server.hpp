// A private PulseAudio server for sound tests: started with no default script, never exiting
// when idle, on its own socket in a temporary folder, with one null sink in the sample format,
// rate and channel count the test names (so it is the default output device), and ended by its
// pid. A recorder of the sink's monitor captures what was played as float samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::testing {

class PulseServer {
  public:
    // `format` is PulseAudio's name ("float32le", "s16le", "u8"). Fails the calling test when
    // the program is missing (naming its package) or the server does not come up.
    PulseServer(const std::string& format, std::uint32_t rate, std::uint16_t channels);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    [[nodiscard]] bool running() const { return ready_; }
    // The value for PULSE_SERVER.
    [[nodiscard]] std::string address() const { return "unix:" + socket_.string(); }
    [[nodiscard]] pid_t pid() const { return server_ ? server_->pid() : -1; }
    [[nodiscard]] std::string log() const { return server_ ? server_->output() : std::string{}; }
    void signal(int sig) const {
        if (server_) server_->signal(sig);
    }

    // Records the sink's monitor as interleaved float32le at the sink's rate and channel count
    // until `stop_recording`.
    [[nodiscard]] bool start_recording();
    void stop_recording();
    // What was recorded so far (whole frames).
    [[nodiscard]] std::vector<float> recorded() const;

  private:
    TempDir dir_;
    std::filesystem::path socket_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> recorder_;
    int record_fd_ = -1;
    bool ready_ = false;
};

}  // namespace tolvarin::testing
