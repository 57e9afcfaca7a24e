// The channel messages that wait for one page. The native side queues them from any thread; the
// page fetches them in batches (see assets/bridge.js for the batch layout), so bulk data reaches
// the page as one binary response instead of through script evaluation.
//
// Messages are framed into their batch as they are queued: a fetch hands out a batch that is
// ready, and no message costs an allocation of its own or a free on the main thread (100-byte
// messages spent more time in those than in the page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace tolvarin::shell::gtk {

class ChannelQueue {
  public:
    // A batch: the flag byte (1 when messages are still waiting after it) and the records.
    struct Batch {
        std::vector<std::byte> bytes;
        bool more = false;
    };

    // A batch holds records of about this many bytes at most; a larger message goes alone.
    static constexpr std::size_t kBatchBytes = 8u << 20;

    // Queues a message for the page loaded as `generation`. False (and nothing queued) when the
    // page has moved on to another generation. Returns through `notify` whether the page must be
    // told to fetch: true only for the first message after a fetch took everything.
    bool push(std::uint64_t generation, std::uint32_t channel, const ChannelMessage& message,
              bool& notify);

    // Takes messages in order up to about `max_bytes` of records (always at least one message;
    // nothing waiting: a lone flag byte). Batches are cut at kBatchBytes as they fill, so a
    // fetch of that size hands one out as it is.
    [[nodiscard]] Batch take(std::size_t max_bytes = kBatchBytes);

    // Messages queued for the page now shown since it loaded (delivered or not): the page has
    // them all once it has been handed that many.
    [[nodiscard]] std::uint64_t queued_count() const;

    // A new page: drops what waited for the old one and calls the old pages' watches (on this
    // thread, after the lock). Returns the new generation.
    std::uint64_t next_generation();
    [[nodiscard]] std::uint64_t generation() const;
    // The page is gone for good: every later push fails, and every watch is called.
    void close();
    // Calls `*watch` once when the page loaded as `generation` is gone: at once when it is
    // already, else at the next generation or the close. Held weakly.
    void watch(std::uint64_t generation, const Channel::PageWatch& watch);

  private:
    mutable std::mutex mutex_;
    // Framed batches in order, each beginning with its flag byte.
    std::deque<std::vector<std::byte>> batches_;
    std::uint64_t generation_ = 1;
    std::uint64_t queued_ = 0;
    bool closed_ = false;
    // True from the first message queued until a fetch empties the queue.
    bool notified_ = false;
    // The watches of the current page (older pages have none left).
    std::vector<std::weak_ptr<std::function<void()>>> watches_;
};

}  // namespace tolvarin::shell::gtk
