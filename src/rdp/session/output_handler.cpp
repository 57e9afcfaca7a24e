#include "rdp/session/output_handler.hpp"

namespace tolvarin::rdp::session {

FrameCounters make_frame_counters() {
    return {std::make_shared<std::atomic<std::uint64_t>>(0),
            std::make_shared<std::atomic<std::uint64_t>>(1),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

void atomic_max(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    while (current < value &&
           !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
    }
}

std::uint64_t batches_in_flight(const FrameCounters& counters) noexcept {
    const std::uint64_t sent = counters.sent_seq->load(std::memory_order_acquire);
    const std::uint64_t acked = counters.acked_seq->load(std::memory_order_acquire);
    return sent > acked ? sent - acked : 0;
}

void DirtyRects::add(const InclusiveRectangle& rect) {
    if (rects.size() < DIRTY_RECTS_MAX) {
        rects.push_back(rect);
    } else {
        InclusiveRectangle all = rect;
        for (const auto& r : rects) all = tessel::session::union_of(all, r);
        rects.clear();
        rects.push_back(all);
    }
    dirty = true;
}

std::expected<void, command::CommandError> write_frame(const WriteQueueSender& writes,
                                                       std::vector<std::uint8_t> frame) {
    if (!writes.push(std::move(frame)))
        return std::unexpected(command::CommandError::internal_error("writer task closed"));
    return {};
}

std::expected<OutputVerdict, command::CommandError> output_handler(SessionView&,
                                                                   std::vector<StageOutput>) {
    return std::unexpected(command::CommandError::internal_error("output handler: not built yet"));
}

namespace pointer_message {
std::vector<std::uint8_t> default_pointer() {
    return {0x0A, 0x00};
}
std::vector<std::uint8_t> hidden() {
    return {0x12, 0x00};
}
std::vector<std::uint8_t> position(std::uint16_t, std::uint16_t) {
    return {};
}
std::vector<std::uint8_t> bitmap(const tessel::session::DecodedPointer&) {
    return {};
}
}  // namespace pointer_message

std::vector<Tile> extract_tiles(std::span<const InclusiveRectangle>,
                                const tessel::session::DecodedImage&) {
    return {};
}

bool is_send_data_request_on(std::span<const std::uint8_t> frame, std::uint16_t channel) noexcept {
    return frame.size() >= 12 && frame[0] == 3 && frame[5] == 0xF0 && frame[7] == 0x64 &&
           ((std::uint16_t{frame[10]} << 8) | frame[11]) == channel;
}

}  // namespace tolvarin::rdp::session
