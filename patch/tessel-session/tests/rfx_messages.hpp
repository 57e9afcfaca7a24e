// Builders of RemoteFX message blocks for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tessel::session::testing {

class RfxWriter {
  public:
    RfxWriter& sync() {
        return block(0xCCC0, false, [](auto& b) { u32(b, 0xCACCACCA), u16(b, 0x0100); });
    }
    RfxWriter& codec_versions() {
        return block(0xCCC1, false,
                     [](auto& b) { b.push_back(1), b.push_back(1), u16(b, 0x0100); });
    }
    RfxWriter& channels(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> list) {
        return block(0xCCC2, false, [&](auto& b) {
            b.push_back(static_cast<std::uint8_t>(list.size()));
            for (auto [w, h] : list) b.push_back(0), u16(b, w), u16(b, h);
        });
    }
    RfxWriter& context(std::uint16_t entropy) {
        return block(0xCCC3, true, [&](auto& b) {
            b.push_back(0);
            u16(b, 64);
            u16(b, static_cast<std::uint16_t>(entropy << 9));
        });
    }
    RfxWriter& headers(std::uint16_t w, std::uint16_t h, std::uint16_t entropy = 1) {
        return sync().context(entropy).channels({{w, h}}).codec_versions();
    }
    RfxWriter& frame_begin(std::uint32_t index) {
        return block(0xCCC4, true, [&](auto& b) { u32(b, index), u16(b, 1); });
    }
    RfxWriter& frame_end() {
        return block(0xCCC5, true, [](auto&) {});
    }
    struct Rect {
        std::uint16_t x, y, w, h;
    };
    RfxWriter& region(std::initializer_list<Rect> rects) {
        return block(0xCCC6, true, [&](auto& b) {
            b.push_back(1);
            u16(b, static_cast<std::uint16_t>(rects.size()));
            for (auto r : rects) u16(b, r.x), u16(b, r.y), u16(b, r.w), u16(b, r.h);
            u16(b, 0xCAC1);
            u16(b, 1);
        });
    }
    struct TileSpec {
        std::uint8_t qy = 0, qcb = 0, qcr = 0;
        std::uint16_t x = 0, y = 0;
        std::vector<std::uint8_t> ydata{0}, cbdata{0}, crdata{0};
    };
    RfxWriter& tile_set(std::size_t quants, std::initializer_list<TileSpec> tiles) {
        std::vector<std::uint8_t> tile_bytes;
        for (const auto& t : tiles) {
            const std::size_t len = 19 + t.ydata.size() + t.cbdata.size() + t.crdata.size();
            u16(tile_bytes, 0xCAC3);
            u32(tile_bytes, static_cast<std::uint32_t>(len));
            tile_bytes.push_back(t.qy), tile_bytes.push_back(t.qcb), tile_bytes.push_back(t.qcr);
            u16(tile_bytes, t.x), u16(tile_bytes, t.y);
            u16(tile_bytes, static_cast<std::uint16_t>(t.ydata.size()));
            u16(tile_bytes, static_cast<std::uint16_t>(t.cbdata.size()));
            u16(tile_bytes, static_cast<std::uint16_t>(t.crdata.size()));
            for (const auto* d : {&t.ydata, &t.cbdata, &t.crdata}) {
                tile_bytes.insert(tile_bytes.end(), d->begin(), d->end());
            }
        }
        return block(0xCCC7, true, [&](auto& b) {
            u16(b, 0xCAC2);
            u16(b, 0);
            u16(b, 1 << 10);  // RLGR1
            b.push_back(static_cast<std::uint8_t>(quants));
            b.push_back(64);
            u16(b, static_cast<std::uint16_t>(tiles.size()));
            u32(b, static_cast<std::uint32_t>(tile_bytes.size()));
            for (std::size_t i = 0; i < quants; ++i)
                b.insert(b.end(), {0x66, 0x66, 0x66, 0x66, 0x66});
            b.insert(b.end(), tile_bytes.begin(), tile_bytes.end());
        });
    }
    // A whole frame: FrameBegin, Region, TileSet of one quant, FrameEnd.
    RfxWriter& frame(std::uint32_t index, std::initializer_list<Rect> rects,
                     std::initializer_list<TileSpec> tiles) {
        return frame_begin(index).region(rects).tile_set(1, tiles).frame_end();
    }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }

  private:
    template <class F>
    RfxWriter& block(std::uint16_t type, bool codec_channel, F&& body) {
        std::vector<std::uint8_t> b;
        if (codec_channel) {
            b.push_back(1);
            b.push_back(type == 0xCCC3 ? 0xFF : 0x00);
        }
        body(b);
        u16(out_, type);
        u32(out_, static_cast<std::uint32_t>(b.size() + 6));
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    static void u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        u16(b, static_cast<std::uint16_t>(v));
        u16(b, static_cast<std::uint16_t>(v >> 16));
    }
    std::vector<std::uint8_t> out_;
};

}  // namespace tessel::session::testing
