#include "tessel/pdu/fast_path/fast_path_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"

namespace tessel::pdu::fast_path {
namespace {

using Vec = std::vector<std::uint8_t>;

const std::string kHeaderCtx =
    "[<tessel_pdu::fast_path::FastPathHeader as tessel_core::decode::Decode<'_>>::decode] ";
const std::string kUpdateCtx =
    "[<tessel_pdu::fast_path::FastPathUpdatePdu as tessel_core::decode::Decode<'_>>::decode] ";

TEST(FastPathHeader, DecodesBothLengthForms) {
    struct Case {
        Vec frame;
        std::size_t header_size, data_length;
        bool forced_long;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x05, 1, 2, 3}, 2, 3, false},
        {{0x80, 0x80, 0x06, 1, 2, 3}, 3, 3, true},  // two-byte form for a short frame
        {{0x00, 0x02}, 2, 0, false},
    };
    for (const auto& c : cases) {
        core::ReadCursor cur{c.frame};
        auto h = FastPathHeader::decode(cur);
        ASSERT_TRUE(h) << h.error().to_string();
        EXPECT_EQ(cur.pos(), c.header_size);
        EXPECT_EQ(h->data_length, c.data_length);
        EXPECT_EQ(h->forced_long_length, c.forced_long);
        auto back = core::encode_vec(*h);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Vec(c.frame.begin(),
                             c.frame.begin() + static_cast<std::ptrdiff_t>(c.header_size)));
    }
    EXPECT_EQ(core::decode<FastPathHeader>(Vec{0x80, 0x05, 0, 0, 0})->flags,
              FASTPATH_OUTPUT_ENCRYPTED);
}

TEST(FastPathHeader, InconsistentLengthsFailWithTheirTexts) {
    const std::vector<std::pair<Vec, std::string>> cases = {
        {{},
         kHeaderCtx + "not enough bytes provided to decode: received 0 bytes, expected 2 bytes"},
        {{0x00, 0x81},
         kHeaderCtx + "not enough bytes provided to decode: received 2 bytes, expected 3 bytes"},
        {{0x01, 0x02}, kHeaderCtx + "invalid `fpOutputHeader`: not a fast-path action"},
        {{0x00, 0x01},
         kHeaderCtx + "invalid `length`: received fastpath PDU length is smaller than header size"},
        {{0x00, 0x80, 0x02},
         kHeaderCtx + "invalid `length`: received fastpath PDU length is smaller than header size"},
        {{0x00, 0x0A, 0x00, 0x00},
         kHeaderCtx + "invalid `length`: Invalid encoded fast path PDU length"},
    };
    for (const auto& [bytes, text] : cases) {
        auto h = core::decode<FastPathHeader>(bytes);
        ASSERT_FALSE(h) << text;
        EXPECT_EQ(h.error().to_string(), text);
    }
}

TEST(FastPathHeader, EncodesLongFramesInTwoBytesAndRefusesOversize) {
    FastPathHeader h{0, 200, false};
    auto b = core::encode_vec(h);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (Vec{0x00, 0x80, 203}));
    FastPathHeader huge{0, FASTPATH_MAX_LENGTH, false};
    EXPECT_FALSE(core::encode_vec(huge));
}

TEST(FastPathUpdatePdu, DecodesHeaderFieldsAndPayload) {
    // Bitmap update, first fragment, compressed with RDP6.1 and PACKET_COMPRESSED, 2 bytes.
    const Vec bytes = {0xA1, 0x23, 0x02, 0x00, 0xAA, 0xBB, 0xCC};
    core::ReadCursor cur{bytes};
    auto u = FastPathUpdatePdu::decode(cur);
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->update_code, UpdateCode::Bitmap);
    EXPECT_EQ(u->fragmentation, Fragmentation::First);
    EXPECT_EQ(u->compression_type, CompressionType::Rdp61);
    EXPECT_EQ(u->compression_flags, PACKET_COMPRESSED);
    EXPECT_EQ(Vec(u->data.begin(), u->data.end()), (Vec{0xAA, 0xBB}));
    EXPECT_EQ(cur.len(), 1u);
    auto back = core::encode_vec(*u);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Vec(bytes.begin(), bytes.end() - 1));

    const Vec plain = {0x08, 0x04, 0x00, 1, 0, 2, 0};
    auto p = core::decode<FastPathUpdatePdu>(plain);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->update_code, UpdateCode::PointerPosition);
    EXPECT_FALSE(p->compression_type);
}

TEST(FastPathUpdatePdu, BadHeadersFailWithoutConsuming) {
    const std::vector<std::pair<Vec, std::string>> cases = {
        {{0x07, 0x00, 0x00}, kUpdateCtx + "invalid `updateCode`: Invalid update code"},
        {{0x0D, 0x00, 0x00}, kUpdateCtx + "invalid `updateCode`: Invalid update code"},
        {{0x81, 0x04, 0x00, 0x00},
         kUpdateCtx + "invalid `compressionFlags`: invalid compression type"},
        {{0x01, 0x05, 0x00, 1, 2},
         kUpdateCtx + "not enough bytes provided to decode: received 2 bytes, expected 5 bytes"},
        {{0x01, 0x05},
         kUpdateCtx + "not enough bytes provided to decode: received 1 bytes, expected 2 bytes"},
        {{0x81},
         kUpdateCtx + "not enough bytes provided to decode: received 0 bytes, expected 1 bytes"},
    };
    for (const auto& [bytes, text] : cases) {
        core::ReadCursor cur{bytes};
        auto u = FastPathUpdatePdu::decode(cur);
        ASSERT_FALSE(u) << text;
        EXPECT_EQ(u.error().to_string(), text);
        EXPECT_EQ(cur.pos(), 0u) << text;
    }
}

class Reassembly : public ::testing::Test {
  protected:
    using Note = FastPathReassembler::Note;
    static Vec v(std::initializer_list<std::uint8_t> b) { return b; }
    FastPathReassembler r{8};
};

TEST_F(Reassembly, JoinsFirstNextLast) {
    auto a = v({1, 2}), b = v({3}), c = v({4, 5});
    EXPECT_FALSE(r.feed(Fragmentation::First, a)->complete);
    EXPECT_FALSE(r.feed(Fragmentation::Next, b)->complete);
    auto done = r.feed(Fragmentation::Last, c);
    ASSERT_TRUE(done && done->complete);
    EXPECT_EQ(Vec(done->complete->begin(), done->complete->end()), v({1, 2, 3, 4, 5}));
    EXPECT_FALSE(r.has_pending());
}

TEST_F(Reassembly, ReportsOrphansAndDroppedFragments) {
    auto a = v({1});
    auto orphan = r.feed(Fragmentation::Last, a);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->note, Note::Orphan);
    EXPECT_FALSE(orphan->complete);
    EXPECT_EQ(r.feed(Fragmentation::Next, a)->note, Note::Orphan);

    EXPECT_TRUE(r.feed(Fragmentation::First, a));
    auto single = r.feed(Fragmentation::Single, a);
    EXPECT_EQ(single->note, Note::DroppedPending);
    ASSERT_TRUE(single->complete);
    EXPECT_EQ(single->complete->data(), a.data());  // a single update is not copied
    EXPECT_FALSE(r.has_pending());
}

TEST_F(Reassembly, CapIsEnforcedBeforeGrowing) {
    const Vec eight(8, 1), one(1, 2), nine(9, 3);
    EXPECT_TRUE(r.feed(Fragmentation::First, eight));
    auto over = r.feed(Fragmentation::Last, one);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(),
              "[tessel_pdu::fast_path::FastPathReassembler::feed] invalid `fragmentation`: "
              "reassembled update exceeds the advertised maximum size");
    EXPECT_FALSE(r.has_pending());
    EXPECT_FALSE(r.feed(Fragmentation::First, nine));
    // Exactly the cap is fine.
    EXPECT_TRUE(r.feed(Fragmentation::First, Vec(4, 0)));
    auto ok = r.feed(Fragmentation::Last, Vec(4, 0));
    ASSERT_TRUE(ok && ok->complete);
    EXPECT_EQ(ok->complete->size(), 8u);
}

}  // namespace
}  // namespace tessel::pdu::fast_path
