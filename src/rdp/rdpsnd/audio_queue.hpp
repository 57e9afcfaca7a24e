// The audio channel of one stream: an unbounded first-in first-out queue of byte blocks from
// the handler (the session's task) to the converter thread. Sending never waits. The queue is
// closed from either end: the sender's close lets the receiver drain and end; once the
// receiver is gone, sends are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvarin::rdp::rdpsnd {

class AudioQueue {
  public:
    using Block = std::vector<std::uint8_t>;

    // False (and the block dropped) when the receiver is gone.
    bool send(Block block) {
        {
            std::lock_guard lock(mu_);
            if (receiver_closed_ || sender_closed_) return false;
            blocks_.push_back(std::move(block));
        }
        cv_.notify_one();
        return true;
    }
    void close_sender() {
        {
            std::lock_guard lock(mu_);
            sender_closed_ = true;
        }
        cv_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mu_);
        receiver_closed_ = true;
        blocks_.clear();
    }
    // The next block; nothing once the sender closed and every block was taken.
    [[nodiscard]] std::optional<Block> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !blocks_.empty() || sender_closed_; });
        if (blocks_.empty()) return std::nullopt;
        Block b = std::move(blocks_.front());
        blocks_.pop_front();
        return b;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> blocks_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace tolvarin::rdp::rdpsnd
