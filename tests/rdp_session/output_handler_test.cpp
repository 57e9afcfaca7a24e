// The output handler over a session without a connection: what reaches the write queue,
// frameCh and pointerCh for lists of stage outputs, byte for byte where the bytes are fixed.
#include "rdp/session/output_handler.hpp"

#include <gtest/gtest.h>

#include "batch_reader.hpp"
#include "rdp/session/reactivation.hpp"
#include "session_fixture.hpp"
#include "support/hex_text.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::session {
namespace {

using testing::Bytes;
using testing::read_batch;
using testing::SessionFixture;
using tolvarin::testing::from_hex;
namespace so = tessel::session::stage_output;

// Both corners belong to the rectangle, so a width is right - left + 1: rect(10, 20, 12, 20) is 3
// pixels wide and 1 high, and right = left - 1 means a width of 0.
InclusiveRectangle rect(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) {
    return {l, t, r, b};
}
StageOutput update(InclusiveRectangle r) {
    return so::GraphicsUpdate{r};
}
StageOutput response(Bytes b) {
    return so::ResponseFrame{std::move(b)};
}

// Pixel (x, y) of the fixture's image holds x, y, 7, 255.
void paint(tessel::session::DecodedImage& image) {
    // Rows are addressed through stride() and not width * 4, so the pattern lands on the right
    // pixels even if rows are padded.
    auto data = image.data_mut();
    for (std::size_t y = 0; y < image.height(); ++y)
        for (std::size_t x = 0; x < image.width(); ++x) {
            auto* p = data.data() + y * image.stride() + x * 4;
            // The image is 64x64 here, so both coordinates fit a byte and each pixel names its own
            // position. A tile cut from a wrong offset then differs from expected_pixels.
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 7;
            p[3] = 255;
        }
}

// Repeats paint's pattern for a w x h tile whose top left is (x0, y0) in the image, row after row
// with no gap. Comparing it with a tile checks the origin of the cut, the size and the packing
// together.
Bytes expected_pixels(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    Bytes out;
    for (std::uint32_t y = y0; y < y0 + h; ++y)
        for (std::uint32_t x = x0; x < x0 + w; ++x)
            out.insert(out.end(),
                       {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    return out;
}

// Stage outputs cannot be copied, so no initializer list.
template <class... T>
std::vector<StageOutput> list(T... outputs) {
    // The fold over the comma operator runs left to right, so the vector keeps the order of the
    // arguments. The tests rely on this, since outputs are handled in list order.
    std::vector<StageOutput> v;
    (v.emplace_back(std::move(outputs)), ...);
    return v;
}

// State stays in the fixture between calls: sequence counters, deferred bytes and closed channels
// carry over when a test calls this twice on the same fixture.
std::expected<OutputVerdict, RdpSessionError> handle(SessionFixture& f,
                                                     std::vector<StageOutput> outputs) {
    return f.run(output_handler(f.view(), std::move(outputs)));
}

// A loop whose connection has ended: a reactivation finds no frame to go on with.
struct ClosedLoop final : LoopIo {
    boost::asio::awaitable<ReactivationWait> next_frame(
        std::chrono::steady_clock::time_point) override {
        // Answers at once and ignores the deadline, so a reactivation over this loop fails on its
        // first wait instead of using up its time limit.
        co_return ReactivationWait{WaitClosed{}};
    }
    bool write(std::vector<std::uint8_t>) override { return false; }
    void emit_desktop_size(std::uint16_t, std::uint16_t) override {}
    void replay(std::vector<tessel::async::Pdu>) override {}
};

// An MCS Send Data Request of 12 bytes on `channel`.
Bytes send_data_request(std::uint16_t channel) {
    // The channel number is in the last two bytes, high byte first: 1004 is 0x03EC and gives 0x03,
    // 0xEC. The total of 12 bytes is what the deferred-byte checks count with.
    return {3,
            0,
            0,
            12,
            2,
            0xF0,
            0x80,
            0x64,
            0,
            7,
            static_cast<std::uint8_t>(channel >> 8),
            static_cast<std::uint8_t>(channel)};
}

TEST(OutputHandler, PointerAtOnceResponseQueuedAndOneBatchOfTheUpdates) {
    SessionFixture f;
    paint(*f.state->decoded_image);
    // The pointer comes first and the response last, with two updates between them. Each kind goes
    // to its own sink, and both updates must share one batch instead of making a batch each.
    auto verdict = handle(f, list(so::PointerPosition{3, 4}, update(rect(0, 0, 1, 1)),
                                  update(rect(10, 20, 12, 20)), response({1, 2, 3})));
    ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
    EXPECT_EQ(verdict->kind, OutputVerdict::Kind::Continue);
    EXPECT_EQ(f.pointer_sink->messages(), std::vector<Bytes>{from_hex("22 04 08 03 10 04")});
    EXPECT_EQ(f.written(), (std::vector<Bytes>{{1, 2, 3}}));
    const auto frames = f.frame_sink->messages();
    ASSERT_EQ(frames.size(), 1u);
    auto batch = read_batch(frames[0]);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->seq, 1u);
    ASSERT_EQ(batch->tiles.size(), 2u);
    EXPECT_EQ(batch->tiles[0].pixels, expected_pixels(0, 0, 2, 2));
    // Two updates keep their own tiles. The second covers columns 10 to 12 of row 20, hence 3 x 1.
    EXPECT_EQ(batch->tiles[1].x, 10u);
    EXPECT_EQ(batch->tiles[1].y, 20u);
    EXPECT_EQ(batch->tiles[1].width, 3u);
    EXPECT_EQ(batch->tiles[1].height, 1u);
    EXPECT_EQ(batch->tiles[1].pixels, expected_pixels(10, 20, 3, 1));
    // Numbering starts at 1: the batch took number 1, so the last sent is 1 and the next to give
    // out is 2. With the batch gone, neither the dirty flag nor a rectangle may remain, or the
    // same area would be sent again.
    EXPECT_EQ(f.state->counters.sent_seq->load(), 1u);
    EXPECT_EQ(f.state->counters.next_seq->load(), 2u);
    EXPECT_FALSE(f.state->dirty);
    EXPECT_TRUE(f.state->dirty_rects.empty());
}

TEST(OutputHandler, TilesAreCutFromTheImageClippedToIt) {
    struct Case {
        const char* name;
        std::vector<InclusiveRectangle> rects;
        // x, y, width, height of each tile
        std::vector<std::array<std::uint32_t, 4>> tiles;
        // A fresh session's next number is 1, so 2 means exactly one number was used. That holds
        // even for the rows that send no frame.
        std::uint64_t next_seq_after;
    };
    // In the first row the smallest left and top are 0 and the largest right and bottom are 9,
    // which gives one tile of 10 x 10. For clipping, the last valid column and row are 63: 60..70
    // by 62..70 becomes 60..63 by 62..63, so 4 x 2, and a rectangle from column 1 to 65535 keeps
    // columns 1..63, so 63 pixels.
    const std::vector<Case> cases = {
        {"five updates merge into their bounding box",
         {rect(1, 1, 2, 2), rect(5, 5, 5, 5), rect(0, 3, 0, 3), rect(9, 0, 9, 0), rect(4, 8, 4, 9)},
         {{0, 0, 10, 10}},
         2},
        {"right = left - 1 gives no tile, but uses its number", {rect(5, 5, 4, 5)}, {}, 2},
        {"an inverted rectangle is skipped beside a good one",
         {rect(0, 9, 3, 2), rect(2, 2, 3, 3)},
         {{2, 2, 2, 2}},
         2},
        {"beyond the last row and column is clipped", {rect(60, 62, 70, 70)}, {{60, 62, 4, 2}}, 2},
        {"a width of 65,535 does not read the next rows",
         {rect(1, 3, 65535, 3)},
         {{1, 3, 63, 1}},
         2},
        {"wholly outside the image is skipped", {rect(64, 0, 80, 5)}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row, because the expected sequence numbers assume counters that
        // have not moved yet.
        SessionFixture f;
        paint(*f.state->decoded_image);
        std::vector<StageOutput> outputs;
        for (const auto& r : c.rects) outputs.push_back(update(r));
        ASSERT_TRUE(handle(f, std::move(outputs)).has_value());
        EXPECT_EQ(f.state->counters.next_seq->load(), c.next_seq_after);
        const auto frames = f.frame_sink->messages();
        // With no tile left, no empty batch goes out and sent_seq stays at 0, although the number
        // was used. The dirty flag must still drop, as there is nothing left to send for these
        // rectangles.
        if (c.tiles.empty()) {
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(f.state->counters.sent_seq->load(), 0u);
            EXPECT_FALSE(f.state->dirty);
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        auto batch = read_batch(frames[0]);
        ASSERT_TRUE(batch.has_value());
        ASSERT_EQ(batch->tiles.size(), c.tiles.size());
        for (std::size_t i = 0; i < c.tiles.size(); ++i) {
            const auto& t = batch->tiles[i];
            const auto& [x, y, w, h] = c.tiles[i];
            EXPECT_EQ(t.x, x);
            EXPECT_EQ(t.y, y);
            EXPECT_EQ(t.width, w);
            EXPECT_EQ(t.height, h);
            EXPECT_EQ(t.pixels, expected_pixels(x, y, w, h));
        }
    }
}

TEST(OutputHandler, PointerMessageBytes) {
    auto bitmap = [](std::uint16_t hx, std::uint16_t hy, Bytes data) {
        tessel::session::DecodedPointer p;
        // The size is fixed at 2 x 1, so eight data bytes are a full bitmap at four bytes per
        // pixel. The hotspot and the data vary between the rows.
        p.width = 2;
        p.height = 1;
        p.hotspot_x = hx;
        p.hotspot_y = hy;
        p.bitmap_data = std::move(data);
        return pointer_message::bitmap(p);
    };
    struct Case {
        const char* name;
        Bytes message;
        const char* bytes;
    };
    // Fields with a zero or empty value are left out, so position 0, 0 has a length of 0. Numbers
    // are varints: 300 becomes AC 02, which makes that body 2 + 3 = 5 bytes. With hotspot 1, 200
    // and no data the body is 2 + 3 + 2 + 2 = 9 bytes.
    const std::vector<Case> cases = {
        {"default", pointer_message::default_pointer(), "0A 00"},
        {"hidden", pointer_message::hidden(), "12 00"},
        {"position 0, 0", pointer_message::position(0, 0), "22 00"},
        {"position 300, 1", pointer_message::position(300, 1), "22 05 08 AC 02 10 01"},
        {"bitmap with hotspot 0, 0 omits fields 1 and 2", bitmap(0, 0, {1, 2, 3, 4, 5, 6, 7, 8}),
         "1A 0E 18 02 20 01 2A 08 01 02 03 04 05 06 07 08"},
        {"bitmap with a hotspot and no data", bitmap(1, 200, {}),
         "1A 09 08 01 10 C8 01 18 02 20 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message, from_hex(c.bytes));
        // The buffer has to be allocated at its exact size; spare capacity from growing the vector
        // step by step would fail here.
        EXPECT_EQ(c.message.capacity(), c.message.size());
    }
}

TEST(OutputHandler, TerminateAndDeactivateAllStopTheList) {
    for (const bool terminate : {true, false}) {
        SCOPED_TRACE(terminate ? "Terminate" : "DeactivateAll");
        SessionFixture f;
        ClosedLoop loop;
        // The handler reaches the loop through this pointer when it follows a DeactivateAll, so it
        // is set before the list is run.
        f.state->loop_io = &loop;
        std::vector<StageOutput> outputs;
        outputs.push_back(update(rect(0, 0, 3, 3)));
        outputs.push_back(response({9}));
        if (terminate) {
            outputs.push_back(so::Terminate{tessel::session::DisconnectReason::server_initiated()});
        } else {
            outputs.push_back(
                so::DeactivateAll{std::make_unique<tessel::connector::ConnectionActivationSequence>(
                    testing::offline_result(64, 64).connection_activation)});
        }
        // These two stand behind the stopping output and must have no effect: 10 may not appear in
        // the write queue, nor a message in the pointer sink.
        outputs.push_back(response({10}));
        outputs.push_back(so::PointerHidden{});
        auto verdict = handle(f, std::move(outputs));
        if (terminate) {
            ASSERT_TRUE(verdict.has_value());
            EXPECT_EQ(verdict->kind, OutputVerdict::Kind::End);
        } else {
            // The reactivation ran and failed on the closed connection: its error is ours.
            EXPECT_FALSE(verdict.has_value());
        }
        // The response ahead of the stop was queued when its turn came, while the update ahead of
        // it was merely recorded. Batches are made after the list, and a stopped list does not get
        // that far.
        EXPECT_EQ(f.written(), (std::vector<Bytes>{{9}}));
        EXPECT_TRUE(f.pointer_sink->messages().empty());
        EXPECT_TRUE(f.frame_sink->messages().empty());
        // The graphics stay for a later batch.
        EXPECT_TRUE(f.state->dirty);
        EXPECT_EQ(f.state->dirty_rects.size(), 1u);
        // No batch was built, so the first number is still free for the later one.
        EXPECT_EQ(f.state->counters.next_seq->load(), 1u);
    }
}

TEST(OutputHandler, SuppressedChannelIsHeldBackAndCounted) {
    SessionFixture f;
    // Holding back needs both this flag and a matching channel number. Frame 1005 has another
    // channel, and the four-byte frame is too short to hold one, so both go out unchanged.
    f.state->resize.suppress = true;
    f.state->rdpdr_channel_id = 1004;
    auto verdict = handle(f, list(response(send_data_request(1004)),
                                  response(send_data_request(1005)), response(Bytes{3, 0, 0, 4})));
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(f.written(), (std::vector<Bytes>{send_data_request(1005), {3, 0, 0, 4}}));
    EXPECT_EQ(f.state->resize.deferred_svc, std::vector<Bytes>{send_data_request(1004)});
    // The count is in bytes, not frames: one held frame of 12 bytes.
    EXPECT_EQ(f.state->resize.deferred_bytes, 12u);
    EXPECT_FALSE(verdict->fail_pending_resize);

    // Without suppression the same frame goes out.
    f.state->resize.suppress = false;
    ASSERT_TRUE(handle(f, list(response(send_data_request(1004)))).has_value());
    // The two frames checked above are not in this result, so written() yields what was queued
    // since its last call.
    EXPECT_EQ(f.written(), std::vector<Bytes>{send_data_request(1004)});
}

TEST(OutputHandler, DeferredBytesAboveTheCapFailThePendingResize) {
    tolvarin::testing::LogCapture log;
    SessionFixture f;
    f.state->resize.suppress = true;
    f.state->rdpdr_channel_id = 1004;
    // Seeding the counter avoids storing real data up to the cap. The first 12-byte frame brings
    // it exactly to the cap, which is still allowed; the second goes 12 bytes past it and fails
    // the resize.
    f.state->resize.deferred_bytes = DEFERRED_BYTES_CAP - 12;
    auto at_cap = handle(f, list(response(send_data_request(1004))));
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_FALSE(at_cap->fail_pending_resize);
    auto over = handle(f, list(response(send_data_request(1004))));
    // Passing the cap is no error of the handler: it still returns a verdict, and the flag in it
    // asks the caller to fail the resize.
    ASSERT_TRUE(over.has_value());
    EXPECT_TRUE(over->fail_pending_resize);
    EXPECT_EQ(log.count("deferred SVC bytes exceeded cap (64 MB), aborting resize as safety net"),
              1u);
}

TEST(OutputHandler, FailuresAndWarnings) {
    tolvarin::testing::LogCapture log;
    {
        SCOPED_TRACE("writer gone");
        SessionFixture f;
        f.close_writer();
        // The failed write ends the list, so the pointer behind it is not sent.
        auto r = handle(f, list(response(Bytes{1}), so::PointerDefault{}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "writer task closed");
        EXPECT_TRUE(f.pointer_sink->messages().empty());
    }
    {
        SCOPED_TRACE("image gone");
        SessionFixture f;
        f.state->decoded_image.reset();
        auto r = handle(f, list(update(rect(0, 0, 1, 1))));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "DecodedImage unavailable");
    }
    {
        SCOPED_TRACE("page channels closed");
        SessionFixture f;
        f.frame_sink->close();
        f.pointer_sink->close();
        // A closed page channel is logged and does not end the session: both rounds return
        // Continue. Each round uses up a number, so next_seq goes from 1 to 3 while sent_seq stays
        // at 0, since no batch was accepted.
        for (int i = 0; i < 2; ++i) {
            auto r = handle(f, list(so::PointerDefault{}, update(rect(0, 0, 1, 1))));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->kind, OutputVerdict::Kind::Continue);
        }
        EXPECT_EQ(f.state->counters.sent_seq->load(), 0u);
        EXPECT_EQ(f.state->counters.next_seq->load(), 3u);
        EXPECT_EQ(log.count("rdp send frame batch failed (channel closed), id: s1"), 2u);
        EXPECT_EQ(log.count("rdp send pointer failed, id: s1, err: channel closed"), 2u);
    }
}

TEST(OutputHandler, CountersOnlyGrow) {
    auto counters = make_frame_counters();
    atomic_max(*counters.acked_seq, 5);
    // A late, smaller acknowledgement must not move the counter back from 5.
    atomic_max(*counters.acked_seq, 3);
    EXPECT_EQ(counters.acked_seq->load(), 5u);
    // Here acked is 5 and sent is 0. A plain unsigned subtraction would wrap to a huge number, so
    // the result has to stop at 0; with sent at 9 it is 9 - 5 = 4.
    EXPECT_EQ(batches_in_flight(counters), 0u);
    atomic_max(*counters.sent_seq, 9);
    EXPECT_EQ(batches_in_flight(counters), 4u);
}

}  // namespace
}  // namespace tolvarin::rdp::session
