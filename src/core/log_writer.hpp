// The asynchronous log writer: an unbounded queue drained by one named thread ("log-writer")
// that lays records out and appends them to the current log file, rotating the files at the
// size limit. Logging threads only queue; they never wait for the disk.
//
// Rotation, checked before each record is written, when the current file holds `size_limit`
// bytes or more:
//   1. note archives 1, 2, 3, 4 in turn, stopping at the first missing one;
//   2. rename the noted archives n -> n + 1, the highest first;
//   3. rename the current file to archive 1;
//   4. list the archives again and delete the highest numbers until four remain;
//   5. create a new, empty current file.
// A failed step is reported and writing goes on with whatever current file is open.
//
// Thread-safety: push, flush and the signal-safe members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log_format.hpp"

namespace tolvarin::log {

class LogWriter {
  public:
    // Receives the writer's own failure reports ("failed to append record: ...").
    using Reporter = std::function<void(std::string_view)>;

    struct Options {
        std::filesystem::path directory;
        std::uint64_t size_limit = kFileSizeLimit;
        // Null: the report goes to standard error.
        Reporter report;
    };

    // Creates the directory and its parents, opens (or creates) the current file for
    // appending, counting its present size, and starts the writer thread. Errors: "failed to
    // create log directory: ...", "failed to open current log: ...", "failed to spawn async
    // appender thread: ...".
    [[nodiscard]] static std::expected<std::unique_ptr<LogWriter>, std::string> start(
        Options options);

    // Writes everything queued so far, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues one record; never blocks on the disk and never drops for lack of room.
    void push(Record record);

    // Waits at most `limit` until every record queued before the call is written. True when
    // that happened. Returns false at once on the writer thread itself.
    bool flush(std::chrono::milliseconds limit);

    // Async-signal-safe: waits (polling) at most `limit` until the queue is written.
    bool wait_written_signal_safe(std::chrono::milliseconds limit) const noexcept;
    // Async-signal-safe: the descriptor of the current file, for a last record written
    // directly when the queue can no longer be used.
    [[nodiscard]] int current_fd() const noexcept { return fd_.load(); }
    // Async-signal-safe: the zone offset used for the last record written.
    [[nodiscard]] std::int32_t last_utc_offset() const noexcept { return offset_.load(); }
    // Async-signal-safe.
    [[nodiscard]] bool on_writer_thread() const noexcept;

    [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }

  private:
    LogWriter(Options options, int fd, std::uint64_t size);
    void run();
    void write_batch(std::deque<Record>& batch);
    void append(const std::string& bytes);
    void rotate();
    void report(std::string_view text) const;

    std::filesystem::path dir_;
    std::uint64_t limit_;
    Reporter report_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_cv_;
    std::deque<Record> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> written_{0};

    // Owned by the writer thread except for the atomic reads of the signal path.
    std::atomic<int> fd_;
    std::uint64_t size_;
    std::atomic<std::int32_t> offset_{0};
    std::atomic<pid_t> writer_tid_{0};
    std::thread thread_;
};

}  // namespace tolvarin::log
