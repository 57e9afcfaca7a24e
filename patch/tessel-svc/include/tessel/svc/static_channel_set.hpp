// The session's static channel processors: at most one of each kind, kept in the order they
// were added (the order of the channel definitions sent to the server), each found by its
// type and, once joined, by the channel ID the server assigned.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <typeindex>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/svc/chunking.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::svc {

class StaticChannelSet {
  public:
    struct Channel {
        std::type_index type;
        std::unique_ptr<SvcProcessor> processor;
        std::optional<std::uint16_t> channel_id;  // set once the server assigned one
        SvcReassembler reassembler;
    };

    StaticChannelSet() = default;
    StaticChannelSet(StaticChannelSet&&) noexcept = default;
    StaticChannelSet& operator=(StaticChannelSet&&) noexcept = default;

    // Adds a processor; one of the same type already present is replaced (in its place).
    template <class T>
    void insert(std::unique_ptr<T> processor) {
        insert_erased(std::type_index(typeid(T)), std::move(processor));
    }

    // The processor registered as T, as T, or null.
    template <class T>
    [[nodiscard]] T* get() noexcept {
        Channel* c = find(std::type_index(typeid(T)));
        return c ? static_cast<T*>(c->processor.get()) : nullptr;
    }
    template <class T>
    [[nodiscard]] std::optional<std::uint16_t> channel_id_of() const noexcept {
        const Channel* c = find(std::type_index(typeid(T)));
        return c ? c->channel_id : std::nullopt;
    }
    // Records the channel ID of the processor registered as `type`; false when none is.
    bool attach_channel_id(std::type_index type, std::uint16_t channel_id) noexcept;
    // Records channel IDs in registration order (the order of the server's channel ID list);
    // extra IDs are ignored.
    void attach_channel_ids(std::span<const std::uint16_t> ids) noexcept;
    [[nodiscard]] SvcProcessor* by_channel_id(std::uint16_t channel_id) noexcept;

    // Feeds one received chunk for `channel_id` to that channel's reassembler and, when a
    // message is complete, to its processor; returns the messages it answers with. Errors:
    // no processor joined under that ID (PduError other "unknown static channel"), a chunk
    // that does not reassemble (decode kind with the reassembly error as source), or the
    // processor's own error.
    [[nodiscard]] std::expected<SvcMessages, core::PduError> process_chunk(std::uint16_t channel_id,
                                                                           core::Bytes chunk);

    // Frames messages for the channel of the processor registered as T (see chunk_and_encode),
    // from the user channel. Fails with an invalid field "channel_id" when that channel has
    // not been joined or the user channel ID is not known yet.
    template <class T>
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, core::EncodeError> encode_for(
        SvcMessages messages, std::size_t chunk_size = CHANNEL_CHUNK_LENGTH) const {
        return encode_erased(std::type_index(typeid(T)), std::move(messages), chunk_size);
    }

    [[nodiscard]] const std::vector<Channel>& channels() const noexcept { return channels_; }
    [[nodiscard]] std::vector<Channel>& channels() noexcept { return channels_; }
    [[nodiscard]] bool empty() const noexcept { return channels_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return channels_.size(); }

    [[nodiscard]] std::optional<std::uint16_t> user_channel_id() const noexcept {
        return user_channel_id_;
    }
    void set_user_channel_id(std::uint16_t id) noexcept { user_channel_id_ = id; }

  private:
    void insert_erased(std::type_index type, std::unique_ptr<SvcProcessor> processor);
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, core::EncodeError> encode_erased(
        std::type_index type, SvcMessages messages, std::size_t chunk_size) const;
    [[nodiscard]] Channel* find(std::type_index type) noexcept;
    [[nodiscard]] const Channel* find(std::type_index type) const noexcept;

    std::vector<Channel> channels_;
    std::optional<std::uint16_t> user_channel_id_;
};

}  // namespace tessel::svc
