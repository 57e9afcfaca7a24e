#include "tessel/svc/static_channel_set.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/chunking.hpp"

namespace tessel::svc {
namespace {

using Vec = std::vector<std::uint8_t>;

struct RawPdu {
    Vec bytes;
    [[nodiscard]] std::size_t size() const { return bytes.size(); }
    [[nodiscard]] std::string_view name() const { return "RawPdu"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const {
        return dst.try_write_slice("RawPdu", bytes);
    }
};

struct FailingPdu {
    [[nodiscard]] std::size_t size() const { return 4; }
    [[nodiscard]] std::string_view name() const { return "FailingPdu"; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor&) const {
        return std::unexpected(core::EncodeError::invalid_field("FailingPdu", "field", "refused"));
    }
};

Vec pattern(std::size_t n) {
    Vec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
}

// Splits concatenated frames into the user data of their Send Data Requests.
std::vector<Vec> user_data_of(const Vec& frames, std::uint16_t want_initiator,
                              std::uint16_t want_channel) {
    std::vector<Vec> out;
    core::ReadCursor cur{frames};
    while (!cur.is_empty()) {
        auto f = pdu::x224::X224<pdu::mcs::SendDataRequest>::decode(cur);
        EXPECT_TRUE(f) << f.error().to_string();
        if (!f) break;
        EXPECT_EQ(f->pdu.initiator_id, want_initiator);
        EXPECT_EQ(f->pdu.channel_id, want_channel);
        out.emplace_back(f->pdu.user_data.begin(), f->pdu.user_data.end());
    }
    return out;
}

TEST(ChunkAndEncode, OneShortMessageIsOneFrame) {
    SvcMessages msgs;
    msgs.emplace_back(RawPdu{{0xAA, 0xBB}}, CHANNEL_FLAG_SHOW_PROTOCOL);
    auto out = chunk_and_encode(std::move(msgs), 1004, 1007);
    ASSERT_TRUE(out) << out.error().to_string();
    const Vec expected = {0x03, 0x00, 0x00, 0x18,                    // TPKT, 24 bytes
                          0x02, 0xF0, 0x80,                          // X.224 Data
                          0x64, 0x00, 0x06, 0x03, 0xEC, 0x70, 0x0A,  // SDrq 1007 -> 1004, 10 bytes
                          0x02, 0x00, 0x00, 0x00,                    // total length 2
                          0x13, 0x00, 0x00, 0x00,                    // first | last | show protocol
                          0xAA, 0xBB};
    EXPECT_EQ(*out, expected);
    EXPECT_TRUE(chunk_and_encode({}, 1004, 1007)->empty());
}

TEST(ChunkAndEncode, LongMessagesAreCutAndReassemble) {
    struct Case {
        std::size_t length, chunk;
        std::vector<std::uint32_t> flags;
    };
    const std::vector<Case> cases = {
        {3500, 1600, {CHANNEL_FLAG_FIRST, 0, CHANNEL_FLAG_LAST}},
        {3200, 1600, {CHANNEL_FLAG_FIRST, CHANNEL_FLAG_LAST}},
        {0, 1600, {CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST}},
        {5, 1, {1, 0, 0, 0, 2}},
        {1600, 1600, {CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST}},
        {1601, 1600, {CHANNEL_FLAG_FIRST, CHANNEL_FLAG_LAST}},
    };
    for (const auto& c : cases) {
        const Vec message = pattern(c.length);
        SvcMessages msgs;
        msgs.emplace_back(RawPdu{message});
        auto out = chunk_and_encode(std::move(msgs), 1005, 1002, c.chunk);
        ASSERT_TRUE(out) << out.error().to_string();
        const auto chunks = user_data_of(*out, 1002, 1005);
        ASSERT_EQ(chunks.size(), c.flags.size()) << c.length;
        SvcReassembler r;
        std::optional<Vec> joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            core::ReadCursor h{chunks[i]};
            auto header = ChannelPduHeader::decode(h);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->length, c.length);
            EXPECT_EQ(header->flags, c.flags[i]) << c.length << " chunk " << i;
            auto fed = r.feed(chunks[i]);
            ASSERT_TRUE(fed) << fed.error().to_string();
            if (*fed) joined = Vec((*fed)->begin(), (*fed)->end());
            EXPECT_EQ(fed->has_value(), i + 1 == chunks.size());
        }
        EXPECT_EQ(joined, message) << c.length;
    }
}

TEST(ChunkAndEncode, TheFirstEncodeErrorEndsTheBatch) {
    SvcMessages msgs;
    msgs.emplace_back(RawPdu{{1}});
    msgs.emplace_back(FailingPdu{});
    msgs.emplace_back(RawPdu{{2}});
    auto out = chunk_and_encode(std::move(msgs), 1004, 1007);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "[FailingPdu] invalid `field`: refused");
}

Vec chunk(std::uint32_t length, std::uint32_t flags, const Vec& payload) {
    Vec out(8 + payload.size());
    core::WriteCursor w{out};
    (void)ChannelPduHeader{length, flags}.encode(w);
    w.write_slice(payload);
    return out;
}

TEST(SvcReassembler, RefusesWhatDoesNotAddUp) {
    const std::string C = "[tessel_svc::SvcReassembler::feed] ";
    struct Case {
        const char* what;
        std::vector<Vec> chunks;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"over the cap",
         {chunk(17, CHANNEL_FLAG_FIRST, {1})},
         C + "invalid `length`: message exceeds the channel's maximum size"},
        {"continuation first",
         {chunk(2, 0, {1})},
         C + "invalid `flags`: continuation chunk without a first chunk"},
        {"chunk too long",
         {chunk(2, CHANNEL_FLAG_FIRST, {1}), chunk(2, CHANNEL_FLAG_LAST, {2, 3})},
         C + "invalid `length`: chunk longer than the announced message"},
        {"first too long",
         {chunk(1, CHANNEL_FLAG_FIRST, {1, 2})},
         C + "invalid `length`: chunk longer than the announced message"},
        {"short",
         {chunk(3, CHANNEL_FLAG_FIRST, {1}), chunk(3, CHANNEL_FLAG_LAST, {2})},
         C + "invalid `length`: chunks do not add up to the announced length"},
        {"single short",
         {chunk(3, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, {1})},
         C + "invalid `length`: chunks do not add up to the announced length"},
        {"compressed",
         {chunk(1, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST | CHANNEL_PACKET_COMPRESSED, {1})},
         C + "invalid `flags`: compressed channel data is not supported"},
        {"no header",
         {Vec{1, 2, 3}},
         "[<tessel_svc::ChannelPduHeader as tessel_core::decode::Decode<'_>>::decode] not enough "
         "bytes provided to decode: received 3 bytes, expected 8 bytes"},
    };
    for (const auto& c : cases) {
        SvcReassembler r{16};
        std::optional<std::string> error;
        for (const auto& ch : c.chunks) {
            auto fed = r.feed(ch);
            if (!fed) {
                error = fed.error().to_string();
                break;
            }
        }
        EXPECT_EQ(error, c.text) << c.what;
        EXPECT_FALSE(r.has_pending()) << c.what;
    }
}

TEST(SvcReassembler, HugeAnnouncedLengthAllocatesNothing) {
    SvcReassembler r{1024};
    auto fed = r.feed(chunk(0xFFFFFFFF, CHANNEL_FLAG_FIRST, {1}));
    ASSERT_FALSE(fed);
    // A new message after the error starts cleanly.
    const Vec single = chunk(1, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, {9});
    auto ok = r.feed(single);  // a view into `single`
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((**ok)[0], 9);
}

class Echo final : public SvcProcessor {
  public:
    ChannelName channel_name() const override { return ChannelName{"echo"}; }
    std::expected<SvcMessages, core::PduError> process(core::Bytes payload) override {
        seen.emplace_back(payload.begin(), payload.end());
        SvcMessages out;
        out.emplace_back(RawPdu{Vec(payload.begin(), payload.end())});
        return out;
    }
    std::size_t max_message_size() const override { return 4; }
    std::vector<Vec> seen;
};

class Other final : public SvcProcessor {
  public:
    ChannelName channel_name() const override { return ChannelName{"other"}; }
    std::expected<SvcMessages, core::PduError> process(core::Bytes) override {
        return std::unexpected(core::PduError::other("Other", "refused"));
    }
};

TEST(StaticChannelSet, FindsProcessorsByTypeAndChannelId) {
    StaticChannelSet set;
    set.insert(std::make_unique<Echo>());
    set.insert(std::make_unique<Other>());
    set.insert(std::make_unique<Echo>());  // replaces, keeps its place
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.channels()[0].processor->channel_name().as_str(), "echo");
    EXPECT_FALSE(set.channel_id_of<Echo>());
    const std::uint16_t ids[] = {1004, 1005, 1006};
    set.attach_channel_ids(ids);
    EXPECT_EQ(set.channel_id_of<Echo>(), 1004);
    EXPECT_EQ(set.channel_id_of<Other>(), 1005);
    EXPECT_EQ(set.by_channel_id(1005), set.get<Other>());
    EXPECT_EQ(set.by_channel_id(1006), nullptr);

    auto answer =
        set.process_chunk(1004, chunk(3, CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST, {1, 2, 3}));
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(set.get<Echo>()->seen, (std::vector<Vec>{{1, 2, 3}}));

    auto too_big = set.process_chunk(1004, chunk(5, CHANNEL_FLAG_FIRST, {1}));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_string(),
              "[tessel_svc::StaticChannelSet::process_chunk] decode error");
    auto unknown = set.process_chunk(1009, chunk(1, 3, {1}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              "[tessel_svc::StaticChannelSet::process_chunk] other (unknown static channel)");
    SvcMessages none;
    EXPECT_EQ(
        set.encode_for<Echo>(std::move(none)).error().to_string(),
        "[tessel_svc::StaticChannelSet::encode_for] invalid `channel_id`: channel not joined");
    set.set_user_channel_id(1007);
    SvcMessages one;
    one.emplace_back(RawPdu{{5}});
    auto framed = set.encode_for<Echo>(std::move(one));
    ASSERT_TRUE(framed);
    EXPECT_EQ(user_data_of(*framed, 1007, 1004), (std::vector<Vec>{{1, 0, 0, 0, 3, 0, 0, 0, 5}}));
    auto refused = set.process_chunk(1005, chunk(1, 3, {1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "[Other] other (refused)");
}

TEST(ChannelName, IsNulPaddedAndCut) {
    EXPECT_EQ(ChannelName{"cliprdr"}.bytes(),
              (std::array<char, 8>{'c', 'l', 'i', 'p', 'r', 'd', 'r', 0}));
    EXPECT_EQ(ChannelName{"toolongname"}.as_str(), "toolong");
}

}  // namespace
}  // namespace tessel::svc
