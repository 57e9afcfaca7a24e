#include "tessel/connector/channel_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/server_frames.hpp"
#include "support/test_config.hpp"

namespace tessel::connector {
namespace {

using namespace testing;  // NOLINT: test helpers

// Runs erect domain, attach user and (when joining) the join requests; returns the channel
// IDs the requests asked for.
std::vector<std::uint16_t> to_joins(ChannelConnectionSequence& seq, core::WriteBuf& out,
                                    std::uint16_t user = USER_CHANNEL) {
    EXPECT_EQ(seq.step({}, out).value_or(WrittenSize::nothing()).size(), 12u);
    EXPECT_EQ(seq.step({}, out).value_or(WrittenSize::nothing()).size(), 8u);
    EXPECT_NE(seq.next_frame_hint(), nullptr);
    auto r = seq.step(attach_user_confirm(user), out);
    EXPECT_TRUE(r && r->is_nothing());
    out.clear();
    if (seq.state() != ChannelConnectionStateKind::SendChannelJoinRequest) return {};
    auto joins = seq.step({}, out);
    EXPECT_TRUE(joins);
    std::vector<std::uint16_t> ids;
    for (const auto& m : sent_mcs(out.filled())) {
        const auto& req = std::get<pdu::mcs::ChannelJoinRequest>(m.msg);
        EXPECT_EQ(req.initiator_id, user);
        ids.push_back(req.channel_id);
    }
    EXPECT_EQ(joins->size(), ids.size() * 12);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(ChannelConnection, JoinsTheIoAndUserChannelsInAnyOrder) {
    const std::uint16_t server_ids[] = {1004, 1007};  // the user channel may already be listed
    ChannelConnectionSequence seq{IO_CHANNEL, server_ids};
    core::WriteBuf out;
    EXPECT_EQ(to_joins(seq, out), (std::vector<std::uint16_t>{1003, 1004, 1007}));
    LogCapture logs;
    for (auto [id, initiator] :
         {std::pair{1007, USER_CHANNEL}, {1003, 1010}, {1004, USER_CHANNEL}}) {
        ASSERT_NE(seq.state(), ChannelConnectionStateKind::AllJoined);
        auto r = seq.step(channel_join_confirm(id, id, 0, initiator), out);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(seq.state(), ChannelConnectionStateKind::AllJoined);
    EXPECT_EQ(seq.user_channel_id(), USER_CHANNEL);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Inconsistent initiator ID for MCS Channel Join Confirm"});
    auto again = seq.step({}, out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "[all channels are already joined] general error");
}

TEST(ChannelConnection, SkippedJoinsEndWithTheAttachUserConfirm) {
    auto seq = ChannelConnectionSequence::skip_joins();
    core::WriteBuf out;
    EXPECT_TRUE(to_joins(seq, out).empty());
    EXPECT_EQ(seq.state(), ChannelConnectionStateKind::AllJoined);
    EXPECT_EQ(seq.next_frame_hint(), nullptr);
}

struct ConfirmFault {
    const char* name;
    std::vector<std::uint8_t> (*second)();
    const char* error;
};

TEST(ChannelConnection, FaultyConfirmsFailWithTheirTexts) {
    const ConfirmFault cases[] = {
        {"duplicate", [] { return channel_join_confirm(1003, 1003); },
         "[ChannelJoinConfirm] reason: unexpected requested_channel_id in MCS Channel Join "
         "Confirm: got 1003, "
         "expected one of: {1007}"},
        {"other channel ID, still awaited", [] { return channel_join_confirm(1007, 1003); },
         "[ChannelJoinConfirm] reason: a channel was joined with a different channel ID than "
         "requested: "
         "requested 1007, got 1003"},
        {"refused", [] { return channel_join_confirm(1007, 1007, 1); },
         "[ChannelJoinConfirm] reason: the server refused to join channel 1007: rt-domain-merging"},
        {"not a confirm", [] { return attach_user_confirm(); }, "[decode error] decode error"},
        {"truncated", [] { return std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x0F, 0x02}; },
         "[decode error] decode error"},
    };
    for (const auto& c : cases) {
        ChannelConnectionSequence seq{IO_CHANNEL, {}};
        core::WriteBuf out;
        to_joins(seq, out);
        ASSERT_TRUE(seq.step(channel_join_confirm(1003, 1003), out));
        auto r = seq.step(c.second(), out);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        EXPECT_EQ(seq.state(), ChannelConnectionStateKind::Consumed);
        EXPECT_EQ(seq.step({}, out).error().to_string(),
                  "[channel connection sequence state is consumed (this is a bug)] general error");
    }
}

TEST(ChannelConnection, RefusedAttachUserFailsTheConnection) {
    ChannelConnectionSequence seq{IO_CHANNEL, {}};
    core::WriteBuf out;
    ASSERT_TRUE(seq.step({}, out));
    ASSERT_TRUE(seq.step({}, out));
    auto r = seq.step(attach_user_confirm(USER_CHANNEL, 3), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "[AttachUserConfirm] reason: the server refused to attach the user: rt-no-such-channel");
}

}  // namespace
}  // namespace tessel::connector
