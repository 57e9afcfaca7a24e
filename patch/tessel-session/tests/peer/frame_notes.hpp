// What the peer tests record about the frames a server sends.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <variant>

#include "tessel/connector/send_data_indication.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::session::peer {

// What bitmaps a frame carries: (bits per pixel, compressed), from fast-path bitmap updates
// and slow-path Update PDUs.
inline void note_bitmaps(core::Bytes frame, std::set<std::pair<std::uint16_t, bool>>& kinds) {
    namespace fp = pdu::fast_path;
    const auto note = [&](core::ReadCursor& rects) {
        auto b = fp::BitmapUpdateData::decode(rects);
        if (!b) return;
        for (const auto& r : b->rectangles) {
            kinds.emplace(r.bits_per_pixel, (r.compression_flags & fp::BITMAP_COMPRESSION) != 0);
        }
    };
    if (!frame.empty() && frame[0] == 0x03) {
        auto ind = connector::decode_send_data_indication(frame);
        if (!ind) return;
        core::ReadCursor c{ind->user_data};
        auto control = pdu::rdp::ShareControlHeader::decode(c);
        if (!control) return;
        const auto* h = std::get_if<pdu::rdp::ShareDataHeader>(&control->pdu);
        const auto* update = h ? std::get_if<pdu::rdp::UpdatePdu>(&h->pdu.body) : nullptr;
        if (!update) return;
        core::ReadCursor rects{update->data};
        note(rects);
        return;
    }
    core::ReadCursor src{frame};
    if (!fp::FastPathHeader::decode(src)) return;
    while (!src.is_empty()) {
        auto u = fp::FastPathUpdatePdu::decode(src);
        if (!u || u->compression_type) return;
        if (u->update_code != fp::UpdateCode::Bitmap ||
            u->fragmentation != fp::Fragmentation::Single) {
            continue;
        }
        core::ReadCursor body{u->data};
        note(body);
    }
}

}  // namespace tessel::session::peer
