#include "tessel/connector/frame_hint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::connector {
namespace {

using V = std::vector<std::uint8_t>;

struct HintCase {
    V bytes;
    std::optional<FrameSize> size;  // nullopt with error empty: need more
    std::string error;
};

void check(const PduSizeHint& hint, const std::vector<HintCase>& cases) {
    for (const auto& c : cases) {
        auto r = hint.frame_size(c.bytes);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << testing::PrintToString(c.bytes);
            EXPECT_EQ(r.error().to_string_alternate(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.size) << testing::PrintToString(c.bytes);
    }
}

TEST(X224Hint, TellsTpktAndFastPathFrames) {
    check(X224_HINT,
          {
              {{}, std::nullopt, ""},
              {{0x03, 0x00}, std::nullopt, ""},
              {{0x03, 0x00, 0x00, 0x13}, FrameSize{true, 19}, ""},
              {{0x02, 0x00, 0x00, 0x13}, std::nullopt, "[fpOutputHeader] invalid message type (2)"},
              {{0x07, 0x00, 0x00, 0x13}, std::nullopt, "[TPKT version] unsupported version (7)"},
              {{0x00}, std::nullopt, ""},
              {{0x00, 0x10}, FrameSize{false, 0x10}, ""},
              {{0x00, 0x85}, std::nullopt, ""},
              {{0x00, 0x85, 0x10}, FrameSize{false, 0x510}, ""},
          });
}

TEST(CredsspTsRequestHint, ReadsTheSequenceHeader) {
    check(CREDSSP_TS_REQUEST_HINT, {
                                       {{}, std::nullopt, ""},
                                       {{0x30}, std::nullopt, ""},
                                       {{0x30, 0x05}, FrameSize{true, 7}, ""},
                                       {{0x30, 0x81}, std::nullopt, ""},
                                       {{0x30, 0x81, 0x90}, FrameSize{true, 147}, ""},
                                       {{0x30, 0x82, 0x01}, std::nullopt, ""},
                                       {{0x30, 0x82, 0x01, 0x00}, FrameSize{true, 260}, ""},
                                       // Longer length forms than needed: the header present
                                       // counts, or the next frame would start too early.
                                       {{0x30, 0x81, 0x05}, FrameSize{true, 8}, ""},
                                       {{0x30, 0x82, 0x00, 0x05}, FrameSize{true, 9}, ""},
                                       {{0x30, 0x82, 0x00, 0x90}, FrameSize{true, 148}, ""},
                                       {{0x31, 0x05},
                                        std::nullopt,
                                        "[CredsspTsRequestHint] other (invalid sequence tag "
                                        "identifier), caused by: invalid sequence "
                                        "tag identifier"},
                                       {{0x30, 0x83, 0, 0, 0},
                                        std::nullopt,
                                        "[CredsspTsRequestHint] other (invalid length of the "
                                        "length), caused by: invalid length of "
                                        "the length"},
                                       {{0x30, 0x82, 0xFF, 0xFF},
                                        std::nullopt,
                                        "[CredsspTsRequestHint] other (the length is too big), "
                                        "caused by: the length is too big"},
                                   });
}

TEST(SanitizeServerName, KeepsTheHostWithoutPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"server:3389", "server"},
        {"10.0.0.5:3389", "10.0.0.5"},
        {"[fe80::1]:3389", "fe80::1"},
        {"fe80::1", "fe80::1"},
        {"host", "host"},
        {"a:b:c", "a:b"},
        {"[fe80:0::1]:1", "fe80::1"},
        {"host:", "host"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_server_name(in), out) << in;
}

}  // namespace
}  // namespace tessel::connector
