#include "rdp/session/interceptor.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "tessel/session/fast_path.hpp"

namespace tolvarin::rdp::session {

namespace fp = tessel::pdu::fast_path;

std::string_view update_code_name(fp::UpdateCode code) {
    switch (code) {
        case fp::UpdateCode::Orders:
            return "Orders";
        case fp::UpdateCode::Bitmap:
            return "Bitmap";
        case fp::UpdateCode::Palette:
            return "Palette";
        case fp::UpdateCode::Synchronize:
            return "Synchronize";
        case fp::UpdateCode::SurfaceCommands:
            return "SurfaceCommands";
        case fp::UpdateCode::HiddenPointer:
            return "HiddenPointer";
        case fp::UpdateCode::DefaultPointer:
            return "DefaultPointer";
        case fp::UpdateCode::PointerPosition:
            return "PositionPointer";
        case fp::UpdateCode::ColorPointer:
            return "ColorPointer";
        case fp::UpdateCode::CachedPointer:
            return "CachedPointer";
        case fp::UpdateCode::NewPointer:
            return "NewPointer";
        case fp::UpdateCode::LargePointer:
            return "LargePointer";
    }
    return "Unknown";
}

std::expected<std::vector<std::uint8_t>, RdpSessionError> synthesize_single_frame(
    fp::UpdateCode code, std::span<const std::uint8_t> data) {
    const std::size_t length = data.size();
    if (length > 0xFFFF)
        return std::unexpected(RdpSessionError::make(
            RdpSessionError::Kind::Protocol,
            fmt::format("encode update pdu: update data of {} bytes passes the 16-bit size",
                        length)));
    const std::size_t total = length + 4 + (length < 123 ? 1 : 2);
    // The fast-path length has 15 bits: from 0x8000 on the top bit of the first byte would be
    // read as the two-byte marker and the length would be wrong.
    if (total > FAST_PATH_MAX_FRAME)
        return std::unexpected(RdpSessionError::make(
            RdpSessionError::Kind::Protocol,
            fmt::format("encode header: fast-path frame of {} bytes passes the 15-bit length",
                        total)));
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.push_back(0x00);
    if (total < 0x80) {
        out.push_back(static_cast<std::uint8_t>(total));
    } else {
        out.push_back(static_cast<std::uint8_t>(0x80 | (total >> 8)));
        out.push_back(static_cast<std::uint8_t>(total & 0xFF));
    }
    out.push_back(static_cast<std::uint8_t>(code));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

FastPathInterceptor::FastPathInterceptor(std::string session_id, std::uint16_t io_channel_id,
                                         std::uint16_t user_channel_id, std::uint32_t share_id)
    : reassembler_(tessel::session::fast_path::MAX_REASSEMBLED_SIZE) {
    decoder_.session_id = std::move(session_id);
    decoder_.io_channel_id = io_channel_id;
    decoder_.user_channel_id = user_channel_id;
    decoder_.share_id = share_id;
}

namespace {

RdpSessionError pdu_decode_error(const tessel::core::DecodeError& e) {
    return RdpSessionError::caused(RdpSessionError::Kind::Protocol, "PDU decode",
                                   core::ErrorSource(std::string(e.to_string_alternate())));
}

}  // namespace

std::vector<InterceptItem> FastPathInterceptor::intercept(std::span<const std::uint8_t> frame,
                                                          SessionBufferPool& pool) {
    std::vector<InterceptItem> out;
    tessel::core::ReadCursor src{frame};
    auto header = fp::FastPathHeader::decode(src);
    if (!header) {
        out.emplace_back(InterceptDecodeError{pdu_decode_error(header.error())});
        return out;
    }
    const std::string& id = decoder_.session_id;
    while (!src.is_empty()) {
        auto update = fp::FastPathUpdatePdu::decode(src);
        if (!update) {
            out.emplace_back(InterceptDecodeError{pdu_decode_error(update.error())});
            return out;
        }
        const auto fragmentation = update->fragmentation;
        auto fed = reassembler_.feed(fragmentation, update->data);
        if (!fed) {
            // Past the size cap: the pending fragments are gone, the update with them.
            out.emplace_back(InterceptDecodeError{pdu_decode_error(fed.error())});
            continue;
        }
        using Note = fp::FastPathReassembler::Note;
        switch (fragmentation) {
            case fp::Fragmentation::Single:
                if (fed->note == Note::DroppedPending)
                    TLOG_WARN(DECODER_TARGET, "Discarding pending fragment data on Single, id: {}",
                              id);
                break;
            case fp::Fragmentation::First:
                if (fed->note == Note::DroppedPending)
                    TLOG_WARN(DECODER_TARGET, "Discarding pending fragment data on First, id: {}",
                              id);
                pending_code_ = update->update_code;
                break;
            case fp::Fragmentation::Next:
                if (fed->note == Note::Orphan)
                    TLOG_WARN(DECODER_TARGET, "Received Next fragment without First, id: {}", id);
                break;
            case fp::Fragmentation::Last:
                if (fed->note == Note::Orphan)
                    TLOG_WARN(DECODER_TARGET, "Received Last fragment without First, id: {}", id);
                break;
        }
        if (!fed->complete) continue;
        // A reassembled update takes the code of its first fragment.
        const auto code =
            fragmentation == fp::Fragmentation::Single ? update->update_code : pending_code_;
        complete_update(code, *fed->complete, pool, out);
    }
    return out;
}

void FastPathInterceptor::reset() {
    reassembler_.reset();
    pending_code_ = fp::UpdateCode::SurfaceCommands;
    decoder::DecoderState fresh;
    fresh.session_id = std::move(decoder_.session_id);
    fresh.io_channel_id = decoder_.io_channel_id;
    fresh.user_channel_id = decoder_.user_channel_id;
    fresh.share_id = decoder_.share_id;
    fresh.frame_buffers[0] = std::move(decoder_.frame_buffers[0]);
    fresh.frame_buffers[1] = std::move(decoder_.frame_buffers[1]);
    decoder_ = std::move(fresh);
}

void FastPathInterceptor::complete_update(fp::UpdateCode code, std::span<const std::uint8_t> data,
                                          SessionBufferPool& pool,
                                          std::vector<InterceptItem>& out) {
    if (code == fp::UpdateCode::Bitmap) {
        decoder::note_codec(decoder_, "Bitmap");
        auto work = decoder::decode_fast_path_update(code, data, pool);
        if (!work) {
            out.emplace_back(InterceptDecodeError{
                RdpSessionError::from(RdpSessionError::Kind::Graphics, work.error())});
            return;
        }
        if (*work) {
            out.emplace_back(DecodeJob{std::move(**work)});
            return;
        }
    } else if (code == fp::UpdateCode::SurfaceCommands) {
        decoder::note_codec(decoder_, "RemoteFX");
        auto work = decoder::decode_surface_bits(decoder_, code, data, pool);
        if (!work) {
            out.emplace_back(InterceptDecodeError{
                RdpSessionError::from(RdpSessionError::Kind::Graphics, work.error())});
            return;
        }
        if (*work) {
            out.emplace_back(DecodeJob{std::move(**work)});
            return;
        }
    }
    // Everything else, and what the decoder declines, is the ActiveStage's: as a frame of its
    // own while the fast-path length can carry it, else as one complete update.
    const std::size_t total = data.size() + 4 + (data.size() < 123 ? 1 : 2);
    if (total > FAST_PATH_MAX_FRAME) {
        out.emplace_back(CompleteUpdate{code, {data.begin(), data.end()}});
        return;
    }
    auto frame = synthesize_single_frame(code, data);
    if (!frame) {
        out.emplace_back(InterceptSynthesizeError{code, std::move(frame).error()});
        return;
    }
    out.emplace_back(SynthesizedFrame{code, std::move(*frame)});
}

}  // namespace tolvarin::rdp::session
