// The output pump: reads one output stream (an SSH terminal, a local terminal, a local
// command), gathers what it reads into batches cut at UTF-8 character boundaries, records each
// batch when the session is recorded, and sends each batch as one raw-bytes message on the
// session's channel, holding back while the throttler's window is full.
//
// Batching: a batch leaves once 65,536 bytes or more are pending, or once more than 5 ms passed
// since the previous flush, so output that keeps coming leaves every 5 ms or 65,536 bytes. Output
// that does not keep coming is not held for the 5 ms: the first output of a run, and the first
// after more than 5 ms without a flush, leaves at once; after keys were typed
// (Throttler::note_input) the source's answer leaves as soon as the source has nothing more,
// up to kAnswerBursts early bursts per input, so echoes of keys closer than 5 ms are not held
// either; and bytes pending leave once the source has been quiet for kQuietGap (the end of a flood,
// the prompt after Ctrl-C). A batch holds 1 to 69,631 bytes (a pending buffer just under the limit
// plus one full read). An incomplete UTF-8 sequence at the end of a batch (utf8_cut_length) is held
// back and sent in front of the next batch; at the end of the input it is dropped.
//
// Reads land straight in the pending buffer, behind what is pending, and may fill all of its free
// room (at least kReadAreaSize, at most the whole buffer less one byte): a pipe or socket that
// holds a lot is emptied in a few reads instead of one read per 4 KiB, and no byte is copied
// inside the pump. A pseudo terminal gives at most its own line buffer (4 KiB) per read anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "term/core/byte_reader.hpp"
#include "term/core/recorder.hpp"
#include "term/core/throttler.hpp"

namespace tolvarin::term {

// The least room a read gets: the pending buffer always has this much free when it reads.
inline constexpr std::size_t kReadAreaSize = 4'096;
// A flush is due once this much is pending.
inline constexpr std::size_t kBatchLimit = 65'536;
// The pending buffer holds the limit plus one read.
inline constexpr std::size_t kPendingCapacity = kBatchLimit + kReadAreaSize;
// The largest batch: just under the limit pending, then a full read.
inline constexpr std::size_t kMaxBatch = kPendingCapacity - 1;
// A batch longer than this is handed over with its buffer (the pump takes a fresh one); a
// shorter one is copied into an exact-size buffer, so that a small message does not tie up the
// large buffer.
inline constexpr std::size_t kHandOverAbove = (kPendingCapacity - kReadAreaSize) / 2;
// A flush is due once this long passed since the previous one.
inline constexpr std::chrono::milliseconds kFlushInterval{5};
// The bursts that each input lets leave early: an answer to a key often comes in a few writes
// (the ^C, a line feed and the prompt after Ctrl-C, behind what a flood had in flight).
inline constexpr std::size_t kAnswerBursts = 8;
// Pending output whose source has been quiet this long is the end of a burst: it leaves without
// waiting out the flush interval. Floods keep a source busy far more often than this.
inline constexpr std::chrono::milliseconds kQuietGap{1};
// The size the event-line buffer starts with when recording.
inline constexpr std::size_t kEventLineCapacity = 131'072;

class OutputPump {
  public:
    // Runs until the input ends or a read fails, and returns nothing: the outcome shows only in
    // the log (target tolvarin_desktop_lib::term, each line starting with `label`):
    //   warn  "<label> read error: <error>"            a read failed
    //   error "<label> send error: <error>"            the page is gone: the batch is dropped,
    //                                                  the in-flight count is not raised, the run
    //                                                  goes on
    //   warn  "<label> record file write error: <error>, recording stopped"
    //                                                  the run goes on unrecorded; the batch is
    //                                                  still sent
    //   warn  "<label> record file flush error: <error>"
    // The end of the input and a read failure end the same way: what was read is sent (and
    // recorded), the recording is flushed, and the run returns. After each sent batch, the last
    // one too, the pump waits in Throttler::wait until the window has room again; after the
    // last it reads once more and ends when that read also finds the end. EIO counts as the end
    // (a pseudo terminal whose program exited).
    //
    // The caller sends the ready marker and opens the recorder before, and removes the session
    // from its registry after. `reader` must outlive the run. The run is the only reader of the
    // source and the only sender of output on `channel`. It runs on the awaiting coroutine's
    // executor; acknowledgements, stops and the note of typed keys reach it only through
    // `throttler`. Between batches it lets other work on its executor run, so a flood does not
    // hold that executor. `flush_interval` and `quiet_gap` are kFlushInterval and kQuietGap but
    // in tests that must not depend on how fast the machine is.
    [[nodiscard]] static boost::asio::awaitable<void> run(
        ByteReader& reader, shell::Channel channel, std::string label, Throttler throttler,
        std::optional<Recorder> recorder, std::chrono::milliseconds flush_interval = kFlushInterval,
        std::chrono::milliseconds quiet_gap = kQuietGap);
};

}  // namespace tolvarin::term
