// The ping command against this machine's loopback addresses (no packet leaves loopback), a
// name that cannot resolve, argument errors, and the echo message checks.
#include <set>

#include <gtest/gtest.h>

#include "support/command_app.hpp"
#include "util/net/icmp_echo.hpp"

namespace tolvarin::util::net {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

TEST(Ping, ReportsEachAddressOnceThenAnswersNull) {
    CommandApp app;
    const auto ch = app.new_channel_id();
    const std::vector<std::string> addrs = {"127.0.0.1", "::1", "localhost", "nowhere.invalid",
                                            "127.0.0.1"};
    const auto start = std::chrono::steady_clock::now();
    auto a = app.call("ping", {{"addrs", addrs}, {"ch", CommandApp::channel_ref(ch)}}, "main", 20s);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "all at once, 2 seconds each";
    auto messages = app.messages(ch);
    ASSERT_EQ(messages.size(), addrs.size());
    std::multiset<std::string> seen;
    for (const auto& m : messages) {
        const Json j = m.json();
        SCOPED_TRACE(j.dump());
        ASSERT_TRUE(j.is_object());
        ASSERT_EQ(j.size(), 2u);
        const std::string addr = j["addr"].get<std::string>();
        seen.insert(addr);
        if (addr == "nowhere.invalid") {
            EXPECT_TRUE(j["delay"].is_null());
        } else {
            ASSERT_TRUE(j["delay"].is_number());
            EXPECT_GE(j["delay"].get<double>(), 0.0);
            EXPECT_LT(j["delay"].get<double>(), 2000.0);
        }
    }
    EXPECT_EQ(seen, std::multiset<std::string>(addrs.begin(), addrs.end()));
}

TEST(Ping, ArgumentErrorsOnly) {
    CommandApp app;
    const auto ch = app.new_channel_id();
    auto empty = app.call("ping", {{"addrs", Json::array()}, {"ch", CommandApp::channel_ref(ch)}});
    EXPECT_EQ(empty.text, "null");
    EXPECT_TRUE(app.messages(ch).empty());
    for (const Json& bad : {Json("127.0.0.1"), Json::array({1}), Json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        auto a = app.call("ping", {{"addrs", bad}, {"ch", CommandApp::channel_ref(ch)}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.string().rfind("invalid args `addrs` for command `ping`: ", 0), 0u) << a.text;
    }
}

TEST(IcmpEcho, RequestAndReplyChecks) {
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    auto v4 = echo_request(false, 0x1234, 1, payload);
    ASSERT_EQ(v4.size(), kEchoHeader + 3);
    // A correct checksum sums (with itself) to 0xFFFF.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < v4.size(); i += 2)
        sum += static_cast<std::uint32_t>(v4[i] << 8U | (i + 1 < v4.size() ? v4[i + 1] : 0));
    while (sum >> 16U) sum = (sum & 0xFFFFU) + (sum >> 16U);
    EXPECT_EQ(sum, 0xFFFFU);
    EXPECT_EQ(echo_request(true, 0x1234, 1, payload)[0], kEchoRequestV6);

    auto reply = [](std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
        return std::vector<std::uint8_t>{type,
                                         0,
                                         0,
                                         0,
                                         std::uint8_t(id >> 8),
                                         std::uint8_t(id),
                                         std::uint8_t(seq >> 8),
                                         std::uint8_t(seq)};
    };
    std::vector<std::uint8_t> ip(20, 0);
    ip[0] = 0x45;
    auto with_ip = ip;
    const auto r = reply(kEchoReplyV4, 0x1234, 1);
    with_ip.insert(with_ip.end(), r.begin(), r.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool v6, ip_header, check_id, want;
    };
    const Case cases[] = {
        {"v4 reply", reply(kEchoReplyV4, 0x1234, 1), false, false, true, true},
        {"v4 reply behind its IP header", with_ip, false, true, true, true},
        {"our own request", reply(kEchoRequestV4, 0x1234, 1), false, false, true, false},
        {"another identifier", reply(kEchoReplyV4, 0x9999, 1), false, false, true, false},
        {"another identifier, kernel's choice", reply(kEchoReplyV4, 0x9999, 1), false, false, false,
         true},
        {"another sequence", reply(kEchoReplyV4, 0x1234, 2), false, false, true, false},
        {"v6 reply", reply(kEchoReplyV6, 0x1234, 1), true, false, true, true},
        {"v4 type on v6", reply(kEchoReplyV4, 0x1234, 1), true, false, true, false},
        {"truncated", {kEchoReplyV4, 0, 0, 0, 0x12}, false, false, true, false},
        {"IP header only", ip, false, true, true, false},
        {"empty", {}, false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_echo_reply(c.packet, c.v6, c.ip_header, c.check_id, 0x1234, 1), c.want);
    }
}

}  // namespace
}  // namespace tolvarin::util::net
