// The monitor layout through the active stage: nothing until the server opens the display
// control channel, then one frame on the drdynvc static channel.
#include <gtest/gtest.h>

#include <algorithm>

#include "frames.hpp"
#include "log_capture.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/dvc/pdu.hpp"

namespace tessel::session {
namespace {

using namespace testing;
namespace dc = displaycontrol;

constexpr std::uint16_t DRDYNVC_CHANNEL = 1005;

ActiveStage stage_with_display_control() {
    auto result = stage_result();
    auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
    drdynvc->attach(std::make_unique<dc::DisplayControlClient>(nullptr));
    result.static_channels.insert(std::move(drdynvc));
    result.static_channels.attach_channel_id(std::type_index(typeid(dvc::DrdynvcClient)),
                                             DRDYNVC_CHANNEL);
    result.static_channels.set_user_channel_id(USER_CHANNEL);
    return ActiveStage{std::move(result)};
}

template <class T>
Buf drdynvc_chunk(const T& pdu) {
    const Buf body = *core::encode_vec(pdu);
    Buf chunk;
    put32(chunk, static_cast<std::uint32_t>(body.size()));
    put32(chunk, 3);  // first and last
    chunk.insert(chunk.end(), body.begin(), body.end());
    return mcs_frame(DRDYNVC_CHANNEL, chunk);
}

TEST(DisplayControl, LayoutIsSentOnlyOnceTheChannelIsOpen) {
    ActiveStage stage = stage_with_display_control();
    DecodedImage image{ImagePixelFormat::Rgba, 64, 64};
    auto before = stage.encode_monitor_layout(1920, 1080);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->has_value());

    ASSERT_TRUE(stage.process(image, FrameAction::X224, drdynvc_chunk(dvc::CapabilitiesRequest{})));
    dvc::CreateRequest create;
    create.channel_id = 7;
    create.channel_name = std::string{dc::CHANNEL_NAME};
    auto opened = stage.process(image, FrameAction::X224, drdynvc_chunk(create));
    ASSERT_TRUE(opened) << opened.error();

    Warnings warnings;
    auto layout = stage.encode_monitor_layout(1921, 1080, 100);
    ASSERT_TRUE(layout) << layout.error();
    ASSERT_TRUE(layout->has_value());
    const Buf& frame = **layout;
    // The last 56 bytes are the layout PDU of one monitor, width lowered to 1,920.
    ASSERT_GT(frame.size(), 56u);
    const Buf pdu(frame.end() - 56, frame.end());
    EXPECT_EQ(pdu[0], 2);
    EXPECT_EQ(pdu[4], 56);
    EXPECT_EQ(pdu[28] | (pdu[29] << 8), 1920);
    EXPECT_EQ(
        warnings.messages(),
        std::vector<std::string>{"Monitor width cannot be odd, adjusting from [1921] to [1920]"});

    auto bad = stage.encode_monitor_layout(199, 1080);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "[encode error] encode error");
    auto tall = stage.encode_monitor_layout(8193, 8193);
    ASSERT_FALSE(tall);  // 8,192 wide, but 8,193 high
}

}  // namespace
}  // namespace tessel::session
