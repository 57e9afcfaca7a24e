// Progressive RemoteFX decoding: first passes (simple and first tiles), upgrade passes (SRL and
// RAW refinement bits) and the reconstruction of a tile from its current coefficients.
#include "tessel/graphics/progressive.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

#include "tessel/graphics/dwt_extrapolate.hpp"
#include "tessel/pdu/codecs/rfx_progressive.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessel::graphics::progressive {

namespace wire = pdu::codecs::rfx::progressive;

namespace {

struct Band {
    std::size_t offset, size;
    std::size_t q;  // index of the band's quant value
};

// Bands in refinement order HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, then LL3. This
// band-to-quant mapping is the progressive codec's own and differs from the classic tile's.
constexpr std::array<Band, 10> CLASSIC_BANDS{{{0, 1024, 7},
                                              {1024, 1024, 8},
                                              {2048, 1024, 9},
                                              {3072, 256, 4},
                                              {3328, 256, 5},
                                              {3584, 256, 6},
                                              {3840, 64, 1},
                                              {3904, 64, 2},
                                              {3968, 64, 3},
                                              {4032, 64, 0}}};
constexpr std::array<Band, 10> EXTRAPOLATE_BANDS{{{0, 1023, 7},
                                                  {1023, 1023, 8},
                                                  {2046, 961, 9},
                                                  {3007, 272, 4},
                                                  {3279, 272, 5},
                                                  {3551, 256, 6},
                                                  {3807, 72, 1},
                                                  {3879, 72, 2},
                                                  {3951, 64, 3},
                                                  {4015, 81, 0}}};

const std::array<Band, 10>& bands_of(bool extrapolate) {
    return extrapolate ? EXTRAPOLATE_BANDS : CLASSIC_BANDS;
}

std::int16_t wrap16(std::uint64_t v) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

std::uint8_t saturating_add(std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned{a} + b));
}

// Most significant bit first; bits past the end read as 0.
class BitReader {
  public:
    explicit BitReader(core::Bytes d) noexcept : d_(d) {}
    [[nodiscard]] bool at_end() const noexcept { return bits_ <= 0 && pos_ == d_.size(); }
    // n <= 32.
    std::uint32_t read(unsigned n) noexcept {
        if (n == 0) return 0;
        if (bits_ < static_cast<int>(n)) refill();
        const auto v = static_cast<std::uint32_t>(cache_ >> (64 - n));
        cache_ <<= n;
        bits_ = std::max(0, bits_ - static_cast<int>(n));
        return v;
    }
    std::uint32_t bit() noexcept { return read(1); }

  private:
    void refill() noexcept {
        while (bits_ <= 56 && pos_ < d_.size()) {
            cache_ |= std::uint64_t{d_[pos_++]} << (56 - bits_);
            bits_ += 8;
        }
    }
    core::Bytes d_;
    std::size_t pos_ = 0;
    std::uint64_t cache_ = 0;
    int bits_ = 0;
};

// The run-length reader of the zero-sign values of an upgrade pass.
class SrlReader {
  public:
    explicit SrlReader(core::Bytes d) noexcept : bits_(d) {}
    // Zeros of the current run still to come, and taking some of them at once.
    [[nodiscard]] std::uint32_t pending_zeros() const noexcept { return run_; }
    void take_zeros(std::uint32_t n) noexcept { run_ -= n; }
    bool take_run_zero() noexcept {
        if (run_ == 0) return false;
        --run_;
        return true;
    }
    std::int32_t read(unsigned num_bits) noexcept {
        if (take_run_zero()) return 0;
        const unsigned k = kp_ >> 3;
        if (!unary_) {
            if (bits_.bit() == 0) {
                run_ = (1u << k) - 1;
                kp_ = std::min(kp_ + 4u, 80u);
                return 0;
            }
            if (k > 0) {
                run_ = bits_.read(k);
                if (run_ > 0) {
                    unary_ = true;
                    --run_;
                    return 0;
                }
            }
        }
        unary_ = false;
        run_ = 0;
        const bool negative = bits_.bit() != 0;
        kp_ = kp_ >= 6 ? kp_ - 6 : 0;
        std::uint64_t magnitude = 1;
        if (num_bits > 1) {
            const std::uint64_t max =
                num_bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (1ull << num_bits) - 1;
            // Past the end every bit is 0, so the magnitude would climb to the maximum: take
            // it at once instead of counting up to it.
            while (magnitude < max) {
                if (bits_.at_end()) {
                    magnitude = max;
                    break;
                }
                if (bits_.bit() != 0) break;
                ++magnitude;
            }
        }
        const auto m = static_cast<std::int32_t>(std::min<std::uint64_t>(magnitude, 32'767));
        return negative ? -m : m;
    }

  private:
    BitReader bits_;
    unsigned kp_ = 8;
    std::uint32_t run_ = 0;
    bool unary_ = false;
};

// How many of the first `max` values are zero.
std::size_t leading_zeros(const std::int16_t* p, std::size_t max) noexcept {
    std::size_t n = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; n + 8 <= max; n += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        if (mask != 0xFFFF) return n + static_cast<std::size_t>(std::countr_one(mask)) / 2;
    }
#endif
    while (n < max && p[n] == 0) ++n;
    return n;
}

// Shifts each band left by min(q − 1, 15) where q = region + quality value (q < 2: unchanged).
void dequantize(Plane& c, const QuantValues& r, const QuantValues& p, bool extrapolate) noexcept {
    for (const Band& b : bands_of(extrapolate)) {
        const unsigned q = unsigned{r[b.q]} + p[b.q];
        if (q < 2) continue;
        const unsigned shift = std::min(q - 1, 15u);
        std::size_t i = b.offset;
        const std::size_t end = b.offset + b.size;
#if defined(__SSE2__)
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
        for (; i + 8 <= end; i += 8) {
            auto* v = reinterpret_cast<__m128i*>(c.data() + i);
            _mm_storeu_si128(v, _mm_sll_epi16(_mm_loadu_si128(v), count));
        }
#endif
        for (; i < end; ++i)
            c[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(c[i]) << shift);
    }
}

struct TileView {
    std::uint8_t quant_idx_y, quant_idx_cb, quant_idx_cr;
    std::uint16_t x_idx, y_idx;
    std::uint8_t flags, quality;
    std::array<core::Bytes, 3> data;
};

}  // namespace

struct ProgressiveDecoder::Scratch {
    Planes work{};
    Plane temp{};
};

bool switch_value_on(const char* value) noexcept {
    return value != nullptr && value[0] != '\0' && std::string_view{value} != "0";
}

const DebugSwitches& debug_switches() {
    static const DebugSwitches switches{switch_value_on(std::getenv("RDP_DEBUG_SKIP_UPGRADE")),
                                        switch_value_on(std::getenv("RDP_DEBUG_DISABLE_DIFF"))};
    return switches;
}

std::string ProgressiveError::to_string() const {
    struct V {
        std::string operator()(const PduDecode& e) const {
            return "progressive PDU decode: " + e.error.to_string();
        }
        std::string operator()(const RlgrDecode& e) const {
            return "progressive RLGR decode: " + e.error.to_string();
        }
        std::string operator()(const MissingBlock& e) const {
            return "progressive stream missing " + std::string(e.block) + " block";
        }
        std::string operator()(const TileOutOfBounds& e) const {
            return "tile (" + std::to_string(e.x_idx) + ", " + std::to_string(e.y_idx) +
                   ") out of surface bounds";
        }
        std::string operator()(const QuantIndex& e) const {
            return "quant index " + std::to_string(e.index) + " exceeds table length " +
                   std::to_string(e.table_length);
        }
    };
    return std::visit(V{}, kind_);
}

std::string ProgressiveError::to_string_alternate() const {
    if (const auto* e = std::get_if<PduDecode>(&kind_))
        return "progressive PDU decode: " + e->error.to_string_alternate();
    return to_string();
}

void tile_to_rgba_scalar(const Plane& y, const Plane& cb, const Plane& cr,
                         std::span<std::uint8_t, TILE_RGBA_BYTES> rgba) noexcept {
    const auto clamp = [](std::int64_t v) {
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v >> 21, 0, 255));
    };
    for (std::size_t i = 0; i < TILE_VALUES; ++i) {
        const std::int64_t y16 = std::int64_t{y[i]} * 65'536;
        const std::int64_t b = cb[i];
        const std::int64_t r = cr[i];
        rgba[4 * i] = clamp(y16 + 91'916 * r + 268'435'456);
        rgba[4 * i + 1] = clamp(y16 - 22'527 * b - 46'819 * r + 268'435'456);
        rgba[4 * i + 2] = clamp(y16 + 115'992 * b + 268'435'456);
        rgba[4 * i + 3] = 255;
    }
}

#if defined(__SSE2__)
namespace {

// Below this magnitude every sum of the colour rule fits 32 bits.
constexpr std::int16_t SAFE_MAGNITUDE = 8'192;

bool within_safe_range(const Plane& p) noexcept {
    __m128i lo = _mm_set1_epi16(std::numeric_limits<std::int16_t>::max());
    __m128i hi = _mm_set1_epi16(std::numeric_limits<std::int16_t>::min());
    for (std::size_t i = 0; i < TILE_VALUES; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data() + i));
        lo = _mm_min_epi16(lo, v);
        hi = _mm_max_epi16(hi, v);
    }
    alignas(16) std::int16_t l[8], h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(h), hi);
    return *std::min_element(l, l + 8) > -SAFE_MAGNITUDE &&
           *std::max_element(h, h + 8) < SAFE_MAGNITUDE;
}

// The colour rule with the constants divided out where they allow it: red is
// (16,384·Y + 22,979·Cr + 2²⁶) >> 19 and blue (8,192·Y + 14,499·Cb + 2²⁵) >> 18, the same
// floor as the rule; green splits 46,819 into two 16-bit factors.
void tile_to_rgba_sse2(const Plane& y, const Plane& cb, const Plane& cr,
                       std::uint8_t* out) noexcept {
    const __m128i k_red = _mm_set1_epi32((22'979 << 16) | 16'384);
    const __m128i k_blue = _mm_set1_epi32((14'499 << 16) | 8'192);
    const __m128i k_green = _mm_set1_epi32(
        static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(-23'410)) << 16) |
                         static_cast<std::uint16_t>(-22'527)));
    const __m128i k_green2 = _mm_set1_epi32(static_cast<std::uint16_t>(-23'409));
    const __m128i r_round = _mm_set1_epi32(1 << 26);
    const __m128i b_round = _mm_set1_epi32(1 << 25);
    const __m128i g_round = _mm_set1_epi32(1 << 28);
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    for (std::size_t i = 0; i < TILE_VALUES; i += 8) {
        const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y.data() + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb.data() + i));
        const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr.data() + i));
        const auto red_half = [&](__m128i pair) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pair, k_red), r_round), 19);
        };
        const auto blue_half = [&](__m128i pair) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pair, k_blue), b_round), 18);
        };
        const auto green_half = [&](__m128i y16, __m128i bc, __m128i r0) {
            const __m128i s =
                _mm_add_epi32(_mm_madd_epi16(bc, k_green), _mm_madd_epi16(r0, k_green2));
            return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(y16, s), g_round), 21);
        };
        const __m128i red = _mm_packs_epi32(red_half(_mm_unpacklo_epi16(vy, vr)),
                                            red_half(_mm_unpackhi_epi16(vy, vr)));
        const __m128i blue = _mm_packs_epi32(blue_half(_mm_unpacklo_epi16(vy, vb)),
                                             blue_half(_mm_unpackhi_epi16(vy, vb)));
        const __m128i green =
            _mm_packs_epi32(green_half(_mm_unpacklo_epi16(zero, vy), _mm_unpacklo_epi16(vb, vr),
                                       _mm_unpacklo_epi16(vr, zero)),
                            green_half(_mm_unpackhi_epi16(zero, vy), _mm_unpackhi_epi16(vb, vr),
                                       _mm_unpackhi_epi16(vr, zero)));
        const __m128i r8 = _mm_packus_epi16(red, red);
        const __m128i g8 = _mm_packus_epi16(green, green);
        const __m128i b8 = _mm_packus_epi16(blue, blue);
        const __m128i rg = _mm_unpacklo_epi8(r8, g8);
        const __m128i ba = _mm_unpacklo_epi8(b8, alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(rg, ba));
    }
}

}  // namespace
#endif

void tile_to_rgba(const Plane& y, const Plane& cb, const Plane& cr,
                  std::span<std::uint8_t, TILE_RGBA_BYTES> rgba) noexcept {
#if defined(__SSE2__)
    if (within_safe_range(y) && within_safe_range(cb) && within_safe_range(cr)) {
        tile_to_rgba_sse2(y, cb, cr, rgba.data());
        return;
    }
#endif
    tile_to_rgba_scalar(y, cb, cr, rgba);
}

ProgressiveDecoder::ProgressiveDecoder(DebugSwitches switches)
    : switches_(switches), scratch_(std::make_unique<Scratch>()) {}
ProgressiveDecoder::~ProgressiveDecoder() = default;
ProgressiveDecoder::ProgressiveDecoder(ProgressiveDecoder&&) noexcept = default;
ProgressiveDecoder& ProgressiveDecoder::operator=(ProgressiveDecoder&&) noexcept = default;

void ProgressiveDecoder::recycle(ProgressiveOutput&& output) {
    for (auto& t : output.decoded_tiles) {
        if (t.pixels.size() == TILE_RGBA_BYTES && spare_.size() < MAX_SPARE)
            spare_.push_back(std::move(t.pixels));
    }
    output.decoded_tiles.clear();
}

const TileState* ProgressiveDecoder::tile(std::size_t x, std::size_t y) const {
    if (x >= tiles_x_ || y >= tiles_y_) return nullptr;
    return grid_[y * tiles_x_ + x].get();
}

namespace {

// First pass of a simple or first tile into `t`; fields already written stay written when a
// component fails.
std::expected<void, RfxDecodeError> first_pass(TileState& t, const TileView& v,
                                               const std::array<const QuantValues*, 3>& r,
                                               const std::array<QuantValues, 3>& p,
                                               bool extrapolate, bool disable_diff,
                                               Plane& scratch) {
    t.pass_count = 1;
    t.quant_idx = {v.quant_idx_y, v.quant_idx_cb, v.quant_idx_cr};
    t.quality = v.quality;
    t.extrapolate = extrapolate;
    t.differential = (v.flags & wire::TILE_FLAG_DIFFERENTIAL) != 0 && !disable_diff;
    t.quality_quant = p;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 10; ++i)
            t.combined_quant[c][i] = saturating_add((*r[c])[i], p[c][i]);
    if (!t.differential) t.current_set = 0;
    const Band& ll3 = bands_of(extrapolate)[9];
    for (std::size_t c = 0; c < 3; ++c) {
        Plane& target = t.differential ? scratch : t.set_a[c];
        if (auto d = rlgr::decode(rlgr::RLGR1, v.data[c], target); !d)
            return std::unexpected(d.error());
        t.sign[c] = target;
        decode_ll3_differential(std::span{target}.subspan(ll3.offset, ll3.size));
        dequantize(target, *r[c], p[c], extrapolate);
        if (t.differential) {
            for (std::size_t i = 0; i < TILE_VALUES; ++i)
                t.set_b[c][i] = wrap16(static_cast<std::uint64_t>(t.set_a[c][i]) +
                                       static_cast<std::uint64_t>(scratch[i]));
        }
    }
    if (t.differential) t.current_set = 1;
    return {};
}

void upgrade_pass(TileState& t, const wire::TileUpgrade& u,
                  const std::array<const QuantValues*, 3>& r, const std::array<QuantValues, 3>& p) {
    t.current_set = 0;
    const std::array<std::pair<core::Bytes, core::Bytes>, 3> data{{{u.y_srl_data, u.y_raw_data},
                                                                   {u.cb_srl_data, u.cb_raw_data},
                                                                   {u.cr_srl_data, u.cr_raw_data}}};
    std::array<QuantValues, 3> fresh{};
    const auto& bands = bands_of(t.extrapolate);
    for (std::size_t c = 0; c < 3; ++c) {
        std::array<unsigned, 10> num_bits{};
        std::array<unsigned, 10> shift{};
        for (std::size_t i = 0; i < 10; ++i) {
            fresh[c][i] = saturating_add((*r[c])[i], p[c][i]);
            const int diff = int{t.combined_quant[c][i]} - fresh[c][i];
            num_bits[i] = diff > 0 ? static_cast<unsigned>(diff) : 0;
            shift[i] = fresh[c][i] == 0 ? 0 : std::min(fresh[c][i] - 1u, 15u);
        }
        SrlReader srl{data[c].first};
        BitReader raw{data[c].second};
        Plane& value = t.set_a[c];
        Plane& sign = t.sign[c];
        // Bit counts are at most 30 (two 4-bit quant values), so one read takes a whole value;
        // only the low 16 bits of a shifted value matter, which 32-bit sums keep.
        for (std::size_t bi = 0; bi < 9; ++bi) {
            const Band& b = bands[bi];
            const unsigned nb = num_bits[b.q];
            if (nb == 0) continue;
            const unsigned sh = shift[b.q];
            std::int16_t* v = value.data() + b.offset;
            std::int16_t* sg = sign.data() + b.offset;
            for (std::size_t i = 0; i < b.size;) {
                const std::int16_t s = sg[i];
                std::uint32_t delta;
                if (s != 0) {
                    delta = raw.read(nb) << sh;
                    if (s < 0) delta = 0u - delta;
                } else {
                    // Zeros leave value and sign as they are: a pending run covers the next
                    // zero-sign values at once.
                    if (const std::uint32_t run = srl.pending_zeros(); run > 0) {
                        const std::size_t n =
                            leading_zeros(sg + i, std::min<std::size_t>(run, b.size - i));
                        srl.take_zeros(static_cast<std::uint32_t>(n));
                        i += n;
                        continue;
                    }
                    const std::int32_t x = srl.read(nb);
                    if (x == 0) {
                        ++i;
                        continue;
                    }
                    sg[i] = static_cast<std::int16_t>(x);
                    delta = static_cast<std::uint32_t>(x) << sh;
                }
                v[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v[i]) + delta);
                ++i;
            }
        }
        const Band& ll3 = bands[9];
        if (const unsigned nb = num_bits[0]; nb > 0) {
            for (std::size_t i = ll3.offset; i < ll3.offset + ll3.size; ++i)
                value[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(value[i]) +
                                                     (raw.read(nb) << shift[0]));
        }
    }
    t.combined_quant = fresh;
    t.quality_quant = p;
    t.quality = u.quality;
    ++t.pass_count;
}

}  // namespace

std::expected<ProgressiveOutput, ProgressiveError> ProgressiveDecoder::decode_bitmap(
    std::uint32_t context_id, std::uint16_t width, std::uint16_t height, core::Bytes data) {
    auto parsed = wire::decode_progressive_stream(data);
    if (!parsed)
        return std::unexpected(ProgressiveError{ProgressiveError::PduDecode{parsed.error()}});
    ProgressiveOutput out;

    std::uint8_t context_flag = 0;
    const wire::ProgressiveContextPdu* context = nullptr;
    for (const auto& block : *parsed) {
        if ((context = std::get_if<wire::ProgressiveContextPdu>(&block))) break;
    }
    out.context_known = context_flags_.contains(context_id);
    if (context) {
        out.context_seen = true;
        context_flag = context->flags & 1;
        last_context_flag_ = context_flag;
        context_flags_[context_id] = context_flag;
    } else if (auto it = context_flags_.find(context_id); it != context_flags_.end()) {
        context_flag = it->second;
    } else {
        context_flag = last_context_flag_;
        context_flags_.emplace(context_id, context_flag);
    }

    if (!initialised_ || width != width_ || height != height_) {
        tiles_x_ = (std::size_t{width} + TILE_SIDE - 1) / TILE_SIDE;
        tiles_y_ = (std::size_t{height} + TILE_SIDE - 1) / TILE_SIDE;
        grid_.clear();
        grid_.shrink_to_fit();
        grid_.resize(tiles_x_ * tiles_y_);
        initialised_ = true;
    }
    width_ = width;
    height_ = height;
    last_context_id_ = context_id;
    extrapolate_ = context_flag != 0;

    Scratch& s = *scratch_;
    const auto reconstruct = [&](const TileState& t, std::uint16_t x, std::uint16_t y,
                                 const std::shared_ptr<const std::vector<UpdateRect>>& rects) {
        const Planes& set = t.current_set == 0 ? t.set_a : t.set_b;
        for (std::size_t c = 0; c < 3; ++c) {
            s.work[c] = set[c];
            if (t.extrapolate)
                dwt_extrapolate::inverse_tile(s.work[c], s.temp);
            else
                dwt::inverse_tile(s.work[c], s.temp);
        }
        DecodedTile tile;
        if (!spare_.empty()) {
            tile.pixels = std::move(spare_.back());
            spare_.pop_back();
        }
        tile.pixels.resize(TILE_RGBA_BYTES);
        tile_to_rgba(s.work[0], s.work[1], s.work[2],
                     std::span<std::uint8_t, TILE_RGBA_BYTES>{tile.pixels.data(), TILE_RGBA_BYTES});
        tile.x_idx = x;
        tile.y_idx = y;
        tile.rects = rects;
        out.decoded_tiles.push_back(std::move(tile));
    };
    const auto slot = [&](std::uint16_t x,
                          std::uint16_t y) -> std::expected<TileState*, ProgressiveError> {
        if (x >= tiles_x_ || y >= tiles_y_)
            return std::unexpected(ProgressiveError{ProgressiveError::TileOutOfBounds{x, y}});
        auto& p = grid_[std::size_t{y} * tiles_x_ + x];
        if (!p) {
            p = std::make_unique<TileState>();
            p->extrapolate = extrapolate_;
        }
        return p.get();
    };

    for (const auto& block : *parsed) {
        const auto* region = std::get_if<wire::ProgressiveRegion>(&block);
        if (!region) continue;
        ++out.region_count;
        extrapolate_ = context_flag != 0 || (region->flags & 1) != 0;
        out.extrapolate = extrapolate_;
        auto rects = std::make_shared<std::vector<UpdateRect>>();
        rects->reserve(region->rectangles.size());
        for (const auto& r : region->rectangles) {
            const auto sat = [](unsigned a, unsigned b) {
                return static_cast<std::uint16_t>(std::min(a + b, 65'535u));
            };
            rects->push_back({r.x, r.y, sat(r.x, r.width), sat(r.y, r.height)});
        }
        const std::shared_ptr<const std::vector<UpdateRect>> shared = std::move(rects);
        const std::size_t num_quant = region->quants.size();
        const auto quants =
            [&](std::uint8_t y, std::uint8_t cb,
                std::uint8_t cr) -> std::optional<std::array<const QuantValues*, 3>> {
            if (y >= num_quant || cb >= num_quant || cr >= num_quant) return std::nullopt;
            return std::array<const QuantValues*, 3>{
                &region->quants[y].values, &region->quants[cb].values, &region->quants[cr].values};
        };
        // The quality quant of a quality value: zero for full quality, a record below the
        // region's count, otherwise none.
        const auto quality_quant =
            [&](std::uint8_t quality) -> std::optional<std::array<QuantValues, 3>> {
            if (quality == 255) return std::array<QuantValues, 3>{};
            if (quality >= region->quality.size()) return std::nullopt;
            const auto& q = region->quality[quality];
            return std::array<QuantValues, 3>{q.y.values, q.cb.values, q.cr.values};
        };

        for (const auto& any : region->tiles) {
            if (const auto* u = std::get_if<wire::TileUpgrade>(&any)) {
                ++out.upgrade_count;
                out.quality_bits |= static_cast<std::uint16_t>(1u << (u->quality / 16));
                auto t = slot(u->x_idx, u->y_idx);
                if (!t) return std::unexpected(t.error());
                if (switches_.skip_upgrade) {
                    if ((*t)->pass_count > 0)
                        reconstruct(**t, u->x_idx, u->y_idx, shared);
                    else
                        ++out.no_first_pass;
                    continue;
                }
                if ((*t)->pass_count == 0) {
                    ++out.no_first_pass;
                    continue;
                }
                const auto r = quants(u->quant_idx_y, u->quant_idx_cb, u->quant_idx_cr);
                if (!r) {
                    ++out.quant_idx_oor;
                    continue;
                }
                const auto p = quality_quant(u->quality);
                if (!p) {
                    ++out.quality_idx_oor;
                    continue;
                }
                upgrade_pass(**t, *u, *r, *p);
                reconstruct(**t, u->x_idx, u->y_idx, shared);
                continue;
            }
            TileView v{};
            if (const auto* simple = std::get_if<wire::TileSimple>(&any)) {
                ++out.simple_count;
                v = {simple->quant_idx_y,
                     simple->quant_idx_cb,
                     simple->quant_idx_cr,
                     simple->x_idx,
                     simple->y_idx,
                     simple->flags,
                     255,
                     {simple->y_data, simple->cb_data, simple->cr_data}};
                out.quality_bits |= 1u << 15;
            } else {
                const auto& first = std::get<wire::TileFirst>(any);
                ++out.first_count;
                v = {first.quant_idx_y,  first.quant_idx_cb,
                     first.quant_idx_cr, first.x_idx,
                     first.y_idx,        first.flags,
                     first.quality,      {first.y_data, first.cb_data, first.cr_data}};
                out.quality_bits |= static_cast<std::uint16_t>(1u << (first.quality / 16));
            }
            auto t = slot(v.x_idx, v.y_idx);
            if (!t) return std::unexpected(t.error());
            const auto r = quants(v.quant_idx_y, v.quant_idx_cb, v.quant_idx_cr);
            if (!r) {
                ++out.quant_idx_oor;
                continue;
            }
            const auto p = quality_quant(v.quality);
            if (!p) {
                ++out.quality_idx_oor;
                continue;
            }
            if (auto d = first_pass(**t, v, *r, *p, extrapolate_, switches_.disable_diff, s.temp);
                !d)
                return std::unexpected(ProgressiveError{ProgressiveError::RlgrDecode{d.error()}});
            reconstruct(**t, v.x_idx, v.y_idx, shared);
        }
    }
    return out;
}

}  // namespace tessel::graphics::progressive
