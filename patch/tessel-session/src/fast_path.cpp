// Fast-path frames: updates decompressed, reassembled, decoded and applied; frame
// acknowledgements answered; warnings for what a server got wrong but costs only one update.
#include "tessel/session/fast_path.hpp"

#include <string>

#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/frame_ack.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::fast_path {

namespace fp = pdu::fast_path;

namespace {

void warn(std::string_view message, std::vector<core::LogField> fields = {}) {
    core::log_record(core::LogLevel::Warn, log_target::FAST_PATH, message, std::move(fields));
}

const core::InvalidField* invalid_field_of(const core::DecodeError& e) {
    return std::get_if<core::InvalidField>(&e.kind());
}

// An update refused as malformed by its own content (a decode error with an invalid field)
// costs that update only.
const core::InvalidField* invalid_update(const SessionError& e) {
    if (e.kind() != ActiveSessionErrorKind::Decode) return nullptr;
    const auto* source = e.source_as<core::DecodeError>();
    return source ? invalid_field_of(*source) : nullptr;
}

}  // namespace

void append_outputs(std::vector<StageOutput>& out, std::vector<UpdateKind> kinds) {
    for (auto& k : kinds) {
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, update_kind::Region>) {
                    out.emplace_back(stage_output::GraphicsUpdate{v.rect});
                } else if constexpr (std::is_same_v<T, update_kind::PointerDefault>) {
                    out.emplace_back(stage_output::PointerDefault{});
                } else if constexpr (std::is_same_v<T, update_kind::PointerHidden>) {
                    out.emplace_back(stage_output::PointerHidden{});
                } else if constexpr (std::is_same_v<T, update_kind::PointerPosition>) {
                    out.emplace_back(stage_output::PointerPosition{v.x, v.y});
                } else if constexpr (std::is_same_v<T, update_kind::PointerBitmap>) {
                    out.emplace_back(stage_output::PointerBitmap{std::move(v.pointer)});
                }
            },
            k);
    }
}

Processor::Processor(std::uint16_t io_channel_id, std::uint16_t user_channel_id,
                     std::uint32_t share_id, std::optional<bulk::BulkDecompressor> decompressor,
                     bool enable_server_pointer, bool pointer_software_rendering)
    : io_channel_id_(io_channel_id),
      user_channel_id_(user_channel_id),
      share_id_(share_id),
      decompressor_(std::move(decompressor)) {
    graphics_.enable_server_pointer = enable_server_pointer;
    graphics_.pointer_software_rendering = pointer_software_rendering;
}

std::expected<std::vector<StageOutput>, SessionError> Processor::process(DecodedImage& image,
                                                                         core::Bytes frame) {
    std::vector<UpdateKind> kinds;
    core::WriteBuf response;

    if (auto r = apply_pending_pointer(image, kinds); !r)
        return std::unexpected(std::move(r).error());

    core::ReadCursor src{frame};
    auto header = fp::FastPathHeader::decode(src);
    if (!header)
        return std::unexpected(SessionError::decode("decode error", std::move(header).error()));

    while (!src.is_empty()) {
        auto update = fp::FastPathUpdatePdu::decode(src);
        if (!update)
            return std::unexpected(SessionError::decode("decode error", std::move(update).error()));

        core::Bytes payload = update->data;
        const std::uint8_t cflags = update->compression_flags;
        if (update->compression_type && (cflags & (fp::PACKET_COMPRESSED | fp::PACKET_FLUSHED))) {
            if (!decompressor_) {
                warn("Received compressed FastPath data but no decompressor is configured");
            } else {
                const auto flags = static_cast<std::uint8_t>(
                    (cflags & 0xF0) | static_cast<std::uint8_t>(*update->compression_type));
                auto out = decompressor_->decompress(payload, flags);
                if (!out) {
                    return std::unexpected(SessionError::reason(
                        "FastPath", "bulk decompression failed: " + out.error().to_string()));
                }
                payload = *out;
            }
        }

        auto fed = reassembler_.feed(update->fragmentation, payload);
        if (!fed) {
            warn("Received invalid Fast-Path update", {{"error", fed.error().to_string()}});
            kinds.emplace_back(update_kind::None{});
            continue;
        }
        if (fed->note == fp::FastPathReassembler::Note::DroppedPending) {
            warn("Skipping pending Fast-Path Update internal multiple elements data");
        } else if (fed->note == fp::FastPathReassembler::Note::Orphan) {
            warn("Got unexpected Next fragmentation PDU without prior First fragmentation PDU");
        }
        if (!fed->complete) continue;
        // The joined bytes are copied: the next feed reuses the reassembler's buffer.
        const std::vector<std::uint8_t> body(fed->complete->begin(), fed->complete->end());
        if (auto r = apply(image, update->update_code, body, kinds, response); !r) {
            return std::unexpected(std::move(r).error());
        }
    }

    std::vector<StageOutput> out;
    if (!response.is_empty()) {
        const auto bytes = response.filled();
        out.emplace_back(stage_output::ResponseFrame{{bytes.begin(), bytes.end()}});
    }
    append_outputs(out, std::move(kinds));
    return out;
}

std::expected<void, SessionError> Processor::apply_pending_pointer(DecodedImage& image,
                                                                   std::vector<UpdateKind>& kinds) {
    if (!pending_pointer_) return {};
    const auto [x, y] = *pending_pointer_;
    pending_pointer_.reset();
    auto r = image.set_pointer_position(x, y);
    if (!r) return std::unexpected(std::move(r).error());
    if (*r) kinds.emplace_back(update_kind::Region{**r});
    return {};
}

std::expected<std::vector<StageOutput>, SessionError> Processor::process_update(DecodedImage& image,
                                                                                fp::UpdateCode code,
                                                                                core::Bytes data) {
    std::vector<UpdateKind> kinds;
    core::WriteBuf response;
    if (auto r = apply_pending_pointer(image, kinds); !r)
        return std::unexpected(std::move(r).error());
    if (auto r = apply(image, code, data, kinds, response); !r)
        return std::unexpected(std::move(r).error());
    std::vector<StageOutput> out;
    if (!response.is_empty()) {
        const auto bytes = response.filled();
        out.emplace_back(stage_output::ResponseFrame{{bytes.begin(), bytes.end()}});
    }
    append_outputs(out, std::move(kinds));
    return out;
}

std::expected<void, SessionError> Processor::apply(DecodedImage& image, fp::UpdateCode code,
                                                   core::Bytes payload,
                                                   std::vector<UpdateKind>& kinds,
                                                   core::WriteBuf& response) {
    core::ReadCursor body{payload};
    auto decoded = fp::decode_update(code, body);
    if (!decoded) {
        if (const auto* f = invalid_field_of(decoded.error())) {
            warn("Received invalid Fast-Path update",
                 {{"field", std::string{f->field}}, {"reason", std::string{f->reason}}});
            kinds.emplace_back(update_kind::None{});
            return {};
        }
        return std::unexpected(
            SessionError::custom("Fast-Path").with_source(std::move(decoded).error()));
    }

    std::expected<std::vector<UpdateKind>, SessionError> applied = std::vector<UpdateKind>{};
    std::visit(
        [&](auto& u) {
            using T = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<T, fp::BitmapUpdateData>) {
                applied = apply_bitmap_update(graphics_, image, u.rectangles);
            } else if constexpr (std::is_same_v<T, fp::PaletteUpdate>) {
                apply_palette(u.data);
            } else if constexpr (std::is_same_v<T, fp::SurfaceCommands>) {
                std::vector<UpdateKind> k;
                if (auto r = apply_surface_commands(image, u, k, response); !r) {
                    applied = std::unexpected(std::move(r).error());
                } else {
                    applied = std::move(k);
                }
            } else {
                applied = apply_pointer_update(graphics_, image, PointerUpdate{u});
            }
        },
        *decoded);
    if (!applied) {
        if (const auto* f = invalid_update(applied.error())) {
            warn("Received invalid Fast-Path update",
                 {{"field", std::string{f->field}}, {"reason", std::string{f->reason}}});
            kinds.emplace_back(update_kind::None{});
            return {};
        }
        return std::unexpected(std::move(applied).error());
    }
    for (auto& k : *applied) kinds.push_back(std::move(k));
    return {};
}

void Processor::apply_palette(core::Bytes data) {
    if (data.size() < 6) {
        warn("Palette update too short: " + std::to_string(data.size()) + " bytes");
        return;
    }
    const std::uint32_t raw =
        static_cast<std::uint32_t>(data[2]) | (static_cast<std::uint32_t>(data[3]) << 8) |
        (static_cast<std::uint32_t>(data[4]) << 16) | (static_cast<std::uint32_t>(data[5]) << 24);
    const std::size_t count = std::min<std::uint32_t>(raw, 256);
    const std::size_t present = data.size() - 6;
    if (present < count * 3) {
        warn("Palette data truncated: expected " + std::to_string(count * 3) + " bytes for " +
             std::to_string(count) + " colors, got " + std::to_string(present));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        graphics_.palette[i] = {data[6 + 3 * i], data[7 + 3 * i], data[8 + 3 * i]};
    }
}

std::expected<void, SessionError> Processor::apply_surface_commands(DecodedImage& image,
                                                                    const fp::SurfaceCommands& cmds,
                                                                    std::vector<UpdateKind>& kinds,
                                                                    core::WriteBuf& response) {
    std::optional<InclusiveRectangle> bounds;
    for (const auto& cmd : cmds.commands) {
        if (const auto* marker = std::get_if<fp::FrameMarkerPdu>(&cmd)) {
            if (marker->frame_action != fp::FrameAction::End) continue;
            pdu::rdp::ShareDataHeader ack{
                .pdu =
                    pdu::rdp::ShareDataPdu{pdu::FrameAcknowledgePdu{marker->frame_id.value_or(0)}},
                .stream_priority = pdu::rdp::StreamPriority::Medium,
                .compression_flags = {},
                .compression_type = pdu::rdp::CompressionType::K8};
            auto r = pdu::rdp::encode_share_control(user_channel_id_, io_channel_id_, share_id_,
                                                    std::move(ack), response);
            if (!r)
                return std::unexpected(
                    SessionError::from(connector::ConnectionError::from(std::move(r).error())));
            continue;
        }
        const auto& bits = std::get<fp::SurfaceBits>(cmd);
        const InclusiveRectangle dest{bits.left, bits.top,
                                      static_cast<std::uint16_t>(bits.right - 1u),
                                      static_cast<std::uint16_t>(bits.bottom - 1u)};
        const std::size_t width = static_cast<std::uint16_t>(bits.right - bits.left);
        const core::Bytes data = bits.bitmap.data;
        switch (bits.bitmap.codec_id) {
            case 0: {
                RectResult r = std::nullopt;
                switch (bits.bitmap.bpp) {
                    case 8:
                        r = write_bitmap_8bpp(image, data, dest, width, graphics_.palette);
                        break;
                    case 15:
                        r = write_bitmap_15bpp(image, data, dest, width);
                        break;
                    case 16:
                        r = write_bitmap_16bpp(image, data, dest, width);
                        break;
                    case 24:
                        r = write_bitmap_24bpp(image, data, dest, width);
                        break;
                    case 32:
                        r = write_bitmap_32bpp(image, data, dest, width);
                        break;
                    default:
                        warn("Unsupported surface CODEC_ID_NONE bpp: " +
                             std::to_string(bits.bitmap.bpp));
                        break;
                }
                if (!r) return std::unexpected(std::move(r).error());
                bounds = union_of(bounds, *r);
                break;
            }
            case 3: {
                core::ReadCursor msg{data};
                while (!msg.is_empty()) {
                    auto r = rfx_.decode(image, bits.left, bits.top, msg);
                    if (!r) return std::unexpected(std::move(r).error());
                    bounds = union_of(bounds, r->rect);
                }
                break;
            }
            case 10:
            case 11:
                warn("Unsupported codec ID: " + std::to_string(bits.bitmap.codec_id));
                break;
            default:
                return std::unexpected(SessionError::reason(
                    "Fast-Path", "unexpected codec ID: " + std::to_string(bits.bitmap.codec_id)));
        }
    }
    // Only what was written is reported: no rectangle at the corner for marker-only updates.
    if (bounds) {
        kinds.emplace_back(update_kind::Region{*bounds});
    } else {
        kinds.emplace_back(update_kind::None{});
    }
    return {};
}

}  // namespace tessel::session::fast_path
