// Shared pieces of the terminal output tests: running a coroutine on the runtime and waiting
// for it with a limit, and reading the process log that the tests point at a temporary folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "term/core/recorder.hpp"

namespace tolvarin::term::testing {

using tolvarin::testing::read_file;

// A fresh log in a temporary folder for one test.
class LogCapture {
  public:
    LogCapture() { ok_ = log::install_for_testing(dir_.path()); }
    [[nodiscard]] bool ok() const { return ok_; }
    // Everything logged so far.
    [[nodiscard]] std::string text() const {
        (void)log::flush(std::chrono::milliseconds(2000));
        return read_file(dir_.path() / "tolvarin.log");
    }
    [[nodiscard]] std::size_t count(std::string_view needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

    // Lines of records at `level` ("WARN", "ERROR", "INFO") with the target
    // tolvarin_desktop_lib::term whose message contains `fragment`.
    [[nodiscard]] std::size_t records(std::string_view level, std::string_view fragment) const {
        std::istringstream in(text());
        const std::string head = std::string(level) + " tolvarin_desktop_lib::term: ";
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find(head) != std::string::npos && line.find(fragment) != std::string::npos)
                ++n;
        }
        return n;
    }

  private:
    tolvarin::testing::TempDir dir_;
    bool ok_ = false;
};

// Starts `op` on `executor`; the future is ready when it has finished.
template <class Executor>
std::future<void> start(Executor executor, boost::asio::awaitable<void> op) {
    return boost::asio::co_spawn(std::move(executor), std::move(op), boost::asio::use_future);
}
// The same on the runtime's workers, on a strand as the application runs its tasks.
inline std::future<void> start(boost::asio::awaitable<void> op) {
    runtime::start();
    return start(boost::asio::make_strand(runtime::io()), std::move(op));
}

// A future needs a result that can be made empty.
inline boost::asio::awaitable<std::optional<std::expected<Recorder, RecordError>>> open_optional(
    std::filesystem::path path, std::uint64_t width, std::uint64_t height) {
    co_return co_await Recorder::open(std::move(path), width, height);
}

// Opens a recording from a plain thread.
inline std::expected<Recorder, RecordError> open_recorder(const std::filesystem::path& path,
                                                          std::uint64_t width,
                                                          std::uint64_t height) {
    runtime::start();
    return std::move(*boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                            open_optional(path, width, height),
                                            boost::asio::use_future)
                          .get());
}

inline bool finished_within(std::future<void>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace tolvarin::term::testing
