// Frame delivery over a session without a connection: decode jobs on the blocking pool and
// their batches in submission order, the limit of 4 running jobs, the acknowledgement window
// of the graphics pipeline, the numbering shared by every producer, and the ActiveStage step's
// slots and failures.
#include "rdp/session/frame.hpp"

#include <gtest/gtest.h>

#include <future>

#include "batch_reader.hpp"
#include "session_fixture.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::session {
namespace {

using testing::Bytes;
using testing::read_batch;
using testing::SessionFixture;
namespace so = tessel::session::stage_output;

// A tile of one pixel, four bytes. Its x doubles as a label: tile_xs reads it back to tell which
// job a tile came from.
DecodedTile tile_at(std::uint16_t x) {
    DecodedTile t;
    t.pixels.assign(4, static_cast<std::uint8_t>(x));
    t.x = x;
    t.width = 1;
    t.height = 1;
    return t;
}

// A decode body that waits for its gate and then returns one tile at x.
struct GatedJob {
    // Shared, so copies of a job open the same gate.
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    // Call this once per job: a promise gives out its future a single time and throws on a second
    // request. The future is shared because std::function needs a body that can be copied.
    std::function<DecodeResult()> body(std::uint16_t x) const {
        auto wait = gate->get_future().share();
        return [wait, x]() -> DecodeResult {
            // Blocks a thread of the pool until open() is called, so a test decides when the job
            // finishes.
            wait.wait();
            DecodeOutput out;
            out.tiles.push_back(tile_at(x));
            return out;
        };
    }
    // A second call would throw, since a promise takes its value once.
    void open() const { gate->set_value(); }
};

// One number per batch. The batch is dereferenced unchecked, so the frames must be readable ones.
std::vector<std::uint64_t> seqs(const std::vector<Bytes>& frames) {
    std::vector<std::uint64_t> out;
    for (const auto& f : frames) out.push_back(read_batch(f)->seq);
    return out;
}
// Joins the tiles of all batches into one list and so hides where one batch ends. Tests that care
// about the split also check seqs or the number of messages.
std::vector<std::uint32_t> tile_xs(const std::vector<Bytes>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& f : frames) {
        const auto batch = read_batch(f);
        for (const auto& t : batch->tiles) out.push_back(t.x);
    }
    return out;
}

TEST(FrameDelivery, BatchesLeaveInSubmissionOrderWhateverOrderJobsFinish) {
    SessionFixture f;
    // A batch just went out: every result waits for the next frame interval.
    f.state->last_batch_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Four is the most that can be submitted without waiting, so every submit returns although all
    // the gates are still shut.
    std::vector<GatedJob> jobs(4);
    for (std::uint16_t i = 0; i < 4; ++i)
        ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, jobs[i].body(10 + i))).has_value());
    EXPECT_EQ(f.state->decode_queue.size(), 4u);
    // The gates open from last to first, so the jobs are free to finish in the opposite order to
    // their submission.
    for (int i = 3; i >= 0; --i) jobs[static_cast<std::size_t>(i)].open();
    // Draining waits for the jobs and collects their tiles, but sends nothing while the frame
    // interval is still running.
    ASSERT_TRUE(f.run(drain_pending_decodes(f.view())).has_value());
    EXPECT_TRUE(f.frame_sink->messages().empty());
    // A flush does not wait for the interval. The four results leave as one batch and use up one
    // number.
    ASSERT_TRUE(flush_decoded_tiles(f.view(), BatchSource::DecodeDrain).has_value());
    const auto frames = f.frame_sink->messages();
    EXPECT_EQ(seqs(frames), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(tile_xs(frames), (std::vector<std::uint32_t>{10, 11, 12, 13}));
    EXPECT_EQ(f.state->counters.sent_seq->load(), 1u);
}

TEST(FrameDelivery, AFifthJobWaitsForTheOldestOnly) {
    SessionFixture f;
    std::vector<GatedJob> jobs(5);
    for (std::uint16_t i = 0; i < 4; ++i)
        ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, jobs[i].body(i))).has_value());
    // This must come before the fifth submit. With four blocked jobs in the queue that call would
    // wait forever for the oldest.
    jobs[0].open();
    // The response bytes of the fifth are written only once it may start.
    ASSERT_TRUE(f.run(submit_decode_work(f.view(), {7, 7}, jobs[4].body(4))).has_value());
    // Only job 0 was delivered to make room. Jobs 1 to 3 are still behind their gates, and so is
    // the new one.
    EXPECT_EQ(tile_xs(f.frame_sink->messages()), std::vector<std::uint32_t>{0});
    EXPECT_EQ(f.written(), (std::vector<Bytes>{{7, 7}}));
    // One out and one in: 4 - 1 + 1 = 4.
    EXPECT_EQ(f.state->decode_queue.size(), 4u);
    for (std::size_t i = 1; i < 5; ++i) jobs[i].open();
    ASSERT_TRUE(f.run(drain_pending_decodes(f.view())).has_value());
    ASSERT_TRUE(flush_decoded_tiles(f.view(), BatchSource::DecodeDrain).has_value());
    EXPECT_EQ(tile_xs(f.frame_sink->messages()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(FrameDelivery, TheLoopBranchDeliversTheFrontOnceFinished) {
    SessionFixture f;
    GatedJob job;
    ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, job.body(3))).has_value());
    // The job cannot have finished, as its gate is still shut.
    EXPECT_FALSE(f.state->decode_queue.front().finished());
    job.open();
    // Waiting hands out the result but leaves the entry in the queue, so the test has to remove it
    // before delivering.
    auto result = f.run(f.state->decode_queue.front().wait());
    ASSERT_TRUE(result.has_value());
    // The handle was taken by wait(); deliver as the branch would after finished().
    f.state->decode_queue.pop_front();
    ASSERT_TRUE(deliver_decode_result(f.view(), std::move(result), BatchSource::DecodeLoopBranch)
                    .has_value());
    EXPECT_EQ(tile_xs(f.frame_sink->messages()), std::vector<std::uint32_t>{3});
}

// Runs each kind of job ending through a submit and a drain. In no case is a batch sent or a
// number used, so next_seq keeps its starting value of 1.
TEST(FrameDelivery, JobOutcomes) {
    // Lives across all cases, so the count at the end also proves that the other two log no such
    // warning.
    tolvarin::testing::LogCapture log;
    struct Case {
        const char* name;
        std::function<DecodeResult()> body;
        // False when the drain itself returns an error, which is what ends the session.
        bool session_goes_on;
        std::size_t batches;
        std::uint64_t next_seq;
    };
    const std::vector<Case> cases = {
        {"no tiles uses no number, buffers are recycled",
         [] {
             DecodeOutput out;
             out.recycle.emplace_back(100, 0);
             out.recycle.emplace_back(40'000, 0);
             return DecodeResult(std::move(out));
         },
         true, 0, 1},
        {"an error skips the job's tiles with a warning",
         [] {
             return DecodeResult(
                 std::unexpect,
                 RdpSessionError::make(RdpSessionError::Kind::Graphics,
                                       "8bpp palette bitmap not supported in fast path"));
         },
         true, 0, 1},
        {"an abnormal end ends the session",
         []() -> DecodeResult { throw std::runtime_error("boom"); }, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // Submitting succeeds even for a body that throws. The failure shows only when the result
        // is collected.
        ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, c.body)).has_value());
        auto r = f.run(drain_pending_decodes(f.view()));
        EXPECT_EQ(r.has_value(), c.session_goes_on);
        if (!r) {
            // The text of the exception, "boom", does not reach the session error.
            EXPECT_EQ(r.error().message(), "spawn_blocking panicked");
        }
        EXPECT_EQ(f.frame_sink->messages().size(), c.batches);
        EXPECT_EQ(f.state->counters.next_seq->load(), c.next_seq);
        // A job leaves the queue whatever its outcome, so a failed one cannot be collected again.
        EXPECT_TRUE(f.state->decode_queue.empty());
    }
    EXPECT_EQ(log.count("rdp decode job failed, skipping its tiles, id: s1, err: Unknown error: "
                        "8bpp palette bitmap not supported in fast path"),
              1u);
}

// A page that stops acknowledging gets exactly 4 pipeline batches; one ack releases the next.
TEST(FrameDelivery, PipelineBatchesStayInsideTheWindow) {
    SessionFixture f;
    auto [tx, rx] = core::make_channel<egfx::EgfxBatch>(egfx::TILE_CHANNEL_CAPACITY);
    // Stops at whichever comes first, a closed window or an empty channel. A failed assertion in
    // here leaves only the lambda, not the test.
    auto pump = [&] {
        // The loop's branch: enabled only inside the window, one batch per iteration.
        while (egfx_window_open(f.state->counters)) {
            auto batch = rx.try_recv();
            if (!batch) return;
            ASSERT_TRUE(deliver_egfx_batch(f.view(), std::move(*batch)).has_value());
        }
    };
    std::uint16_t next_x = 0;
    // Fills the channel until it refuses more. The x goes up only after a successful send, so no
    // value is skipped.
    auto refill = [&] {
        while (tx.try_send(egfx::EgfxBatch{{tile_at(next_x)}, 0})) ++next_x;
    };
    refill();
    pump();
    // Filling the channel again puts batches in wait behind the closed window, so the count of 4
    // comes from the window and not from a lack of input.
    refill();
    pump();
    EXPECT_EQ(f.frame_sink->messages().size(), 4u);
    EXPECT_FALSE(egfx_window_open(f.state->counters));

    // An acknowledgement below the current one changes nothing.
    atomic_max(*f.state->counters.acked_seq, 1);
    atomic_max(*f.state->counters.acked_seq, 0);
    pump();
    EXPECT_EQ(f.frame_sink->messages().size(), 5u);
    pump();
    EXPECT_EQ(f.frame_sink->messages().size(), 5u);
    // Everything sent is now acknowledged, 5 - 5 = 0, so a full window of four more follows:
    // batches 6 to 9.
    atomic_max(*f.state->counters.acked_seq, 5);
    refill();
    pump();
    EXPECT_EQ(f.frame_sink->messages().size(), 9u);
    EXPECT_EQ(seqs(f.frame_sink->messages()),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(FrameDelivery, AllProducersShareOneNumbering) {
    SessionFixture f;
    // A pipeline batch without tiles sends nothing and takes no number, so the next one is still
    // number 1.
    ASSERT_TRUE(deliver_egfx_batch(f.view(), egfx::EgfxBatch{{}, 0}).has_value());
    ASSERT_TRUE(deliver_egfx_batch(f.view(), egfx::EgfxBatch{{tile_at(1)}, 0}).has_value());
    // The second producer, the output handler, takes number 2.
    ASSERT_TRUE(f.run(output_handler(f.view(),
                                     [] {
                                         std::vector<StageOutput> v;
                                         v.emplace_back(so::GraphicsUpdate{{0, 0, 1, 1}});
                                         return v;
                                     }()))
                    .has_value());
    GatedJob job;
    // Opened before submission, so the job runs through without blocking.
    job.open();
    ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, job.body(2))).has_value());
    ASSERT_TRUE(f.run(drain_pending_decodes(f.view())).has_value());
    ASSERT_TRUE(flush_decoded_tiles(f.view(), BatchSource::DecodeDrain).has_value());
    // Three numbers for four deliveries: pipeline 1, output handler 2, decode job 3.
    EXPECT_EQ(seqs(f.frame_sink->messages()), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(FrameDelivery, AClosedFrameChannelWarnsPerBatchAndGoesOn) {
    tolvarin::testing::LogCapture log;
    SessionFixture f;
    f.frame_sink->close();
    ASSERT_TRUE(deliver_egfx_batch(f.view(), egfx::EgfxBatch{{tile_at(1)}, 0}).has_value());
    // Each round ends with a flush, so its tile cannot wait and join the next round's batch. That
    // gives one warning per round.
    for (int i = 0; i < 2; ++i) {
        GatedJob job;
        job.open();
        ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, job.body(2))).has_value());
        ASSERT_TRUE(f.run(drain_pending_decodes(f.view())).has_value());
        ASSERT_TRUE(flush_decoded_tiles(f.view(), BatchSource::DecodeDrain).has_value());
    }
    // Only a batch that was really handed over moves sent_seq. The numbers 1, 2 and 3 are still
    // used up, so next_seq ends at 4.
    EXPECT_EQ(f.state->counters.sent_seq->load(), 0u);
    EXPECT_EQ(f.state->counters.next_seq->load(), 4u);
    EXPECT_EQ(log.count("rdp send egfx frame failed, id: s1, err: channel closed"), 1u);
    EXPECT_EQ(log.count("rdp send tile batch failed, id: s1, err: channel closed"), 2u);
}

// Like tile_at, but with a real area, for tests about one tile covering another. It holds four
// bytes per pixel, so 2 by 2 takes 16.
DecodedTile tile_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h) {
    DecodedTile t;
    t.pixels.assign(std::size_t{w} * h * 4, static_cast<std::uint8_t>(x));
    t.x = x;
    t.y = y;
    t.width = w;
    t.height = h;
    return t;
}

// Decode results within one frame interval of the last batch go out as one batch, in order,
// without the tiles a later one covers; any other producer's batch sends them first.
TEST(FrameDelivery, ResultsWithinAFrameIntervalShareOneBatch) {
    // Each entry of `results` is the output of one decode job, queued by a call of its own.
    struct Case {
        const char* name;
        std::vector<std::vector<DecodedTile>> results;
        std::vector<std::uint32_t> sent_xs;  // of the one batch, in order
    };
    std::vector<Case> cases;
    cases.push_back({"in order", {}, {1, 2, 3}});
    for (std::uint16_t x : {1, 2, 3}) cases.back().results.push_back({tile_rect(x, 0, 1, 1)});
    cases.push_back({"a covered tile is dropped", {}, {}});
    // This tile spans x 4 to 5 and y 0 to 1, its neighbour x 5 to 12 on row 0. The last result
    // spans x 4 to 7 and y 0 to 3: it hides the first tile completely, but the second only up to x
    // 7, so that one must still be sent.
    cases.back().results.push_back({tile_rect(4, 0, 2, 2), tile_rect(5, 0, 8, 1)});
    cases.back().results.push_back({tile_rect(9, 9, 1, 1)});
    cases.back().results.push_back({tile_rect(4, 0, 4, 4)});
    // The survivors keep the order in which they were queued: 5, 9, then the covering 4.
    cases.back().sent_xs = {5, 9, 4};
    // Not const, because the results are moved into the queue.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.state->last_batch_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
        for (auto& r : c.results)
            ASSERT_TRUE(queue_decoded_tiles(f.view(), std::move(r), BatchSource::DecodeDrain));
        EXPECT_TRUE(f.frame_sink->messages().empty());
        // A due time exists exactly while tiles are waiting. The loop would use it to know when to
        // flush.
        ASSERT_TRUE(decoded_tiles_due(*f.state).has_value());
        // A pipeline batch goes out after them.
        ASSERT_TRUE(deliver_egfx_batch(f.view(), egfx::EgfxBatch{{tile_at(77)}, 0}).has_value());
        const auto frames = f.frame_sink->messages();
        // The waiting tiles and the pipeline tile are not merged: the decode batch comes first,
        // then one for 77 alone.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(tile_xs({frames[0]}), c.sent_xs);
        EXPECT_EQ(tile_xs({frames[1]}), std::vector<std::uint32_t>{77});
        EXPECT_FALSE(decoded_tiles_due(*f.state).has_value());
    }

    // After a quiet frame interval a result goes out at once; the next one waits, and so do
    // more than the interval's worth only until the byte bound.
    SessionFixture f;
    // A new session has sent nothing yet, so no interval holds this tile back.
    ASSERT_TRUE(queue_decoded_tiles(f.view(), {tile_rect(1, 0, 1, 1)}, BatchSource::DecodeDrain));
    EXPECT_EQ(f.frame_sink->messages().size(), 1u);
    f.state->last_batch_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(queue_decoded_tiles(f.view(), {tile_rect(2, 0, 1, 1)}, BatchSource::DecodeDrain));
    EXPECT_EQ(f.frame_sink->messages().size(), 1u);
    ASSERT_TRUE(
        queue_decoded_tiles(f.view(), {tile_rect(0, 0, 4096, 2048)}, BatchSource::DecodeDrain));
    // The large tile has 4096 * 2048 * 4 = 33,554,432 bytes, which is over the bound, so the batch
    // leaves although the interval has an hour to go.
    ASSERT_EQ(f.frame_sink->messages().size(), 2u);
    // The waiting tile at x 2 lies inside the large one and is dropped, so only x 0 is left.
    EXPECT_EQ(tile_xs({f.frame_sink->messages()[1]}), (std::vector<std::uint32_t>{0}));
}

// The output handler's graphics go out at once, after the decode tiles that wait: the two kinds
// never change places.
TEST(FrameDelivery, GraphicsGoAfterTheWaitingDecodeTiles) {
    SessionFixture f;
    // A long interval that has just begun: decode tiles have to wait, while graphics are expected
    // to leave anyway.
    f.state->frame_interval = std::chrono::hours(1);
    f.state->last_batch_at = std::chrono::steady_clock::now();
    auto paint = [&](std::uint16_t x) {
        std::vector<StageOutput> v;
        v.emplace_back(so::GraphicsUpdate{{x, 0, x, 0}});
        return f.run(output_handler(f.view(), std::move(v))).has_value();
    };
    ASSERT_TRUE(queue_decoded_tiles(f.view(), {tile_rect(9, 0, 1, 1)}, BatchSource::DecodeDrain));
    EXPECT_TRUE(f.frame_sink->messages().empty());
    ASSERT_TRUE(paint(5));
    EXPECT_EQ(tile_xs(f.frame_sink->messages()), (std::vector<std::uint32_t>{9, 5}));
    // Two batches, not one: the waiting decode tile is flushed first under number 1, then the
    // graphics follow as number 2.
    EXPECT_EQ(seqs(f.frame_sink->messages()), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(decoded_tiles_due(*f.state).has_value());
}

// Stands in for a processing step that touches neither the stage nor the image and reports one
// changed spot at x. The tile sent for it carries the same x.
StageWork paint_one(std::uint16_t x) {
    return [x](tessel::session::ActiveStage&, tessel::session::DecodedImage&)
               -> std::expected<std::vector<StageOutput>, tessel::session::SessionError> {
        std::vector<StageOutput> v;
        v.emplace_back(so::GraphicsUpdate{{x, 0, x, 0}});
        return v;
    };
}

TEST(ActiveStageStep, QueuedDecodesAreDeliveredBeforeTheFrame) {
    SessionFixture f;
    GatedJob job;
    ASSERT_TRUE(f.run(submit_decode_work(f.view(), {}, job.body(9))).has_value());
    // The gate has to be open before the step below, which waits for the queued job before it
    // delivers its own graphics.
    job.open();
    auto verdict = f.run(process_blocking(f.view(), paint_one(5)));
    ASSERT_TRUE(verdict.has_value()) << verdict.error().to_string();
    EXPECT_EQ(tile_xs(f.frame_sink->messages()), (std::vector<std::uint32_t>{9, 5}));
    // The step takes the stage and the image out for the work, and both slots must be filled again
    // afterwards.
    EXPECT_TRUE(f.state->active_stage.has_value());
    EXPECT_TRUE(f.state->decoded_image.has_value());
}

TEST(ActiveStageStep, SlotsAndFailures) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> prepare;
        StageWork work;
        const char* error;
        // Whether each slot is still filled after the failed step. An empty stage slot means that
        // later steps fail as in the first case.
        bool stage_after, image_after;
    };
    const std::vector<Case> cases = {
        {"stage missing", [](SessionFixture& f) { f.state->active_stage.reset(); }, paint_one(0),
         "ActiveStage unavailable (prior panic?)", false, true},
        {"image missing: the stage is dropped too",
         [](SessionFixture& f) { f.state->decoded_image.reset(); }, paint_one(0),
         "DecodedImage unavailable (prior panic?)", false, false},
        {"the task ends abnormally: both are lost", [](SessionFixture&) {},
         [](tessel::session::ActiveStage&, tessel::session::DecodedImage&)
             -> std::expected<std::vector<StageOutput>, tessel::session::SessionError> {
             // The exception ends the task before the stage and the image can be handed back, so
             // neither slot is filled again.
             throw std::runtime_error("boom");
         },
         "spawn_blocking panicked", false, false},
        {"a processing error keeps both", [](SessionFixture&) {},
         [](tessel::session::ActiveStage&, tessel::session::DecodedImage&)
             -> std::expected<std::vector<StageOutput>, tessel::session::SessionError> {
             // An ordinary error return still gives both back, so the session state stays whole.
             return std::unexpected(tessel::session::SessionError::general("x224"));
         },
         "process pdu: [x224] general error", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // Runs on a complete fixture, so each case removes only what it is about.
        c.prepare(f);
        auto r = f.run(process_blocking(f.view(), c.work));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(f.state->active_stage.has_value(), c.stage_after);
        EXPECT_EQ(f.state->decoded_image.has_value(), c.image_after);
    }
}

TEST(ActiveStageStep, AFrameTheStageCannotReadIsAProcessError) {
    // The TPKT length of 6 matches the array, but the X.224 length byte promises two more bytes
    // and only 0xF0 follows.
    SessionFixture f;
    // A TPKT header whose X.224 part is cut short.
    auto r = f.run(
        process_pdu_blocking(f.view(), tessel::session::FrameAction::X224, {3, 0, 0, 6, 2, 0xF0}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("process pdu: ", 0), 0u) << r.error().message();
    // Bad input from the server is a returned error, not an abnormal end, so both slots are filled
    // again.
    EXPECT_TRUE(f.state->active_stage.has_value());
    EXPECT_TRUE(f.state->decoded_image.has_value());
}

TEST(DecodeBlocking, BitmapsInOrderAndTheFirstFailureEndsTheJob) {
    // `right` is x plus the width, so 64 wide at x 64 gives 128. The data is sized at four bytes
    // per pixel whatever the depth says, so the 8-bit case differs from the others in its depth
    // alone.
    auto bitmap = [](std::uint16_t x, std::uint16_t w, std::uint16_t h, std::uint16_t bpp) {
        decoder::BitmapJob j;
        j.x = x;
        j.width = w;
        j.height = h;
        j.right = static_cast<std::uint16_t>(x + w);
        j.bottom = h;
        j.bits_per_pixel = bpp;
        j.data.assign(std::size_t{w} * h * 4, 0x40);
        return j;
    };
    struct Case {
        const char* name;
        std::vector<decoder::BitmapJob> jobs;
        std::vector<std::uint32_t> xs;  // empty with `fails`
        bool fails;
    };
    // Two bitmaps of 64 by 64 make 8192 pixels, two of 64 by 63 make 8064. The two sizes take
    // different ways through the decoder and must give the same order.
    const std::vector<Case> cases = {
        {"two of 64 by 64 (on the data-parallel pool)",
         {bitmap(0, 64, 64, 32), bitmap(64, 64, 64, 32)},
         {0, 64},
         false},
        {"two of 64 by 63 (on the job's thread)",
         {bitmap(0, 64, 63, 32), bitmap(64, 64, 63, 32)},
         {0, 64},
         false},
        {"one unsupported depth fails the job",
         {bitmap(0, 64, 64, 32), bitmap(64, 64, 64, 8)},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder::BitmapWork work;
        work.jobs = c.jobs;
        // Called directly on the test's thread, so no session, queue or gate is involved.
        auto out = decode_blocking(DecodeJob{std::move(work)});
        ASSERT_EQ(out.has_value(), !c.fails);
        // A failed job has no output to read. The good first bitmap is lost with it: the job
        // yields all of its tiles or none.
        if (c.fails) continue;
        std::vector<std::uint32_t> xs;
        for (const auto& t : out->tiles) xs.push_back(t.x);
        EXPECT_EQ(xs, c.xs);
    }
}

TEST(DecodeBlocking, UnusedRemoteFxScratchIsRecycled) {
    decoder::SurfaceBitsWork work;
    // The frame carries buffers but nothing to draw, so the job succeeds without a tile and the
    // buffers must come back by way of `recycle`.
    work.frames.emplace_back();
    work.frames.back().buffers.emplace_back(PixelBuffer(SMALL_TILE_BYTES, 0));
    work.frames.back().buffers.emplace_back(std::nullopt);
    auto out = decode_blocking(DecodeJob{std::move(work)});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->tiles.empty());
    EXPECT_EQ(out->recycle.size(), 2u);
}

}  // namespace
}  // namespace tolvarin::rdp::session
