#include "tessel/pdu/fast_path/frame_size.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::pdu {
namespace {

using Vec = std::vector<std::uint8_t>;

TEST(DetectFrameSize, AnswersNeedMoreOrKindAndLength) {
    struct Case {
        Vec bytes;
        std::optional<FrameSize> want;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{0x00}, std::nullopt},
        {{0x00, 0x85}, std::nullopt},
        {{0x00, 0x09}, FrameSize{FrameKind::FastPath, 9}},
        {{0xC4, 0x81, 0x02}, FrameSize{FrameKind::FastPath, 0x102}},
        {{0x03, 0x00, 0x01}, std::nullopt},
        {{0x03, 0x00, 0x01, 0x2C}, FrameSize{FrameKind::X224, 300}},
    };
    for (const auto& c : cases) {
        auto r = detect_frame_size(c.bytes);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.want) << c.bytes.size();
    }
}

TEST(DetectFrameSize, RefusesOtherActionsAndTpktVersions) {
    EXPECT_EQ(detect_frame_size(Vec{0x01, 0x05}).error().to_string(),
              "[tessel_pdu::find_size] invalid `fpOutputHeader`: invalid action");
    EXPECT_EQ(detect_frame_size(Vec{0x02}).error().to_string(),
              "[tessel_pdu::find_size] invalid `fpOutputHeader`: invalid action");
    EXPECT_EQ(detect_frame_size(Vec{0x07, 0, 0, 4}).error().to_string(),
              "[TPKT version] unsupported version (7)");
}

}  // namespace
}  // namespace tessel::pdu
