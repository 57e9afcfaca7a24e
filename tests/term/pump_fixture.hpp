// A pump fed from a scripted stream, sending on a page's channel of the in-process shell.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "scripted_stream.hpp"
#include "support/command_app.hpp"
#include "term/core/output_pump.hpp"
#include "term_fixture.hpp"

namespace tolvarin::term::testing {

// Runs one OutputPump over a scripted stream and collects what it sends to a page's channel. The
// steps given to the constructor feed stream_, reader_ wraps that stream, and run() starts the
// pump on the strand both use. What the page got is read back from app_ by channel id, also while
// the run is still going. Keep the harness alive until the future from run() is ready, since the
// run works on its members.
class PumpHarness {
  public:
    explicit PumpHarness(std::vector<Step> steps)
        : strand_(boost::asio::make_strand(start_runtime())),
          channel_id_(app_.new_channel_id()),
          stream_(strand_, std::move(steps)),
          reader_(stream_) {}

    // Starts the run (at most once).
    std::future<void> run(Throttler throttler, std::optional<Recorder> recorder = std::nullopt,
                          std::string label = "pty `p`",
                          std::chrono::milliseconds flush_interval = kFlushInterval,
                          std::chrono::milliseconds quiet_gap = kQuietGap) {
        // Copies of a Throttler share their count: a test can keep the one it passed in and call
        // ack() or release() on it during the run.
        return start(strand_, OutputPump::run(reader_, app_.channel_for_page(channel_id_),
                                              std::move(label), std::move(throttler),
                                              std::move(recorder), flush_interval, quiet_gap));
    }
    std::future<void> run() { return run(Throttler(kTerminalWindow, "pty `p`")); }

    // The batches the page received, in order.
    [[nodiscard]] std::vector<std::string> batches() const {
        std::vector<std::string> out;
        for (const auto& m : app_.messages(channel_id_)) out.push_back(m.bytes_as_string());
        return out;
    }
    // Joins the batches, for tests where timing decides the cuts but not the bytes.
    [[nodiscard]] std::string received() const {
        std::string all;
        for (const auto& b : batches()) all += b;
        return all;
    }
    [[nodiscard]] std::size_t received_size() const {
        std::size_t n = 0;
        for (const auto& m : app_.messages(channel_id_)) n += m.bytes_as_string().size();
        return n;
    }

    tolvarin::testing::CommandApp& app() { return app_; }
    [[nodiscard]] std::uint32_t channel_id() const { return channel_id_; }
    [[nodiscard]] const ScriptedStream& stream() const { return stream_; }
    // The strand the run and its stream live on.
    [[nodiscard]] boost::asio::strand<boost::asio::io_context::executor_type> strand() const {
        return strand_;
    }

  private:
    // Static because it runs while the members are still being initialised. Each harness calls it,
    // so runtime::start() has to accept repeated calls.
    static boost::asio::io_context& start_runtime() {
        runtime::start();
        return runtime::io();
    }

    // The declaration order matters: channel_id_ is taken from app_, stream_ needs strand_, and
    // reader_ refers to stream_.
    tolvarin::testing::CommandApp app_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::uint32_t channel_id_;
    ScriptedStream stream_;
    StreamReader<ScriptedStream> reader_;
};

}  // namespace tolvarin::term::testing
