// The channel messages that wait for one page. The native side queues them from any thread; the
// page fetches them in batches (see assets/bridge.js for the batch layout), so bulk data reaches
// the page as one binary response instead of through script evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

    // Queues a message for the page loaded as `generation`. False (and nothing queued) when the
    // page has moved on to another generation. Returns through `notify` whether the page must be
    // told to fetch: true only for the first message after a fetch took everything.
    bool push(std::uint64_t generation, std::uint32_t channel, ChannelMessage message,
              bool& notify);

    // Takes messages in order up to about `max_bytes` of records (always at least one message).
    [[nodiscard]] Batch take(std::size_t max_bytes);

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
    struct Entry {
        std::uint32_t channel;
        ChannelMessage message;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t generation_ = 1;
    bool closed_ = false;
    // True from the first message queued until a fetch empties the queue.
    bool notified_ = false;
    // The watches of the current page (older pages have none left).
    std::vector<std::weak_ptr<std::function<void()>>> watches_;
};

}  // namespace tolvarin::shell::gtk
