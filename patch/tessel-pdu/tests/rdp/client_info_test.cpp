// Client Info PDU: layout, flags, the optional tail, and the redacted text form.
#include "tessel/pdu/rdp/client_info.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::pdu::rdp {
namespace {

using pdu::testing::hex;

ClientInfoPdu sample() {
    ClientInfoPdu p;
    p.client_info.flags = 0x00430173;
    p.client_info.credentials = {"user", core::SecretString{"s3cret"}, std::string("DOM")};
    p.client_info.extra_info.address = "10.0.0.1";
    p.client_info.extra_info.dir = "C:\\dir";
    p.client_info.extra_info.optional_data.timezone = TimezoneInfo{};
    p.client_info.extra_info.optional_data.session_id = 0;
    p.client_info.extra_info.optional_data.performance_flags = PerformanceFlags{0x80};
    return p;
}

TEST(ClientInfo, LayoutAndRoundTrip) {
    const ClientInfoPdu p = sample();
    auto bytes = core::encode_vec(p);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), p.size());
    // Security header, code page, flags, then the five lengths without terminators.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 22),
              hex("40 00 00 00 00 00 00 00 73 01 43 00 06 00 08 00 0c 00 00 00 00 00"));
    // Domain "DOM" in UTF-16 with its terminator follows.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin() + 22, bytes->begin() + 30),
              hex("44 00 4f 00 4d 00 00 00"));
    auto back = core::decode<ClientInfoPdu>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->client_info.credentials.username, "user");
    EXPECT_EQ(back->client_info.credentials.password.expose(), "s3cret");
    EXPECT_EQ(back->client_info.extra_info, p.client_info.extra_info);
    pdu::testing::expect_truncations_fail_and_flips_survive(
        std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 60),
        [](core::ReadCursor& c) { return ClientInfoPdu::decode(c); });
}

TEST(ClientInfo, CompressionBitsAndOptionalTail) {
    struct Case {
        std::optional<CompressionType> type;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {std::nullopt, 0x00430173},
        {CompressionType::K8, 0x00430173 | 0x80},
        {CompressionType::Rdp61, 0x00430173 | 0x80 | (3u << 9)},
    };
    for (const auto& c : cases) {
        ClientInfoPdu p = sample();
        p.client_info.compression_type = c.type;
        EXPECT_EQ(p.client_info.wire_flags(), c.flags);
        auto back =
            core::decode<ClientInfoPdu>(core::encode_vec(p).value_or(std::vector<std::uint8_t>{}));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->client_info.compression_type, c.type);
    }
    // Only a late optional field: the earlier ones are written as zero.
    ClientInfoPdu late = sample();
    late.client_info.extra_info.optional_data = {};
    const std::size_t base = late.size();
    late.client_info.extra_info.optional_data.performance_flags = PerformanceFlags{1};
    EXPECT_EQ(late.size(), base + TimezoneInfo::SIZE + 4 + 4);
    // A reconnect cookie of the wrong length is refused.
    late.client_info.extra_info.optional_data.reconnect_cookie = std::vector<std::uint8_t>(27);
    auto bad = core::encode_vec(late);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "[ClientInfoPdu] invalid `autoReconnectCookie`: must be 28 bytes");
}

TEST(ClientInfo, TextFormNeverShowsThePassword) {
    const std::string text = sample().to_string();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("password: <redacted>"), std::string::npos);
    EXPECT_NE(text.find("username: \"user\""), std::string::npos);
}

TEST(ClientInfo, FramedForTheIoChannelAndWipedAfterwards) {
    core::WriteBuf buf;
    auto n = encode_client_info(1007, 1003, sample(), buf);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, sample().size() + 15);  // more than 127 bytes: two PER length bytes
    EXPECT_EQ(buf.filled()[7], 0x64);
    const std::string_view raw(reinterpret_cast<const char*>(buf.filled().data()),
                               buf.filled_len());
    const auto utf16_secret = std::string(
        "s\0"
        "3\0"
        "c\0"
        "r\0"
        "e\0"
        "t\0",
        12);
    EXPECT_NE(raw.find(utf16_secret), std::string_view::npos);
    const std::uint8_t* data = buf.filled().data();
    const std::size_t len = buf.filled_len();
    buf.wipe();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(data), len).find(utf16_secret),
              std::string_view::npos);
}

}  // namespace
}  // namespace tessel::pdu::rdp
