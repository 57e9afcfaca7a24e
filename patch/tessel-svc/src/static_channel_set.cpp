#include "tessel/svc/static_channel_set.hpp"

namespace tessel::svc {

namespace {
constexpr std::string_view PROCESS_CTX = "tessel_svc::StaticChannelSet::process_chunk";
constexpr std::string_view ENCODE_CTX = "tessel_svc::StaticChannelSet::encode_for";
}  // namespace

void StaticChannelSet::insert_erased(std::type_index type,
                                     std::unique_ptr<SvcProcessor> processor) {
    const std::size_t cap = processor->max_message_size();
    if (Channel* c = find(type)) {
        c->processor = std::move(processor);
        c->channel_id.reset();
        c->reassembler = SvcReassembler{cap};
        return;
    }
    channels_.push_back(Channel{type, std::move(processor), std::nullopt, SvcReassembler{cap}});
}

StaticChannelSet::Channel* StaticChannelSet::find(std::type_index type) noexcept {
    for (auto& c : channels_) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

const StaticChannelSet::Channel* StaticChannelSet::find(std::type_index type) const noexcept {
    for (const auto& c : channels_) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

bool StaticChannelSet::attach_channel_id(std::type_index type, std::uint16_t channel_id) noexcept {
    Channel* c = find(type);
    if (c == nullptr) return false;
    c->channel_id = channel_id;
    return true;
}

void StaticChannelSet::attach_channel_ids(std::span<const std::uint16_t> ids) noexcept {
    for (std::size_t i = 0; i < ids.size() && i < channels_.size(); ++i)
        channels_[i].channel_id = ids[i];
}

std::expected<std::vector<std::uint8_t>, core::EncodeError> StaticChannelSet::encode_erased(
    std::type_index type, SvcMessages messages, std::size_t chunk_size) const {
    const Channel* c = find(type);
    if (c == nullptr || !c->channel_id || !user_channel_id_) {
        return std::unexpected(
            core::EncodeError::invalid_field(ENCODE_CTX, "channel_id", "channel not joined"));
    }
    return chunk_and_encode(std::move(messages), *c->channel_id, *user_channel_id_, chunk_size);
}

SvcProcessor* StaticChannelSet::by_channel_id(std::uint16_t channel_id) noexcept {
    for (auto& c : channels_) {
        if (c.channel_id == channel_id) return c.processor.get();
    }
    return nullptr;
}

std::expected<SvcMessages, core::PduError> StaticChannelSet::process_chunk(std::uint16_t channel_id,
                                                                           core::Bytes chunk) {
    Channel* channel = nullptr;
    for (auto& c : channels_) {
        if (c.channel_id == channel_id) channel = &c;
    }
    if (channel == nullptr)
        return std::unexpected(core::PduError::other(PROCESS_CTX, "unknown static channel"));
    auto message = channel->reassembler.feed(chunk);
    if (!message)
        return std::unexpected(core::PduError::decode(PROCESS_CTX, std::move(message).error()));
    if (!*message) return SvcMessages{};
    return channel->processor->process(**message);
}

}  // namespace tessel::svc
