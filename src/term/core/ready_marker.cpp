#include "term/core/ready_marker.hpp"

#include <span>

#include <fmt/format.h>

namespace tolvarin::term {

std::uint64_t fnv1a64(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string ready_marker(std::string_view key) {
    return fmt::format("\x1b]1337;TolvReady={:016x}\x07", fnv1a64(key));
}

std::expected<void, command::CommandError> send_ready_marker(const shell::Channel& channel,
                                                             std::string_view key) {
    const std::string marker = ready_marker(key);
    if (!channel.send_bytes(std::as_bytes(std::span(marker.data(), marker.size())))) {
        return std::unexpected(command::CommandError::internal_error(
            fmt::format("send ready marker: {}", kChannelGone)));
    }
    return {};
}

}  // namespace tolvarin::term
