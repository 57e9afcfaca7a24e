// The framed transport over a scripted in-memory stream.
#include "tessel/async/framed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

namespace tessel::async {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each read hands out (at most) the next scripted chunk; an empty script is the end of the
// stream. Writes take at most `write_piece` bytes each.
struct ScriptedStream final : stream::AsyncStream {
    ScriptedStream(boost::asio::io_context& context, std::deque<Bytes> script)
        : io(context), chunks(std::move(script)) {}

    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
        ++reads;
        if (chunks.empty()) co_return std::size_t{0};
        auto& c = chunks.front();
        const std::size_t n = std::min(into.size(), c.size());
        std::copy_n(c.begin(), n, into.begin());
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.empty()) chunks.pop_front();
        co_return n;
    }
    boost::asio::awaitable<IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> bytes) override {
        if (flushed) written_after_flush = true;
        const std::size_t n = std::min(bytes.size(), write_piece);
        written.insert(written.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(n));
        ++writes;
        co_return n;
    }
    boost::asio::awaitable<IoResult<void>> flush() override {
        flushed = true;
        flushed_at = written.size();
        co_return IoResult<void>{};
    }
    boost::asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    boost::asio::any_io_executor get_executor() override { return io.get_executor(); }

    boost::asio::io_context& io;
    std::deque<Bytes> chunks;
    std::size_t write_piece = 1 << 20;
    int reads = 0;
    int writes = 0;
    bool flushed = false;
    bool written_after_flush = false;
    std::size_t flushed_at = 0;
    Bytes written;
};

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

struct FramedFixture : ::testing::Test {
    Framed make(std::deque<Bytes> chunks, Bytes leftover = {}) {
        auto s = std::make_unique<ScriptedStream>(io, std::move(chunks));
        script = s.get();
        return Framed(std::move(s), leftover);
    }
    boost::asio::io_context io;
    ScriptedStream* script = nullptr;
};

const Bytes TS_REQUEST = {0x30, 0x03, 0xA0, 0x01, 0x02};

TEST_F(FramedFixture, FrameArrivingByteByByteIsReturnedOnceWhole) {
    std::deque<Bytes> chunks;
    for (auto b : TS_REQUEST) chunks.push_back({b});
    auto framed = make(chunks);
    auto frame = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->to_vector(), TS_REQUEST);
    EXPECT_EQ(script->reads, 5);
    EXPECT_TRUE(framed.peek().empty());
}

TEST_F(FramedFixture, TwoFramesInOneReadNeedOneStreamRead) {
    Bytes both = TS_REQUEST;
    both.insert(both.end(), {0x30, 0x00});
    auto framed = make({both});
    auto first = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_TRUE(first);
    // The read reserved 64 bytes, so one read brought in both frames.
    auto second = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->to_vector(), (Bytes{0x30, 0x00}));
    EXPECT_EQ(script->reads, 1);
    // The first frame is still intact: it shares the block, it was not overwritten.
    EXPECT_EQ(first->to_vector(), TS_REQUEST);
}

TEST_F(FramedFixture, ReadExactEdges) {
    auto framed = make({{1, 2, 3}});
    auto none = run(io, framed.read_exact(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(script->reads, 0);
    auto short_read = run(io, framed.read_exact(5));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), stream::IoKind::UnexpectedEof);
    EXPECT_EQ(short_read.error().to_string(), "not enough bytes");
    // The partial bytes stay buffered.
    EXPECT_EQ(Bytes(framed.peek().begin(), framed.peek().end()), (Bytes{1, 2, 3}));
}

TEST_F(FramedFixture, EarlyUserAuthResultWaitsForFourBytes) {
    auto framed = make({{5}, {0}, {0, 0}});
    auto frame = run(io, framed.read_by_hint(CREDSSP_EARLY_USER_AUTH_RESULT_HINT));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->to_vector(), (Bytes{5, 0, 0, 0}));
}

// A size hint that matches only frames starting with 0xAA, each of two bytes.
struct OnlyAaHint final : PduHint {
    connector::FrameSizeResult frame_size(core::Bytes b) const override {
        if (b.empty()) return std::nullopt;
        return connector::FrameSize{b[0] == 0xAA, 2};
    }
    std::string_view debug_name() const override { return "OnlyAaHint"; }
};

TEST_F(FramedFixture, UnmatchedFrameIsDroppedAndTheNextExamined) {
    auto framed = make({{0x01, 0x02, 0xAA, 0x03}});
    auto frame = run(io, framed.read_by_hint(OnlyAaHint{}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->to_vector(), (Bytes{0xAA, 0x03}));
}

TEST_F(FramedFixture, SizeErrorFailsWithoutFurtherReads) {
    auto framed = make({{0x02, 0x03}}, {0x31, 0x05});
    auto frame = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), stream::IoKind::Other);
    EXPECT_NE(frame.error().source_as<core::DecodeError>(), nullptr);
    EXPECT_EQ(script->reads, 0);
}

TEST_F(FramedFixture, LeftoverBytesComeFirst) {
    auto framed = make({{0x10, 0x0D, 0x0E}}, {0x30, 0x02, 0x0A});
    auto frame = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->to_vector(), (Bytes{0x30, 0x02, 0x0A, 0x10}));
    auto [s, rest] = std::move(framed).into_inner();
    EXPECT_EQ(rest, (Bytes{0x0D, 0x0E}));
}

TEST_F(FramedFixture, ReadPduSizesBothKindsAndRefusesBadHeaders) {
    // A fast-path frame of 3 bytes, then a TPKT frame of 5.
    auto framed = make({{0x00, 0x03, 0x09, 0x03, 0x00, 0x00, 0x05, 0x77}});
    auto fp = run(io, framed.read_pdu());
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->kind, pdu::FrameKind::FastPath);
    EXPECT_EQ(fp->bytes.size(), 3u);
    auto x = run(io, framed.read_pdu());
    ASSERT_TRUE(x);
    EXPECT_EQ(x->kind, pdu::FrameKind::X224);
    EXPECT_EQ(x->bytes.to_vector(), (Bytes{0x03, 0x00, 0x00, 0x05, 0x77}));
    auto bad = make({{0x01, 0x05}});
    auto e = run(io, bad.read_pdu());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), stream::IoKind::Other);
}

TEST_F(FramedFixture, LargeFrameReservesOnceAndReadsInFewSteps) {
    Bytes big = {0x30, 0x82, 0x10, 0x00};
    big.resize(4 + 0x1000, 0x55);
    auto framed = make({big});
    auto frame = run(io, framed.read_by_hint(connector::CREDSSP_TS_REQUEST_HINT));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), big.size());
    EXPECT_LE(script->reads, 2);
}

TEST_F(FramedFixture, WriteInPiecesFlushesAfterTheLastPiece) {
    auto framed = make({});
    script->write_piece = 3;
    Bytes out(10);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    auto r = run(io, framed.write_all(out));
    ASSERT_TRUE(r);
    EXPECT_EQ(script->written, out);
    EXPECT_EQ(script->writes, 4);
    EXPECT_EQ(script->flushed_at, out.size());
    EXPECT_FALSE(script->written_after_flush);
    script->write_piece = 0;
    auto zero = run(io, framed.write_all(out));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), stream::IoKind::WriteZero);
}

}  // namespace
}  // namespace tessel::async
