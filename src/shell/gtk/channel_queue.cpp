#include "shell/gtk/channel_queue.hpp"

#include <cstring>
#include <type_traits>

namespace tolvarin::shell::gtk {
namespace {

constexpr std::size_t kRecordHeader = 9;

std::size_t payload_size(const ChannelMessage& message) {
    return std::visit(
        [](const auto& m) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, JsonText>) {
                return m.text.size();
            } else {
                return m.size();
            }
        },
        message);
}

void put_u32(std::byte* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool ChannelQueue::push(std::uint64_t generation, std::uint32_t channel, ChannelMessage message,
                        bool& notify) {
    std::lock_guard lock(mutex_);
    notify = false;
    if (closed_ || generation != generation_) return false;
    entries_.push_back(Entry{channel, std::move(message)});
    if (!notified_) {
        notified_ = true;
        notify = true;
    }
    return true;
}

ChannelQueue::Batch ChannelQueue::take(std::size_t max_bytes) {
    std::deque<Entry> taken;
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        while (!entries_.empty()) {
            const std::size_t size = kRecordHeader + payload_size(entries_.front().message);
            if (!taken.empty() && total + size > max_bytes) break;
            total += size;
            taken.push_back(std::move(entries_.front()));
            entries_.pop_front();
        }
        batch.more = !entries_.empty();
        if (!batch.more) notified_ = false;
    }
    // Framing happens outside the lock, so producers are not held up by large copies.
    std::size_t total = 1;
    for (const auto& e : taken) total += kRecordHeader + payload_size(e.message);
    batch.bytes.resize(total);
    std::byte* out = batch.bytes.data();
    *out++ = static_cast<std::byte>(batch.more ? 1 : 0);
    for (const auto& e : taken) {
        const std::size_t size = payload_size(e.message);
        put_u32(out, e.channel);
        const bool is_json = std::holds_alternative<JsonText>(e.message);
        out[4] = static_cast<std::byte>(is_json ? 0 : 1);
        put_u32(out + 5, static_cast<std::uint32_t>(size));
        out += kRecordHeader;
        if (size == 0) continue;
        if (is_json) {
            std::memcpy(out, std::get<JsonText>(e.message).text.data(), size);
        } else {
            std::memcpy(out, std::get<std::vector<std::byte>>(e.message).data(), size);
        }
        out += size;
    }
    return batch;
}

namespace {

void call_watches(std::vector<std::weak_ptr<std::function<void()>>> watches) {
    for (const auto& weak : watches) {
        if (auto watch = weak.lock()) (*watch)();
    }
}

}  // namespace

std::uint64_t ChannelQueue::next_generation() {
    std::vector<std::weak_ptr<std::function<void()>>> gone;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        notified_ = false;
        gone.swap(watches_);
        generation = ++generation_;
    }
    call_watches(std::move(gone));
    return generation;
}

std::uint64_t ChannelQueue::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ChannelQueue::close() {
    std::vector<std::weak_ptr<std::function<void()>>> gone;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        entries_.clear();
        gone.swap(watches_);
    }
    call_watches(std::move(gone));
}

void ChannelQueue::watch(std::uint64_t generation, const Channel::PageWatch& watch) {
    if (!watch) return;
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && generation == generation_) {
            // Watches whose owners ended go first, so a long-lived page does not collect them.
            std::erase_if(watches_, [](const auto& w) { return w.expired(); });
            watches_.push_back(watch);
            return;
        }
    }
    (*watch)();
}

}  // namespace tolvarin::shell::gtk
