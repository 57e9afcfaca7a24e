// Session start against a scripted server: extension flags, the limits request and how its
// values are taken, and a server that never answers.
#include "corvash/sftp/session.hpp"

#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"

namespace corvash::sftp {
namespace {

using namespace std::chrono_literals;
using testing::get;

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, client::Error>> start_on(
    std::unique_ptr<ByteStream> stream, SessionOptions options) {
    co_return co_await SftpSession::start(std::move(stream), options);
}

Bytes limits_data(std::uint64_t packet, std::uint64_t read, std::uint64_t write,
                  std::uint64_t handles) {
    Bytes b;
    for (auto v : {packet, read, write, handles}) put_u64(b, v);
    return b;
}

class SessionStart : public testing::ScriptedPeerTest {
  protected:
    std::future<std::expected<std::shared_ptr<SftpSession>, client::Error>> begin(
        SessionOptions options = {}) {
        return asio::co_spawn(pool_, start_on(peer_->take_stream(), options), asio::use_future);
    }
};

TEST_F(SessionStart, ReadsFlagsAndTakesTheServersLimits) {
    struct Row {
        const char* name;
        Extensions ext;
        std::optional<Bytes> limits;  // answer to the limits request, when one is expected
        std::uint32_t max_packet;
        std::optional<ServerLimits> record;
        bool fsync, hardlink, statvfs, posix_rename = false;
    } rows[] = {
        {"no pairs", {}, {}, 262'144, {}, false, false, false},
        {"flags by exact value",
         {{"fsync@openssh.com", "1"},
          {"hardlink@openssh.com", "1"},
          {"statvfs@openssh.com", "2"},
          {"posix-rename@openssh.com", "1"}},
         {},
         262'144,
         {},
         true,
         true,
         true,
         true},
        {"other values do not count",
         {{"fsync@openssh.com", "2"},
          {"limits@openssh.com", "2"},
          {"statvfs@openssh.com", "1"},
          {"posix-rename@openssh.com", "11"}},
         {},
         262'144,
         {},
         false,
         false,
         false},
        {"small packet limit, zeros absent",
         {{"limits@openssh.com", "1"}},
         limits_data(32'768, 0, 30'000, 0),
         32'768,
         ServerLimits{.max_packet_len = 32'768, .max_write_len = 30'000},
         false,
         false,
         false},
        {"huge packet limit keeps the default",
         {{"limits@openssh.com", "1"}},
         limits_data(1ULL << 33, 1 << 20, 1 << 20, 64),
         262'144,
         ServerLimits{1ULL << 33, 1 << 20, 1 << 20, 64},
         false,
         false,
         false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        peer_ = std::make_unique<testing::RawPeer>(pool_.get_executor());
        auto fut = begin();
        ASSERT_TRUE(std::holds_alternative<packet::Init>(next_request()));
        reply(packet::Version{3, row.ext});
        if (row.limits) {
            auto req = std::get<packet::Extended>(next_request());
            EXPECT_EQ(req.request, "limits@openssh.com");
            EXPECT_TRUE(req.data.empty());
            reply(packet::ExtendedReply{req.id, *row.limits});
        }
        auto s = get(fut);
        ASSERT_TRUE(s) << to_string(s.error());
        const auto& ext = (*s)->extensions();
        EXPECT_EQ(ext.max_packet, row.max_packet);
        EXPECT_EQ(ext.limits, row.record);
        EXPECT_EQ((*s)->raw()->limits(), row.record.value_or(ServerLimits{}));
        EXPECT_EQ(ext.fsync, row.fsync);
        EXPECT_EQ(ext.hardlink, row.hardlink);
        EXPECT_EQ(ext.statvfs, row.statvfs);
        EXPECT_EQ(ext.posix_rename, row.posix_rename);
        EXPECT_EQ(ext.max_inflight_writes, 8u);
        if (!row.limits) {
            EXPECT_FALSE(peer_->read_frame(100ms)) << "no limits request";
        }
    }
}

TEST_F(SessionStart, FailsOnSilenceAWrongReplyOrAFailedLimitsRequest) {
    SessionOptions quick;
    quick.raw.request_timeout = 200ms;
    {
        auto fut = begin(quick);
        (void)next_request();
        auto s = get(fut);
        ASSERT_FALSE(s);
        EXPECT_EQ(to_string(s.error()), "Timeout");
    }
    peer_ = std::make_unique<testing::RawPeer>(pool_.get_executor());
    {
        auto fut = begin();  // the default limit: a busy machine must not turn this into a timeout
        (void)next_request();
        reply(packet::Version{3, {{"limits@openssh.com", "1"}}});
        auto req = next_request();
        reply(packet::Status{request_id(req).value(), SftpStatusCode::OpUnsupported, "no", ""});
        auto s = get(fut);
        ASSERT_FALSE(s);
        EXPECT_EQ(to_string(s.error()), "Operation unsupported: no");
    }
}

}  // namespace
}  // namespace corvash::sftp
