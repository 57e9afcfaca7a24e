// The remote file handle against a scripted server: request sizes, the write pipeline,
// reads, seeking, flushing, shutdown and release.
#include "corvash/sftp/file.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/hex.hpp"
#include "support/scripted_peer.hpp"

namespace corvash::sftp {
namespace {

using namespace std::chrono_literals;
using testing::get;

std::uint32_t id_of(const Packet& p) {
    return request_id(p).value_or(0);
}
Packet ok(std::uint32_t id) {
    return packet::Status{id, SftpStatusCode::Ok, "", ""};
}

asio::awaitable<std::expected<void, IoError>> write_all_of(SftpFile* f, Bytes data) {
    co_return co_await f->write_all(data);
}
asio::awaitable<std::expected<std::size_t, IoError>> write_some_of(SftpFile* f, Bytes data) {
    co_return co_await f->write_some(data);
}
asio::awaitable<std::expected<void, IoError>> flush_of(SftpFile* f) {
    co_return co_await f->flush();
}
asio::awaitable<std::expected<void, IoError>> shutdown_of(SftpFile* f) {
    co_return co_await f->shutdown();
}
asio::awaitable<std::expected<std::uint64_t, IoError>> seek_of(SftpFile* f, SeekFrom to) {
    co_return co_await f->seek(to);
}
// Reads into a buffer of `room` bytes; returns the count.
asio::awaitable<std::expected<std::size_t, IoError>> read_of(SftpFile* f, std::size_t room) {
    Bytes buf(room);
    co_return co_await f->read_some(buf);
}
asio::awaitable<std::expected<Handle, client::Error>> open_of(std::shared_ptr<RawSftpSession> raw) {
    co_return co_await raw->open("/f", kOpenWrite, {});
}

class File : public testing::ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        start();
        handshake();
    }
    std::unique_ptr<SftpFile> make(ExtensionRecord record = {}, Handle h = "12345678") {
        return std::make_unique<SftpFile>(raw_, std::move(h), std::move(record));
    }
};

TEST_F(File, LargeWriteIsSplitIntoFramesThatFitThePacketLimit) {
    auto f = make();
    auto fut =
        asio::co_spawn(pool_, write_all_of(f.get(), Bytes(1'000'000, 0x5A)), asio::use_future);
    ASSERT_TRUE(get(fut));
    EXPECT_EQ(f->position(), 1'000'000u) << "the position moves as writes are queued";
    EXPECT_EQ(f->outstanding_writes(), 4u);
    // 262,144 less the 25 bytes of WRITE framing and the 8-byte handle.
    const std::uint64_t full = 262'144 - 25 - 8;
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        auto body = peer_->read_frame();
        ASSERT_TRUE(body);
        EXPECT_LE(body->size() + 4, 262'144u) << "a full WRITE must fit the packet limit";
        auto w = std::get<packet::Write>(*decode_packet(*body));
        seen.emplace_back(w.offset, w.data.size());
        ids.push_back(w.id);
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::uint64_t, std::size_t>>{
                  {0, full}, {full, full}, {2 * full, full}, {3 * full, 1'000'000 - 3 * full}}));
    auto flushed = asio::co_spawn(pool_, flush_of(f.get()), asio::use_future);
    for (auto id : ids) reply(ok(id));
    EXPECT_TRUE(get(flushed));
    EXPECT_EQ(f->outstanding_writes(), 0u);
    EXPECT_FALSE(peer_->read_frame(200ms)) << "no fsync unless the server offers it";
}

TEST_F(File, WritesKeepPaceWithTheStreamAndEndWithIt) {
    // 4 MiB into a 1 MiB pipe the server does not read: the write waits for the stream
    // instead of piling frames into memory, and goes on as the server drains it.
    auto f = make();
    const std::size_t total = 4u << 20;
    auto fut = asio::co_spawn(pool_, write_all_of(f.get(), Bytes(total, 0x33)), asio::use_future);
    EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout) << "the stream is full";
    std::vector<std::uint32_t> ids;
    std::uint64_t next_offset = 0;
    for (int i = 0; i < 3; ++i) {
        auto w = std::get<packet::Write>(next_request());
        EXPECT_EQ(w.offset, next_offset) << "frames leave whole and in order";
        next_offset += w.data.size();
        ids.push_back(w.id);
    }
    for (auto id : ids) reply(ok(id));
    // The client now waits again on the full stream; a stream that dies under it must end
    // the wait with an error rather than hang.
    // Either order is a fault the client must survive: closing before it waits again or while
    // it waits; the pause makes the second, harder case the likely one, and neither can fail.
    std::this_thread::sleep_for(100ms);
    peer_->close_input();
    auto r = get(fut, 5s);
    ASSERT_FALSE(r) << "not everything can have reached the server";
    EXPECT_LT(f->position(), total);
    EXPECT_TRUE(raw_->is_closed());
}

TEST_F(File, WriteBacklogHoldsFurtherWritesSoThatSmallRequestsGoAhead) {
    // One handle fills the 1 MiB pipe the server does not read, and more of its data waits
    // unwritten in the queue: another handle's write is then held back, and a request queued
    // meanwhile leaves before it instead of behind it.
    auto a = make({}, "aaaa");
    auto b = make({}, "bbbb");
    auto filling =
        asio::co_spawn(pool_, write_all_of(a.get(), Bytes(3u << 19, 0x33)), asio::use_future);
    EXPECT_EQ(filling.wait_for(300ms), std::future_status::timeout) << "the stream is full";
    auto held = asio::co_spawn(pool_, write_some_of(b.get(), Bytes(10, 0x44)), asio::use_future);
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout)
        << "a write waits while the backlog is full";
    auto stat = raw_->send_request(raw_->next_request_id(), packet::Stat{0, "/small"});
    ASSERT_TRUE(stat);
    std::vector<std::string> order;  // "a", "b" or "stat", as the server reads them
    while (std::find(order.begin(), order.end(), "b") == order.end()) {
        auto p = next_request();
        if (const auto* w = std::get_if<packet::Write>(&p)) {
            order.push_back(w->handle == "aaaa" ? "a" : "b");
        } else if (std::holds_alternative<packet::Stat>(p)) {
            order.push_back("stat");
        } else {
            FAIL() << "unexpected request";
        }
        if (order.size() > 16) FAIL() << "the held write never left";
    }
    const auto at_stat = std::find(order.begin(), order.end(), "stat");
    ASSERT_NE(at_stat, order.end());
    EXPECT_LT(at_stat - order.begin(), std::find(order.begin(), order.end(), "b") - order.begin())
        << "the small request leaves ahead of the held write";
    EXPECT_EQ(get(held).value(), 10u);
    EXPECT_TRUE(get(filling));
}

asio::awaitable<std::expected<Handle, client::Error>> open_path(std::shared_ptr<RawSftpSession> raw,
                                                                std::string path,
                                                                std::uint32_t flags) {
    co_return co_await raw->open(std::move(path), flags, {});
}
asio::awaitable<std::expected<void, client::Error>> close_drained(
    std::shared_ptr<RawSftpSession> raw, Handle h) {
    co_return co_await raw->close_handle(std::move(h), QueueOrder::AheadOfWrites);
}

TEST_F(File, RequestsThatNeedNoQueuedWriteLeaveAheadOfIt) {
    // One handle's data fills the pipe the server does not read, and two WRITEs of another
    // handle wait in the queue. Of the requests queued after them, an OPEN that does not
    // truncate and the CLOSE of a handle whose writes are answered leave before those WRITEs;
    // a truncating OPEN and a plain request keep their place behind them.
    auto a = make({}, "aaaa");
    const std::size_t total = 3u << 19;
    auto filling =
        asio::co_spawn(pool_, write_all_of(a.get(), Bytes(total, 0x33)), asio::use_future);
    EXPECT_EQ(filling.wait_for(300ms), std::future_status::timeout) << "the stream is full";
    const Bytes chunk(100'000, 0x44);
    const std::string d = "dddd";
    const auto d_handle = std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    auto d1 = raw_->write(d_handle, 0, chunk);
    auto d2 = raw_->write(d_handle, chunk.size(), chunk);
    ASSERT_TRUE(d1 && d2);
    const std::size_t before = raw_->pending_requests();
    auto plain = raw_->send_request(raw_->next_request_id(), packet::Stat{0, "/plain"});
    ASSERT_TRUE(plain);
    auto truncating = asio::co_spawn(pool_, open_path(raw_, "/trunc", kOpenWrite | kOpenTruncate),
                                     asio::use_future);
    auto opening = asio::co_spawn(pool_, open_path(raw_, "/open", kOpenWrite), asio::use_future);
    auto closing = asio::co_spawn(pool_, close_drained(raw_, "cccc"), asio::use_future);
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] { return raw_->pending_requests() == before + 4; }, 10s, 5ms));

    std::vector<std::string> order;  // as the server reads them; a WRITE by its handle
    std::size_t data = 0;
    const auto requests = [&] {
        return order.size() - static_cast<std::size_t>(std::count(order.begin(), order.end(), "a"));
    };
    while (data < total || requests() < 4 + 2) {
        auto p = next_request();
        const auto id = id_of(p);
        if (const auto* w = std::get_if<packet::Write>(&p)) {
            if (w->handle == "aaaa") data += w->data.size();
            order.push_back(w->handle == "aaaa" ? "a" : "d");
            reply(ok(id));
        } else if (const auto* st = std::get_if<packet::Stat>(&p)) {
            order.push_back(st->path);
            reply(packet::Attrs{id, {}});
        } else if (const auto* o = std::get_if<packet::Open>(&p)) {
            order.push_back(o->filename);
            reply(packet::HandleReply{id, "h" + o->filename});
        } else if (std::holds_alternative<packet::Close>(p)) {
            order.emplace_back("close");
            reply(ok(id));
        } else {
            FAIL() << "unexpected request";
        }
        if (order.size() > 32) FAIL() << "a request never left";
    }
    const auto at = [&](const std::string& what) {
        return std::find(order.begin(), order.end(), what) - order.begin();
    };
    const auto last_d =
        order.size() - 1 -
        static_cast<std::size_t>(std::find(order.rbegin(), order.rend(), "d") - order.rbegin());
    std::string seen;
    for (const auto& o : order) seen += o + " ";
    EXPECT_LT(at("/open"), at("d")) << seen;
    EXPECT_LT(at("close"), at("d")) << seen;
    EXPECT_GT(at("/plain"), static_cast<long>(last_d)) << seen;
    EXPECT_GT(at("/trunc"), static_cast<long>(last_d)) << seen;
    EXPECT_TRUE(get(filling));
    EXPECT_TRUE(get(opening));
    EXPECT_TRUE(get(truncating));
    EXPECT_TRUE(get(closing));
}

TEST_F(File, ServerWriteLimitSizesRequests) {
    ExtensionRecord record;
    record.limits = ServerLimits{.max_write_len = 1000};
    auto f = make(record);
    EXPECT_EQ(f->write_request_len(5000), 1000u);
    ExtensionRecord small_packet;
    small_packet.max_packet = 100;
    EXPECT_EQ(make(small_packet)->write_request_len(5000), 100u - 25 - 8);
    small_packet.max_packet = 20;
    EXPECT_EQ(make(small_packet)->write_request_len(5000), 0u);
}

TEST_F(File, NinthWriteWaitsForTheOldestAndReportsItsFailure) {
    auto f = make();
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        auto fut = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(10, 1)), asio::use_future);
        ASSERT_EQ(get(fut).value(), 10u);
        ids.push_back(id_of(next_request()));
    }
    auto ninth = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(10, 1)), asio::use_future);
    EXPECT_EQ(ninth.wait_for(200ms), std::future_status::timeout) << "eight are in flight";
    reply(packet::Status{ids[0], SftpStatusCode::Failure, "disk full", "en"});
    auto r = get(ninth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "disk full") << "the server's message alone";
    EXPECT_FALSE(peer_->read_frame(200ms)) << "nothing of the ninth write is sent";
    EXPECT_EQ(f->position(), 80u);
}

TEST_F(File, ReadsAskForWhatFitsAndRefuseOverlongData) {
    ExtensionRecord record;
    record.limits = ServerLimits{.max_read_len = 32768};
    auto f = make(record);
    auto r1 = asio::co_spawn(pool_, read_of(f.get(), 131072), asio::use_future);
    auto req = std::get<packet::Read>(next_request());
    EXPECT_EQ(req.len, 32768u);
    reply(packet::Data{req.id, Bytes(100, 7)});
    EXPECT_EQ(get(r1).value(), 100u);
    EXPECT_EQ(f->position(), 100u);

    auto r2 = asio::co_spawn(pool_, read_of(f.get(), 50), asio::use_future);
    req = std::get<packet::Read>(next_request());
    EXPECT_EQ(req.len, 50u);
    EXPECT_EQ(req.offset, 100u);
    reply(packet::Data{req.id, Bytes(51, 7)});  // one byte more than asked for
    auto overlong = get(r2);
    ASSERT_FALSE(overlong);
    EXPECT_EQ(overlong.error().text, "server sent more data than requested");
    EXPECT_EQ(f->position(), 100u);

    auto r3 = asio::co_spawn(pool_, read_of(f.get(), 50), asio::use_future);
    reply(packet::Status{id_of(next_request()), SftpStatusCode::Eof, "", ""});
    EXPECT_EQ(get(r3).value(), 0u) << "end of file";
    EXPECT_EQ(f->position(), 100u);

    ExtensionRecord none;
    EXPECT_EQ(make(none)->read_request_len(1 << 20), 262'144u - 9);
    ExtensionRecord generous;
    generous.limits = ServerLimits{.max_read_len = 4u << 20};
    EXPECT_EQ(make(generous)->read_request_len(8u << 20), 262'144u - 9)
        << "a reply larger than the packet size would be refused by the reader";
}

TEST_F(File, SeekFromEachOrigin) {
    auto f = make();
    FileAttributes four;
    four.size = 4;
    struct Row {
        SeekFrom to;
        std::optional<FileAttributes> fstat;  // reply to the FSTAT a seek from the end sends
        std::string expected;                 // position or error text
    } rows[] = {
        {SeekFrom::start(10), {}, "10"},
        {SeekFrom::current(-3), {}, "7"},
        {SeekFrom::current(-8), {}, "cannot move file pointer before the beginning"},
        {SeekFrom::end(-1), four, "3"},
        {SeekFrom::end(-10), four, "cannot move file pointer before the beginning"},
        {SeekFrom::end(0), FileAttributes{}, "file size unknown"},
    };
    for (const auto& row : rows) {
        auto fut = asio::co_spawn(pool_, seek_of(f.get(), row.to), asio::use_future);
        if (row.fstat) reply(packet::Attrs{id_of(next_request()), *row.fstat});
        auto r = get(fut);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().text, row.expected);
    }
}

TEST_F(File, FlushSyncsWhenOfferedAndStopsAtTheFirstFailedWrite) {
    ExtensionRecord record;
    record.fsync = true;
    auto f = make(record);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto fut = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(4, 2)), asio::use_future);
        ASSERT_TRUE(get(fut));
        ids.push_back(id_of(next_request()));
    }
    auto flushed = asio::co_spawn(pool_, flush_of(f.get()), asio::use_future);
    for (auto id : ids) reply(ok(id));
    auto sync = next_request();
    ASSERT_TRUE(std::holds_alternative<packet::Extended>(sync));
    EXPECT_EQ(std::get<packet::Extended>(sync).request, "fsync@openssh.com");
    EXPECT_EQ(std::get<packet::Extended>(sync).data,
              testing::hex("00 00 00 08 31 32 33 34 35 36 37 38"));
    reply(ok(id_of(sync)));
    EXPECT_TRUE(get(flushed));

    ids.clear();
    for (int i = 0; i < 2; ++i) {
        auto fut = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(4, 2)), asio::use_future);
        ASSERT_TRUE(get(fut));
        ids.push_back(id_of(next_request()));
    }
    auto failing = asio::co_spawn(pool_, flush_of(f.get()), asio::use_future);
    reply(packet::Status{ids[0], SftpStatusCode::PermissionDenied, "read-only", ""});
    auto r = get(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "read-only");
    EXPECT_EQ(f->outstanding_writes(), 1u) << "the younger reply stays queued";
    reply(ok(ids[1]));
}

TEST_F(File, ShutdownClosesOnceAndReleaseClosesAndCounts) {
    auto opened = asio::co_spawn(pool_, open_of(raw_), asio::use_future);
    reply(packet::HandleReply{id_of(next_request()), "fh"});
    auto handle = get(opened);
    ASSERT_TRUE(handle);
    EXPECT_EQ(raw_->open_handles(), 1u);
    {
        auto f = make({}, *handle);
        auto fut = asio::co_spawn(pool_, shutdown_of(f.get()), asio::use_future);
        auto close = next_request();
        ASSERT_TRUE(std::holds_alternative<packet::Close>(close));
        reply(ok(id_of(close)));
        EXPECT_TRUE(get(fut));
        EXPECT_TRUE(f->closed());
        EXPECT_EQ(raw_->open_handles(), 0u);
    }
    EXPECT_FALSE(peer_->read_frame(200ms)) << "a closed file sends no second CLOSE";

    // A file dropped without a shutdown is closed by a task of its own, behind its writes,
    // and its CLOSE still counts.
    opened = asio::co_spawn(pool_, open_of(raw_), asio::use_future);
    reply(packet::HandleReply{id_of(next_request()), "gh"});
    handle = get(opened);
    ASSERT_TRUE(handle);
    {
        auto f = make({}, *handle);
        auto fut = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(4, 2)), asio::use_future);
        ASSERT_TRUE(get(fut));
    }
    auto write = next_request();
    auto close = next_request();
    ASSERT_TRUE(std::holds_alternative<packet::Write>(write));
    ASSERT_TRUE(std::holds_alternative<packet::Close>(close));
    EXPECT_EQ(std::get<packet::Close>(close).handle, "gh");
    reply(ok(id_of(write)));
    reply(ok(id_of(close)));
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return raw_->open_handles() == 0; }, 10s, 5ms));
    EXPECT_EQ(raw_->open_handles(), 0u);
}

TEST_F(File, WriteAckLostWithTheSessionIsAnError) {
    auto f = make();
    auto fut = asio::co_spawn(pool_, write_some_of(f.get(), Bytes(4, 2)), asio::use_future);
    ASSERT_TRUE(get(fut));
    (void)next_request();
    peer_->close_output();
    auto flushed = asio::co_spawn(pool_, flush_of(f.get()), asio::use_future);
    auto r = get(flushed, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "session closed");
}

// A server that takes a WRITE and never answers it: the wait for its status ends after the
// request limit, counted from when the frame was written, so a silent server fails the
// write instead of holding it for ever.
class QuietServerFile : public testing::ScriptedPeerTest {
  protected:
    void SetUp() override {
        ScriptedPeerTest::SetUp();
        start({.request_timeout = 1s});  // long enough for the handshake on a busy machine
        handshake();
    }
};

TEST_F(QuietServerFile, UnansweredWriteFailsAfterTheRequestLimit) {
    SftpFile f(raw_, "12345678", {});
    const auto began = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(pool_, write_some_of(&f, Bytes(4, 2)), asio::use_future);
    ASSERT_TRUE(get(fut));
    ASSERT_TRUE(std::holds_alternative<packet::Write>(next_request()));
    auto flushed = asio::co_spawn(pool_, flush_of(&f), asio::use_future);
    auto r = get(flushed, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "the limit was waited out";
    EXPECT_EQ(f.outstanding_writes(), 0u) << "the expired write is given up";
}

}  // namespace
}  // namespace corvash::sftp
