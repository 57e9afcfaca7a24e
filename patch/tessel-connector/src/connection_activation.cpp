// Capabilities exchange and the activation state machine (see the header).
#include "tessel/connector/connection_activation.hpp"

#include "tessel/connector/log.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector {

namespace rdp = pdu::rdp;
using State = ConnectionActivationStateKind;

namespace {
constexpr std::uint32_t MULTIFRAGMENT_MAX_REQUEST_SIZE = 8'388'608;
constexpr std::uint16_t GENERAL_EXTRA_FLAGS = rdp::GeneralExtraFlags::FASTPATH_OUTPUT_SUPPORTED |
                                              rdp::GeneralExtraFlags::NO_BITMAP_COMPRESSION_HDR;
constexpr std::uint16_t INPUT_FLAGS = 0x017D;  // scancodes, mouse X, fast-path input 1 and 2,
                                               // Unicode, unused1, horizontal wheel
constexpr std::uint16_t ORDER_FLAGS =
    rdp::OrderFlags::NEGOTIATEORDERSUPPORT | rdp::OrderFlags::ZEROBOUNDSDELTASSUPPORT;
constexpr std::uint16_t POINTER_CACHE_SIZE = 32;
constexpr std::uint32_t SURFACE_COMMANDS = rdp::SurfaceCommandsCapability::SET_SURFACE_BITS |
                                           rdp::SurfaceCommandsCapability::FRAME_MARKER |
                                           rdp::SurfaceCommandsCapability::STREAM_SURFACE_BITS;
constexpr std::uint32_t MAX_UNACKNOWLEDGED_FRAMES = 20;
constexpr std::string_view SOURCE_DESCRIPTOR = "TESSEL";
}  // namespace

std::vector<rdp::CapabilitySet> client_capability_sets(
    const Config& config, DesktopSize size, const std::vector<rdp::CapabilitySet>& server) {
    std::vector<rdp::CapabilitySet> sets;
    for (const auto& s : server) {
        if (s.get_if<rdp::MultifragmentUpdateCapability>()) sets.push_back(s);
    }
    const bool echoed = !sets.empty();
    const bool lossy = config.bitmap && config.bitmap->lossy_compression;
    using DF = rdp::BitmapDrawingFlags;
    const std::uint8_t drawing = lossy ? (DF::ALLOW_DYNAMIC_COLOR_FIDELITY |
                                          DF::ALLOW_COLOR_SUBSAMPLING | DF::ALLOW_SKIP_ALPHA)
                                       : DF::ALLOW_SKIP_ALPHA;
    rdp::BitmapCodecs codecs;
    if (config.bitmap) {
        codecs = config.bitmap->codecs;
    } else {
        auto defaults = rdp::client_bitmap_codecs_from_names({});
        codecs = defaults ? std::move(*defaults) : rdp::BitmapCodecs{};  // cannot fail for {}
    }
    sets.push_back({rdp::GeneralCapability{config.platform, 0, rdp::CAPABILITY_PROTOCOL_VERSION,
                                           GENERAL_EXTRA_FLAGS, false, false}});
    sets.push_back({rdp::BitmapCapability{32, size.width, size.height, true, drawing}});
    sets.push_back({rdp::OrderCapability{ORDER_FLAGS, {}, 0, 0, 0}});
    sets.push_back({rdp::BitmapCacheCapability{}});
    sets.push_back(
        {rdp::InputCapability{INPUT_FLAGS, 0, config.keyboard_type, config.keyboard_subtype,
                              config.keyboard_functional_keys_count, config.ime_file_name}});
    sets.push_back({rdp::PointerCapability{POINTER_CACHE_SIZE, POINTER_CACHE_SIZE}});
    sets.push_back({rdp::BrushCapability{rdp::BrushCapability::BRUSH_DEFAULT}});
    sets.push_back({rdp::GlyphCacheCapability{}});
    sets.push_back({rdp::OffscreenBitmapCacheCapability{}});
    sets.push_back({rdp::VirtualChannelCapability{0, 0}});
    sets.push_back({rdp::SoundCapability{0}});
    sets.push_back({rdp::LargePointerCapability{rdp::LargePointerCapability::SUPPORT_96X96 |
                                                rdp::LargePointerCapability::SUPPORT_384X384}});
    sets.push_back({rdp::SurfaceCommandsCapability{SURFACE_COMMANDS}});
    sets.push_back({std::move(codecs)});
    sets.push_back({rdp::FrameAcknowledgeCapability{MAX_UNACKNOWLEDGED_FRAMES}});
    if (!echoed)
        sets.push_back({rdp::MultifragmentUpdateCapability{MULTIFRAGMENT_MAX_REQUEST_SIZE}});
    return sets;
}

ConnectionActivationSequence::ConnectionActivationSequence(Config config,
                                                           std::uint16_t io_channel_id,
                                                           std::uint16_t user_channel_id)
    : config_(std::move(config)),
      io_channel_id_(io_channel_id),
      user_channel_id_(user_channel_id),
      desktop_size_(config_.desktop_size) {
    // The activation lives as long as the session and never needs the credentials: its copy
    // of the configuration keeps none (the dropped copy wipes itself).
    config_.credentials = Credentials{};
}

std::string_view ConnectionActivationSequence::state_name() const noexcept {
    switch (state_) {
        case State::Consumed:
            return "Consumed";
        case State::CapabilitiesExchange:
            return "CapabilitiesExchange";
        case State::ConnectionFinalization:
            return "ConnectionFinalization";
        case State::Finalized:
            return "Finalized";
    }
    return "?";
}

const PduSizeHint* ConnectionActivationSequence::next_frame_hint() const noexcept {
    switch (state_) {
        case State::CapabilitiesExchange:
            return &X224_HINT;
        case State::ConnectionFinalization:
            return finalization_->next_frame_hint();
        default:
            return nullptr;
    }
}

ConnectionActivationSequence ConnectionActivationSequence::restart_copy() const {
    ConnectionActivationSequence copy{config_.clone(), io_channel_id_, user_channel_id_};
    if (state_ == State::Consumed) copy.state_ = State::Consumed;
    return copy;
}

std::expected<WrittenSize, ConnectionError> ConnectionActivationSequence::step(
    core::Bytes input, core::WriteBuf& output) {
    const State state = std::exchange(state_, State::Consumed);
    switch (state) {
        case State::Consumed:
        case State::Finalized:
            finalization_.reset();
            return std::unexpected(ConnectionError::general(
                "connector sequence state is finalized or consumed (this is a bug)"));
        case State::CapabilitiesExchange:
            return exchange_capabilities(input, output);
        case State::ConnectionFinalization: {
            auto r = finalization_->step(input, output);
            if (!r) {
                finalization_.reset();
                return r;
            }
            if (finalization_->state() == ConnectionFinalizationState::Finished) {
                finalized_ = FinalizedActivation{io_channel_id_,
                                                 user_channel_id_,
                                                 desktop_size_,
                                                 finalization_->share_id(),
                                                 config_.enable_server_pointer,
                                                 config_.pointer_software_rendering};
                finalization_.reset();
                state_ = State::Finalized;
            } else {
                state_ = State::ConnectionFinalization;
            }
            return r;
        }
    }
    return std::unexpected(ConnectionError::general("invalid state (this is a bug)"));
}

std::expected<WrittenSize, ConnectionError> ConnectionActivationSequence::exchange_capabilities(
    core::Bytes input, core::WriteBuf& output) {
    auto ind = decode_send_data_indication(input);
    if (!ind) return std::unexpected(std::move(ind).error());
    core::ReadCursor cur{ind->user_data};
    auto share = rdp::ShareControlHeader::decode(cur);
    if (!share) return std::unexpected(ConnectionError::from(std::move(share).error()));
    if (ind->channel_id != io_channel_id_) {
        log_record(LogLevel::Warn, log_target::CONNECTION_ACTIVATION,
                   "Unexpected channel ID for received Share Control Pdu",
                   {{"io_channel_id", std::to_string(io_channel_id_)},
                    {"share_control_ctx.channel_id", std::to_string(ind->channel_id)}});
    }
    const auto* demand = std::get_if<rdp::ServerDemandActive>(&share->pdu);
    if (!demand) {
        return std::unexpected(
            ConnectionError::general("unexpected Share Control Pdu (expected ServerDemandActive)"));
    }
    DesktopSize size = config_.desktop_size;
    bool general_seen = false;
    bool bitmap_seen = false;
    for (const auto& set : demand->capability_sets) {
        if (const auto* g = set.get_if<rdp::GeneralCapability>(); g && !general_seen) {
            general_seen = true;
            if (g->protocol_version != rdp::CAPABILITY_PROTOCOL_VERSION) {
                log_record(LogLevel::Warn, log_target::CONNECTION_ACTIVATION,
                           "Unexpected protocol version",
                           {{"version", std::to_string(g->protocol_version)}});
            }
        }
        if (const auto* b = set.get_if<rdp::BitmapCapability>(); b && !bitmap_seen) {
            bitmap_seen = true;
            size = DesktopSize{b->desktop_width, b->desktop_height};
        }
    }
    rdp::ClientConfirmActive confirm;
    confirm.originator_id = pdu::mcs::SERVER_CHANNEL_ID;
    confirm.source_descriptor.assign(SOURCE_DESCRIPTOR.begin(), SOURCE_DESCRIPTOR.end());
    confirm.capability_sets = client_capability_sets(config_, size, demand->capability_sets);
    auto n = rdp::encode_share_control(user_channel_id_, io_channel_id_, share->share_id,
                                       std::move(confirm), output);
    if (!n) return std::unexpected(ConnectionError::from(std::move(n).error()));
    if (*n == 0)
        return std::unexpected(ConnectionError::general("invalid written length (can't be zero)"));
    desktop_size_ = size;
    finalized_.reset();
    finalization_.emplace(share->share_id, io_channel_id_, user_channel_id_);
    state_ = State::ConnectionFinalization;
    return WrittenSize::of(*n);
}

}  // namespace tessel::connector
