// The transfer engine: copies one whole file between two targets (either side) in chunks of
// 128 KiB that concurrent chunk tasks copy independently, into a temporary file beside the
// target that replaces the target in one step once every chunk is confirmed. Progress goes to
// the command's channel as TransferEvent messages at most once a second; a stop signal ends
// the copy at any time before it has completed.
//
// Thread safety: a TransferState belongs to one transfer; the engine and its chunk tasks share
// it through the atomic counter and the chunk set's own lock. Chunk tasks and the progress
// task run on the runtime's workers, each on a strand of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "file/core/file_error.hpp"
#include "file/core/target.hpp"
#include "shell/shell.hpp"

namespace tolvarin::file {

// Bytes per chunk, and the size of each chunk's buffer.
inline constexpr std::uint64_t kTransferChunkSize = 131'072;
// Chunk tasks that may run at once per transfer. Each chunk costs two round trips down (OPEN,
// READ) and three up (OPEN, WRITE statuses, CLOSE), so in-flight bytes per round trip are
// what bounds a transfer on a slow link: 64 × 128 KiB keeps 8 MiB going, 4 MiB per round trip
// down and 2.7 MiB up, against OpenSSH's sftp with 64 × 32 KiB requests (2 MiB) in flight.
// An upload is then held by the server's 2 MiB channel window, as OpenSSH's put is.
inline constexpr std::size_t kTransferChunkTasks = 64;
inline constexpr int kTransferAttempts = 3;

class ChunkSet;       // the running chunk tasks of one transfer (transfer.cpp)
struct ProgressTask;  // the progress task's strand and cancellation (transfer.cpp)

// The per-transfer record: created by the command before the engine runs, released after it.
// Releasing it cancels every chunk task still running and waits for none of them.
class TransferState {
  public:
    TransferState();
    ~TransferState();
    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;

    // Cancels the progress task, when one runs (safe to call twice).
    void cancel_progress();

    // For the engine.
    std::shared_ptr<std::atomic<std::uint64_t>> copied =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ChunkSet> chunks;
    std::shared_ptr<ProgressTask> progress;
};

using StopReceiver = core::OneShot<bool>::Receiver;

// Copies `source` to `target`. Sends Started{total}, Progress{current} (from the progress
// task), then Finished or Stopped on `ch`; answers success when the copy finished or was
// stopped, else the error (the temporary file is then removed, except after a failed rename).
// A stop (a value, or the sender going away) counts from the moment the copy begins until it
// has completed.
boost::asio::awaitable<std::expected<void, CommandError>> transfer(Target source, Target target,
                                                                   shell::Channel ch,
                                                                   std::string transfer_id,
                                                                   TransferState& state,
                                                                   StopReceiver stop);

// For the application's exit, which ends the process without unwinding its tasks: stops every
// running transfer as its stop signal would (chunks ended, temporary file removed, Stopped
// sent) and waits at most `limit` for all of them to get through that, stopping also those
// that start meanwhile. A transfer whose copy has completed finishes instead. Answers whether
// none was left running. Blocks the calling thread; the transfers run on the runtime.
bool stop_all_transfers(std::chrono::milliseconds limit);

// "{path}.download.{n}": the temporary name of a transfer to `target`; nothing when the path
// has no final name component (a root, or a path ending in ".." or ".").
[[nodiscard]] std::optional<std::filesystem::path> temporary_name(
    const std::filesystem::path& target, int n);

}  // namespace tolvarin::file
