#include "tessel/dvc/drdynvc_client.hpp"

#include <algorithm>
#include <string>

#include "tessel/connector/log.hpp"

namespace tessel::dvc {

namespace {

constexpr std::string_view CTX = "tessel_dvc::DrdynvcClient::process";
constexpr std::string_view LOG_TARGET = "tessel_dvc::client";

std::unexpected<core::PduError> refuse(std::string_view description) {
    return std::unexpected(core::PduError::other(CTX, description));
}

template <class T>
svc::SvcMessages one(T pdu) {
    svc::SvcMessages out;
    out.emplace_back(std::move(pdu));
    return out;
}

}  // namespace

void DrdynvcClient::attach_erased(std::type_index type, std::unique_ptr<DvcProcessor> processor) {
    if (Entry* e = find(type)) {
        e->processor = std::move(processor);
        e->channel_id.reset();
        return;
    }
    entries_.push_back(Entry{type, std::move(processor), std::nullopt});
}

DrdynvcClient::Entry* DrdynvcClient::find(std::type_index type) noexcept {
    for (auto& e : entries_) {
        if (e.type == type) return &e;
    }
    return nullptr;
}

const DrdynvcClient::Entry* DrdynvcClient::find(std::type_index type) const noexcept {
    for (const auto& e : entries_) {
        if (e.type == type) return &e;
    }
    return nullptr;
}

DrdynvcClient::Entry* DrdynvcClient::by_channel(std::uint32_t channel_id) noexcept {
    for (auto& e : entries_) {
        if (e.channel_id == channel_id) return &e;
    }
    return nullptr;
}

bool DrdynvcClient::is_open(std::uint32_t channel_id) const noexcept {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.channel_id == channel_id; });
}

DvcProcessor* DrdynvcClient::processor_by_channel_id(std::uint32_t channel_id) noexcept {
    Entry* e = by_channel(channel_id);
    return e ? e->processor.get() : nullptr;
}

std::string DrdynvcClient::debug_string() const {
    std::string out = "DrdynvcClient { channels: [";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i != 0) out += ", ";
        out += entries_[i].processor->channel_name();
        if (entries_[i].channel_id)
            out += " (open as " + std::to_string(*entries_[i].channel_id) + ")";
    }
    return out + "] }";
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::process(core::Bytes payload) {
    core::ReadCursor cur{payload};
    auto pdu = decode_server_pdu(cur);
    if (!pdu) return std::unexpected(core::PduError::decode(CTX, std::move(pdu).error()));
    if (auto* caps = std::get_if<CapabilitiesRequest>(&*pdu)) {
        version_ = std::min<std::uint16_t>(caps->version, MAX_SUPPORTED_VERSION);
        if (version_ == 0) return refuse("capability version 0");
        return one(CapabilitiesResponse{version_});
    }
    if (auto* req = std::get_if<CreateRequest>(&*pdu)) return on_create(*req);
    if (auto* first = std::get_if<DataFirst>(&*pdu)) return on_data_first(std::move(*first));
    if (auto* data = std::get_if<Data>(&*pdu)) return on_data(std::move(*data));
    if (auto* close = std::get_if<Close>(&*pdu)) return on_close(*close);
    const auto cmd = std::get<Unsupported>(*pdu).cmd;
    if (cmd == Cmd::SoftSyncRequest || cmd == Cmd::SoftSyncResponse) {
        // Soft sync belongs to multitransport, which this client does not offer.
        return svc::SvcMessages{};
    }
    return refuse("compressed dynamic channel data is not supported");
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::on_create(const CreateRequest& req) {
    Entry* entry = nullptr;
    for (auto& e : entries_) {
        if (e.processor->channel_name() == req.channel_name) entry = &e;
    }
    if (entry == nullptr || by_channel(req.channel_id) != nullptr) {
        return one(CreateResponse{req.channel_id, CREATION_STATUS_NO_LISTENER});
    }
    if (entry->channel_id) {
        // Created again under a new ID: the old channel is gone.
        entry->processor->close(*entry->channel_id);
        pending_.erase(*entry->channel_id);
    }
    entry->channel_id = req.channel_id;
    auto out = one(CreateResponse{req.channel_id, CREATION_STATUS_OK});
    auto first = entry->processor->start(req.channel_id);
    if (!first) return std::unexpected(std::move(first).error());
    auto encoded = encode_dvc_messages(req.channel_id, std::move(*first));
    if (!encoded) return std::unexpected(core::PduError::encode(CTX, std::move(encoded).error()));
    for (auto& m : *encoded) out.push_back(std::move(m));
    return out;
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::on_data_first(DataFirst pdu) {
    Entry* entry = by_channel(pdu.channel_id);
    if (entry == nullptr) return refuse("data for a dynamic channel that is not open");
    pending_.erase(pdu.channel_id);
    if (pdu.total_length > max_message_size_) {
        return refuse("dynamic channel message exceeds the maximum size");
    }
    if (pdu.data.size() > pdu.total_length) return refuse("DataFirst longer than its total length");
    if (pdu.data.size() == pdu.total_length) return deliver(*entry, pdu.data);
    pending_[pdu.channel_id] = Pending{pdu.total_length, std::move(pdu.data)};
    return svc::SvcMessages{};
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::on_data(Data pdu) {
    Entry* entry = by_channel(pdu.channel_id);
    if (entry == nullptr) return refuse("data for a dynamic channel that is not open");
    auto it = pending_.find(pdu.channel_id);
    if (it == pending_.end()) return deliver(*entry, pdu.data);
    Pending& p = it->second;
    if (pdu.data.size() > p.total - p.bytes.size()) {
        pending_.erase(it);
        return refuse("Data beyond the total length of its DataFirst");
    }
    p.bytes.insert(p.bytes.end(), pdu.data.begin(), pdu.data.end());
    if (p.bytes.size() < p.total) return svc::SvcMessages{};
    std::vector<std::uint8_t> whole = std::move(p.bytes);
    pending_.erase(it);
    return deliver(*entry, whole);
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::on_close(const Close& pdu) {
    pending_.erase(pdu.channel_id);
    Entry* entry = by_channel(pdu.channel_id);
    if (entry == nullptr) return svc::SvcMessages{};  // unknown or already closed: nothing to do
    entry->processor->close(pdu.channel_id);
    entry->channel_id.reset();
    return one(Close{pdu.channel_id});
}

std::expected<svc::SvcMessages, core::PduError> DrdynvcClient::deliver(Entry& entry,
                                                                       core::Bytes message) {
    const std::uint32_t id = *entry.channel_id;
    auto answer = entry.processor->process(id, message);
    if (!answer) {
        // One bad message costs that message: the channel stays open for the next one.
        connector::log_record(connector::LogLevel::Warn, LOG_TARGET,
                              "dynamic channel processor failed; message dropped, channel kept",
                              {{"channel", std::string(entry.processor->channel_name())},
                               {"error", answer.error().to_string_alternate()}});
        return svc::SvcMessages{};
    }
    auto encoded = encode_dvc_messages(id, std::move(*answer));
    if (!encoded) return std::unexpected(core::PduError::encode(CTX, std::move(encoded).error()));
    return std::move(*encoded);
}

void DrdynvcClient::close_all() {
    for (auto& e : entries_) {
        if (e.channel_id) {
            e.processor->close(*e.channel_id);
            e.channel_id.reset();
        }
    }
    pending_.clear();
}

}  // namespace tessel::dvc
