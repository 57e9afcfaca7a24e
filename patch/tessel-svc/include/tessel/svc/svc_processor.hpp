// The interface of a static virtual channel processor and the message it sends.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/error.hpp"

namespace tessel::svc {

// An 8-byte channel name, NUL-padded ("cliprdr", "rdpdr", "rdpsnd", "drdynvc").
class ChannelName {
  public:
    static constexpr std::size_t SIZE = 8;
    // At most 7 characters, so that a NUL always ends the name; longer names are cut.
    constexpr explicit ChannelName(std::string_view name) noexcept {
        for (std::size_t i = 0; i < name.size() && i < SIZE - 1; ++i) bytes_[i] = name[i];
    }
    [[nodiscard]] constexpr const std::array<char, SIZE>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string_view as_str() const noexcept {
        std::size_t n = 0;
        while (n < SIZE && bytes_[n] != '\0') ++n;
        return {bytes_.data(), n};
    }
    constexpr bool operator==(const ChannelName&) const = default;

  private:
    std::array<char, SIZE> bytes_{};
};

// When the channel's data may be compressed (the channel option bits the client advertises).
enum class CompressionCondition : std::uint8_t {
    Never = 0,
    WhenRdpDataIsCompressed = 1,
    Always = 2,
};

// One outgoing message: an owned encodable PDU and the channel flags its chunks carry (0 for
// none; CHANNEL_FLAG_SHOW_PROTOCOL for the clipboard).
class SvcMessage {
  public:
    // The PDU is moved (or copied) once, into the message's box.
    template <class T>
        requires core::Encode<std::remove_cvref_t<T>> &&
                     (!std::same_as<std::remove_cvref_t<T>, core::EncodeBox>)
    explicit SvcMessage(T&& pdu, std::uint32_t flags = 0)
        : pdu_(std::forward<T>(pdu)), flags_(flags) {}
    explicit SvcMessage(core::EncodeBox pdu, std::uint32_t flags = 0)
        : pdu_(std::move(pdu)), flags_(flags) {}

    [[nodiscard]] const core::EncodeBox& pdu() const noexcept { return pdu_; }
    [[nodiscard]] std::uint32_t flags() const noexcept { return flags_; }
    SvcMessage&& with_flags(std::uint32_t flags) && {
        flags_ |= flags;
        return std::move(*this);
    }

  private:
    core::EncodeBox pdu_;
    std::uint32_t flags_;
};

using SvcMessages = std::vector<SvcMessage>;

// Largest reassembled message a channel accepts unless its processor says otherwise. No
// static channel the client runs needs more in one message: the clipboard and device
// redirection cut bulk data into requests the client sizes itself.
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 8 * 1024 * 1024;

// A static channel processor. The session owns it, calls it one message at a time on its own
// task, sends what it returns in order, and drops it with the channel set.
class SvcProcessor {
  public:
    SvcProcessor() = default;
    SvcProcessor(const SvcProcessor&) = delete;
    SvcProcessor& operator=(const SvcProcessor&) = delete;
    virtual ~SvcProcessor() = default;

    [[nodiscard]] virtual ChannelName channel_name() const = 0;
    // Called once when the channel has been joined; the messages to send first.
    [[nodiscard]] virtual std::expected<SvcMessages, core::PduError> start() {
        return SvcMessages{};
    }
    // One complete, reassembled message received on the channel.
    [[nodiscard]] virtual std::expected<SvcMessages, core::PduError> process(
        core::Bytes payload) = 0;
    [[nodiscard]] virtual CompressionCondition compression_condition() const {
        return CompressionCondition::Never;
    }
    // The cap of reassembly for this channel: a message announced as longer is refused.
    [[nodiscard]] virtual std::size_t max_message_size() const { return DEFAULT_MAX_MESSAGE_SIZE; }
    // Printed form for logs.
    [[nodiscard]] virtual std::string debug_string() const {
        return "SvcProcessor(" + std::string(channel_name().as_str()) + ")";
    }
};

}  // namespace tessel::svc
