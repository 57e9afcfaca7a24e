#include "shell/gtk/channel_queue.hpp"

#include <cstring>
#include <type_traits>

namespace tolvarin::shell::gtk {
namespace {

constexpr std::size_t kRecordHeader = 9;
// The first room of a new batch; it grows by doubling up to kBatchBytes.
constexpr std::size_t kFirstRoom = 4096;

std::span<const std::byte> payload_of(const ChannelMessage& message) {
    return std::visit(
        [](const auto& m) -> std::span<const std::byte> {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, JsonText>) {
                return std::as_bytes(std::span(m.text.data(), m.text.size()));
            } else {
                return std::span(m);
            }
        },
        message);
}

void put_u32(std::byte* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

std::size_t get_u32(const std::byte* in) {
    std::size_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
    return v;
}

}  // namespace

bool ChannelQueue::push(std::uint64_t generation, std::uint32_t channel,
                        const ChannelMessage& message, bool& notify) {
    const auto payload = payload_of(message);
    const std::size_t size = kRecordHeader + payload.size();
    const bool is_json = std::holds_alternative<JsonText>(message);
    std::lock_guard lock(mutex_);
    notify = false;
    if (closed_ || generation != generation_) return false;
    if (batches_.empty() ||
        (batches_.back().size() > 1 && batches_.back().size() + size > kBatchBytes + 1)) {
        auto& batch = batches_.emplace_back();
        batch.reserve(std::max(kFirstRoom, 1 + size));
        batch.push_back(std::byte{0});
    }
    auto& batch = batches_.back();
    const std::size_t at = batch.size();
    batch.resize(at + size);
    std::byte* out = batch.data() + at;
    put_u32(out, channel);
    out[4] = static_cast<std::byte>(is_json ? 0 : 1);
    put_u32(out + 5, static_cast<std::uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out + kRecordHeader, payload.data(), payload.size());
    ++queued_;
    if (!notified_) {
        notified_ = true;
        notify = true;
    }
    return true;
}

ChannelQueue::Batch ChannelQueue::take(std::size_t max_bytes) {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        if (batches_.empty()) {
            notified_ = false;
            batch.bytes.push_back(std::byte{0});
            return batch;
        }
        batch.bytes = std::move(batches_.front());
        batches_.pop_front();
        // A smaller fetch than the batches are cut for: the records past the limit wait.
        auto& b = batch.bytes;
        if (b.size() - 1 > max_bytes) {
            std::size_t at = 1;
            while (at + kRecordHeader <= b.size()) {
                const std::size_t record = kRecordHeader + get_u32(&b[at + 5]);
                if (at > 1 && at - 1 + record > max_bytes) break;
                at += record;
            }
            if (at < b.size()) {
                std::vector<std::byte> rest;
                rest.reserve(1 + b.size() - at);
                rest.push_back(std::byte{0});
                rest.insert(rest.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
                b.resize(at);
                batches_.push_front(std::move(rest));
            }
        }
        batch.more = !batches_.empty();
        if (!batch.more) notified_ = false;
    }
    batch.bytes[0] = static_cast<std::byte>(batch.more ? 1 : 0);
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
        batches_.clear();
        notified_ = false;
        queued_ = 0;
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

std::uint64_t ChannelQueue::queued_count() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void ChannelQueue::close() {
    std::vector<std::weak_ptr<std::function<void()>>> gone;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        batches_.clear();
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
