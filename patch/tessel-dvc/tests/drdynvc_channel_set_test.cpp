// The drdynvc client as one static channel among others: found by its type, fed chunks by
// channel ID, its answers framed for sending.
#include <gtest/gtest.h>

#include <vector>

#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tessel::dvc {
namespace {

using Vec = std::vector<std::uint8_t>;

class Display final : public DvcProcessor {
  public:
    std::string_view channel_name() const override {
        return "Microsoft::Windows::RDS::DisplayControl";
    }
    std::expected<DvcMessages, core::PduError> start(std::uint32_t) override {
        return DvcMessages{};
    }
    std::expected<DvcMessages, core::PduError> process(std::uint32_t, core::Bytes) override {
        return DvcMessages{};
    }
};

Vec chunk(const Vec& message) {
    Vec out(8 + message.size());
    core::WriteCursor w{out};
    (void)svc::ChannelPduHeader{static_cast<std::uint32_t>(message.size()),
                                svc::CHANNEL_FLAG_FIRST | svc::CHANNEL_FLAG_LAST}
        .encode(w);
    w.write_slice(message);
    return out;
}

TEST(DrdynvcInChannelSet, CreateRequestIsAnsweredOnTheDrdynvcChannel) {
    svc::StaticChannelSet set;
    auto client = std::make_unique<DrdynvcClient>();
    client->attach(std::make_unique<Display>());
    set.insert(std::move(client));
    set.set_user_channel_id(1007);
    ASSERT_TRUE(set.attach_channel_id(typeid(DrdynvcClient), 1004));
    EXPECT_EQ(set.channel_id_of<DrdynvcClient>(), 1004);

    const std::string name = "Microsoft::Windows::RDS::DisplayControl";
    Vec create = {0x10, 0x05};
    create.insert(create.end(), name.begin(), name.end());
    create.push_back(0);
    auto answer = set.process_chunk(1004, chunk(create));
    ASSERT_TRUE(answer) << answer.error().to_string_alternate();
    EXPECT_EQ(set.get<DrdynvcClient>()->channel_id_of<Display>(), 5u);

    auto frames = svc::chunk_and_encode(std::move(*answer), 1004, *set.user_channel_id());
    ASSERT_TRUE(frames) << frames.error().to_string();
    core::ReadCursor cur{*frames};
    auto frame = pdu::x224::X224<pdu::mcs::SendDataRequest>::decode(cur);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_TRUE(cur.is_empty());
    EXPECT_EQ(frame->pdu.initiator_id, 1007);
    EXPECT_EQ(frame->pdu.channel_id, 1004);
    EXPECT_EQ(Vec(frame->pdu.user_data.begin(), frame->pdu.user_data.end()),
              (Vec{0x06, 0, 0, 0, 0x03, 0, 0, 0, 0x10, 0x05, 0, 0, 0, 0}));
}

// xrdp's first message on drdynvc (recorded): a version 2 capability request with zero
// priority charges, in one chunk.
TEST(DrdynvcInChannelSet, AnswersXrdpsCapabilityRequest) {
    svc::StaticChannelSet set;
    set.insert(std::make_unique<DrdynvcClient>());
    set.attach_channel_ids(std::vector<std::uint16_t>{1005});
    const Vec recorded = {0x0c, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x50, 0x00,
                          0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto answer = set.process_chunk(1005, recorded);
    ASSERT_TRUE(answer) << answer.error().to_string_alternate();
    ASSERT_EQ(answer->size(), 1u);
    Vec bytes((*answer)[0].pdu().size());
    core::WriteCursor w{bytes};
    ASSERT_TRUE((*answer)[0].pdu().encode(w));
    EXPECT_EQ(bytes, (Vec{0x50, 0x00, 0x02, 0x00}));
    EXPECT_EQ(set.get<DrdynvcClient>()->version(), 2);
}

}  // namespace
}  // namespace tessel::dvc
