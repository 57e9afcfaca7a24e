// The drdynvc static channel on the client side: answers the capability request, opens the
// dynamic channels the server creates for registered processors (and refuses the others),
// reassembles DataFirst/Data sequences into whole messages for them, and closes channels.
//
// Use: register the processors, then add the client to the StaticChannelSet:
//   auto client = std::make_unique<DrdynvcClient>();
//   client->attach(std::make_unique<GraphicsClient>(...));
//   channels.insert(std::move(client));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "tessel/dvc/dvc_processor.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/svc/svc_processor.hpp"

namespace tessel::dvc {

// Highest protocol version this client speaks: version 3 adds compressed data, which it
// does not implement, so it answers at most 2.
inline constexpr std::uint16_t MAX_SUPPORTED_VERSION = 2;
// Largest reassembled dynamic channel message accepted (graphics messages of a large
// desktop stay well below this).
inline constexpr std::size_t DEFAULT_MAX_DVC_MESSAGE_SIZE = 64 * 1024 * 1024;

class DrdynvcClient final : public svc::SvcProcessor {
  public:
    explicit DrdynvcClient(std::size_t max_message_size = DEFAULT_MAX_DVC_MESSAGE_SIZE)
        : max_message_size_(max_message_size) {}

    // Registers a processor under its type, in registration order; one of the same type
    // already present is replaced.
    template <class T>
    void attach(std::unique_ptr<T> processor) {
        attach_erased(std::type_index(typeid(T)), std::move(processor));
    }

    // The processor registered as T, or null.
    template <class T>
    [[nodiscard]] T* get() noexcept {
        Entry* e = find(std::type_index(typeid(T)));
        return e ? static_cast<T*>(e->processor.get()) : nullptr;
    }
    // The channel ID the server assigned to T's channel; empty until it created it (and after
    // it closed it).
    template <class T>
    [[nodiscard]] std::optional<std::uint32_t> channel_id_of() const noexcept {
        const Entry* e = find(std::type_index(typeid(T)));
        return e ? e->channel_id : std::nullopt;
    }
    [[nodiscard]] bool is_open(std::uint32_t channel_id) const noexcept;
    [[nodiscard]] DvcProcessor* processor_by_channel_id(std::uint32_t channel_id) noexcept;
    // The version answered to the server's capability request (0 before it).
    [[nodiscard]] std::uint16_t version() const noexcept { return version_; }

    // SvcProcessor
    [[nodiscard]] svc::ChannelName channel_name() const override {
        return svc::ChannelName{"drdynvc"};
    }
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> process(
        core::Bytes payload) override;
    [[nodiscard]] std::size_t max_message_size() const override { return 64 * 1024; }
    [[nodiscard]] std::string debug_string() const override;

    // Tells every open channel's processor that it is closed (the connection ended).
    void close_all();

  private:
    struct Entry {
        std::type_index type;
        std::unique_ptr<DvcProcessor> processor;
        std::optional<std::uint32_t> channel_id;
    };
    struct Pending {
        std::size_t total = 0;
        std::vector<std::uint8_t> bytes;
    };

    void attach_erased(std::type_index type, std::unique_ptr<DvcProcessor> processor);
    [[nodiscard]] Entry* find(std::type_index type) noexcept;
    [[nodiscard]] const Entry* find(std::type_index type) const noexcept;
    [[nodiscard]] Entry* by_channel(std::uint32_t channel_id) noexcept;

    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> on_create(
        const CreateRequest& req);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> on_data_first(DataFirst pdu);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> on_data(Data pdu);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> on_close(const Close& pdu);
    [[nodiscard]] std::expected<svc::SvcMessages, core::PduError> deliver(Entry& entry,
                                                                          core::Bytes message);

    std::vector<Entry> entries_;
    std::map<std::uint32_t, Pending> pending_;
    std::size_t max_message_size_;
    std::uint16_t version_ = 0;
};

}  // namespace tessel::dvc
