// The output pump against scripted streams: batching, the UTF-8 cut, the race of a read against
// the flush deadline, the acknowledgement window, failures of the source, the page and the
// recording file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "pump_fixture.hpp"
#include "term/core/utf8_cut.hpp"

namespace tolvarin::term {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::data_landing_on_cancel;
using testing::end;
using testing::fail;
using testing::finished_within;
using testing::PumpHarness;

constexpr auto kRunLimit = 20'000ms;

std::string pattern(std::size_t n, std::size_t seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 26);
    return s;
}

bool ends_inside_a_character(const std::string& batch) {
    return utf8_cut_length(std::as_bytes(std::span(batch.data(), batch.size()))) != 0;
}

TEST(OutputPump, BatchesAtCharacterBoundaries) {
    struct Case {
        std::string name;
        std::vector<testing::Step> script;
        std::vector<std::string> batches;
    };
    const std::vector<Case> cases = {
        {"one byte after a quiet spell leaves alone",
         {data("x"), data("y", 40ms), end(40ms)},
         {"x", "y"}},
        {"euro sign split 2 | 1",
         {data("\xe2\x82"), data("\xac", 30ms), end(30ms)},
         {"\xe2\x82\xac"}},
        {"four-byte character cut after its third byte",
         {data("a\xf0\x9f\x98"), data("\x80!", 30ms), end(30ms)},
         {"a", "\xf0\x9f\x98\x80!"}},
        {"two-byte character cut after its lead byte",
         {data("x\xc3"), data("\xa9", 30ms), end(30ms)},
         {"x", "\xc3\xa9"}},
        {"input ending inside a character drops it", {data("ab\xe2\x82"), end(30ms)}, {"ab"}},
        {"input that is only half a character sends nothing", {data("\xe2\x82"), end(30ms)}, {}},
        {"0xFF at the end is sent", {data("a\xff"), end(30ms)}, {"a\xff"}},
        {"an empty input sends nothing", {end()}, {}},
    };
    for (const auto& c : cases) {
        PumpHarness pump(c.script);
        auto run = pump.run();
        ASSERT_TRUE(finished_within(run, kRunLimit)) << c.name;
        EXPECT_EQ(pump.batches(), c.batches) << c.name;
    }
}

TEST(OutputPump, BurstLeavesInBatchesOfAtMost69631Bytes) {
    // After a first byte, 65,535 bytes and then a full read arrive at once: the pending buffer
    // is one byte short of the limit when the last read lands, so the batch is the largest
    // there can be.
    const std::string body = pattern(65'535);
    const std::string last = pattern(4'096, 7);
    PumpHarness pump({data("s"), data(body), data(last), end(50ms)});
    // No flush by time: on a busy machine the reads of one burst may take longer than 5 ms.
    auto run = pump.run(Throttler(kTerminalWindow, "pty `p`"), std::nullopt, "pty `p`",
                        std::chrono::hours(1));
    ASSERT_TRUE(finished_within(run, kRunLimit));
    const auto batches = pump.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], "s");
    EXPECT_EQ(batches[1].size(), kMaxBatch);
    EXPECT_EQ(batches[1], body + last);
}

TEST(OutputPump, LargeOutputKeepsItsOrderAndBounds) {
    std::string all;
    std::vector<testing::Step> script;
    // Mixed multibyte text in pieces of odd sizes, so that reads end inside characters.
    const std::string unit = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x1b[0m\r\n";
    std::string text;
    while (text.size() < 3'000'000) text += unit;
    for (std::size_t at = 0; at < text.size(); at += 7'777) {
        script.push_back(data(text.substr(at, 7'777)));
    }
    script.push_back(end());
    PumpHarness pump(script);
    auto run = pump.run(Throttler(kUnlimitedWindow, "exec"));
    ASSERT_TRUE(finished_within(run, kRunLimit));
    const auto batches = pump.batches();
    for (const auto& b : batches) {
        ASSERT_GE(b.size(), 1u);
        ASSERT_LE(b.size(), kMaxBatch);
        ASSERT_FALSE(ends_inside_a_character(b));
    }
    EXPECT_EQ(pump.received(), text);
}

TEST(OutputPump, SteadyTrickleLeavesEveryFewMilliseconds) {
    // 100 bytes every 2 ms for about 120 ms: the pump must not wait for the batch limit.
    std::vector<testing::Step> script;
    std::string all;
    for (int i = 0; i < 60; ++i) {
        script.push_back(data(pattern(100, static_cast<std::size_t>(i)), 2ms));
        all += script.back().bytes;
    }
    script.push_back(end());
    PumpHarness pump(script);
    auto run = pump.run();
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received(), all);
    EXPECT_GE(pump.batches().size(), 6u);
}

TEST(OutputPump, ReadThatLosesTheRaceKeepsWhatItDelivered) {
    // "b\xe2" is pending and the source has nothing more when the pump starts to wait for the
    // rest with a deadline; the read cancelled at that deadline still lands the rest of the
    // euro sign and a "c". Nothing may be lost, nothing may be overwritten by the held-back
    // tail, and the batch holds whole characters.
    PumpHarness pump({data("a"), data("b\xe2", 30ms),
                      data_landing_on_cancel("\x82\xac"
                                             "c",
                                             400ms),
                      end(20ms)});
    auto run = pump.run(Throttler(kTerminalWindow, "pty `p`"), std::nullopt, "pty `p`",
                        std::chrono::hours(1), 40ms);
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.stream().cancelled(), 1u);
    EXPECT_EQ(pump.batches(), (std::vector<std::string>{"a",
                                                        "b\xe2\x82\xac"
                                                        "c"}));
}

TEST(OutputPump, ReadCancelledAtTheDeadlineLosesNothing) {
    PumpHarness pump({data("a"), data("b\xf0\x9f"),
                      data("\x98\x80"
                           "c",
                           60ms),
                      end(20ms)});
    auto run = pump.run();
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received(),
              "ab\xf0\x9f\x98\x80"
              "c");
    for (const auto& b : pump.batches()) EXPECT_FALSE(ends_inside_a_character(b));
}

TEST(OutputPump, ReadFailureStillSendsAndRecordsWhatWasRead) {
    testing::LogCapture log;
    ASSERT_TRUE(log.ok());
    tolvarin::testing::TempDir dir;
    const auto path = dir.path() / "rec.cast";
    auto recorder = testing::open_recorder(path, 80, 24);
    ASSERT_TRUE(recorder) << recorder.error().to_string();
    // "b" is pending (it came within 5 ms of the flush of "a") when the read fails.
    PumpHarness pump({data("a"), data("b"), fail()});
    auto run = pump.run(Throttler(kTerminalWindow, "pty `p`"), std::move(*recorder));
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received(), "ab");
    EXPECT_EQ(log.records("WARN", "pty `p` read error: Broken pipe"), 1u) << log.text();
    // The recording was flushed: the header and an event for every batch.
    std::istringstream lines(testing::read_file(path));
    std::string line;
    std::vector<std::string> events;
    ASSERT_TRUE(std::getline(lines, line));
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line)[2].get<std::string>());
    std::string recorded;
    for (const auto& e : events) recorded += e;
    EXPECT_EQ(recorded, "ab");
}

TEST(OutputPump, WhenPendingOutputLeaves) {
    // "b" comes 20 ms after the first batch and "c" 60 ms after "b"; the source has nothing in
    // between. Held until the flush interval or a quiet gap, the two leave together at the end;
    // keys typed just before "b" let the answer leave as soon as the source has nothing more;
    // a quiet gap shorter than the wait lets each leave alone; and so does a flush interval
    // already passed when "b" comes (the first output after a quiet spell).
    struct Case {
        std::string name;
        bool typed;
        std::chrono::milliseconds interval, gap;
        std::vector<std::string> batches;
    };
    const auto never = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(1));
    const std::vector<Case> cases = {
        {"held", false, never, never, {"a", "bc"}},
        {"answer to typed keys", true, never, never, {"a", "b", "c"}},
        {"quiet gap", false, never, 10ms, {"a", "b", "c"}},
        {"first after a quiet spell", false, 5ms, never, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        Throttler throttler(kTerminalWindow, "pty `p`");
        const auto type = [throttler, typed = c.typed] {
            if (typed) throttler.note_input();
        };
        PumpHarness pump(
            {data("a"), testing::data_after(type, "b", 20ms), data("c", 60ms), end(40ms)});
        auto run = pump.run(throttler, std::nullopt, "pty `p`", c.interval, c.gap);
        ASSERT_TRUE(finished_within(run, kRunLimit)) << c.name;
        EXPECT_EQ(pump.batches(), c.batches) << c.name;
    }
}

TEST(OutputPump, EachInputLetsAFewBurstsLeaveEarly) {
    // One input, then more bursts than it lets go early, each after the source had nothing
    // for a while: the first kAnswerBursts leave alone, the rest wait (here until the end).
    Throttler throttler(kTerminalWindow, "pty `p`");
    std::vector<testing::Step> script = {data("a")};
    std::vector<std::string> expected = {"a"};
    std::string late;
    for (std::size_t i = 0; i < kAnswerBursts + 3; ++i) {
        const std::string burst(1, static_cast<char>('b' + i));
        if (i == 0) {
            script.push_back(
                testing::data_after([throttler] { throttler.note_input(); }, burst, 20ms));
        } else {
            script.push_back(data(burst, 15ms));
        }
        if (i < kAnswerBursts) {
            expected.push_back(burst);
        } else {
            late += burst;
        }
    }
    script.push_back(end(15ms));
    expected.push_back(late);
    PumpHarness pump(script);
    const auto never = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(1));
    auto run = pump.run(throttler, std::nullopt, "pty `p`", never, never);
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.batches(), expected);
}

TEST(OutputPump, AFloodDoesNotHoldItsStrand) {
    // Output that is always waiting is read without the pump ever suspending for a read. Work
    // posted to the pump's strand in the middle of a flood (as a terminal's other side may post
    // it) must get its turn long before the flood ends.
    constexpr std::size_t kPiece = 65'536, kPieces = 400, kPostAt = 10;
    std::promise<std::size_t> seen;
    PumpHarness* harness = nullptr;
    const auto probe = [&] {
        boost::asio::post(harness->strand(),
                          [&] { seen.set_value(harness->stream().delivered()); });
    };
    std::vector<testing::Step> script;
    std::string all;
    for (std::size_t i = 0; i < kPieces; ++i) {
        std::string piece = pattern(kPiece, i);
        all += piece;
        script.push_back(i == kPostAt ? testing::data_after(probe, std::move(piece), 0ms)
                                      : data(std::move(piece)));
    }
    script.push_back(end());
    PumpHarness pump(script);
    harness = &pump;
    auto run = pump.run(Throttler(kUnlimitedWindow, "exec `x`"));
    ASSERT_TRUE(finished_within(run, kRunLimit));
    auto at_turn = seen.get_future();
    ASSERT_EQ(at_turn.wait_for(kRunLimit), std::future_status::ready);
    EXPECT_LT(at_turn.get(), (kPostAt + 4) * kPiece);
    EXPECT_EQ(pump.received(), all);
}

TEST(OutputPump, FullWindowStopsReadingUntilAnAckMakesRoom) {
    const std::string out = pattern(11 * 1024 * 1024);
    PumpHarness pump({data(out), end()});
    Throttler throttler(kTerminalWindow, "ssh `t` c");
    auto run = pump.run(throttler);
    ASSERT_TRUE(pump.app().wait_until([&] { return throttler.in_flight() >= kTerminalWindow; }));
    // Blocked: what was sent is what is in flight, and the source is not read any further.
    const std::size_t delivered = pump.stream().delivered();
    EXPECT_FALSE(finished_within(run, 100ms));
    EXPECT_EQ(pump.stream().delivered(), delivered);
    EXPECT_LT(delivered, out.size());
    EXPECT_EQ(throttler.in_flight(), pump.received_size());
    EXPECT_LE(pump.received_size(), kTerminalWindow + kMaxBatch);

    // An ack that leaves the count at the threshold does not free it; one more byte does.
    const auto excess = static_cast<std::uint64_t>(throttler.in_flight() - kTerminalWindow);
    throttler.ack(excess);
    EXPECT_FALSE(finished_within(run, 100ms));
    EXPECT_EQ(pump.stream().delivered(), delivered);
    const std::size_t before = pump.received_size();
    throttler.ack(1);
    ASSERT_TRUE(pump.app().wait_until([&] { return pump.received_size() > before; }));

    // An ack larger than the count sets it to 0, and the rest flows.
    throttler.ack(std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_LT(throttler.in_flight(), kTerminalWindow);
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received(), out);
}

TEST(OutputPump, StopFreesABlockedPumpAtOnce) {
    const std::string out = pattern(10'485'760 + 100'000);
    PumpHarness pump({data(out), end()});
    Throttler throttler(kTerminalWindow, "ssh `t` c");
    auto run = pump.run(throttler);
    ASSERT_TRUE(pump.app().wait_until([&] { return throttler.in_flight() >= kTerminalWindow; }));
    EXPECT_FALSE(finished_within(run, 50ms));
    const auto stopped = std::chrono::steady_clock::now();
    throttler.release();
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(pump.received(), out);
}

TEST(OutputPump, LastBatchWaitsForRoomBeforeTheRunEnds) {
    // The input ends right after output that fills the window: the run ends only once the
    // page has made room (or a stop released it), and then with every byte sent. Whether the
    // last 100 bytes go out before the wait or after it depends on where the batches were
    // cut, which the machine's speed decides.
    const std::string out = pattern(10'485'760 + 100);
    PumpHarness pump({data(out), end()});
    Throttler throttler(kTerminalWindow, "ssh `t` c");
    auto run = pump.run(throttler);
    ASSERT_TRUE(
        pump.app().wait_until([&] { return throttler.in_flight() >= kTerminalWindow; }, kRunLimit));
    EXPECT_GE(pump.received_size(), 10'485'760u);
    EXPECT_FALSE(finished_within(run, 100ms));
    throttler.ack(1'000);
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received(), out);
}

TEST(OutputPump, UnlimitedWindowIsNeverHeldBack) {
    const std::string out = pattern(12 * 1024 * 1024);
    PumpHarness pump({data(out), end()});
    Throttler throttler(kUnlimitedWindow, "exec `x`");
    auto run = pump.run(throttler);
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(pump.received_size(), out.size());
    EXPECT_EQ(throttler.in_flight(), out.size());
}

TEST(OutputPump, PageGoneDropsBatchesAndGoesOn) {
    testing::LogCapture log;
    ASSERT_TRUE(log.ok());
    PumpHarness pump({data("a"), data("b", 30ms), end(30ms)});
    pump.app().close_channel(pump.channel_id());
    Throttler throttler(kTerminalWindow, "ssh `g` c");
    auto run = pump.run(throttler, std::nullopt, "ssh `g`");
    ASSERT_TRUE(finished_within(run, kRunLimit));
    EXPECT_EQ(throttler.in_flight(), 0);
    EXPECT_EQ(pump.stream().delivered(), 2u);  // it kept reading after the first failure
    EXPECT_EQ(log.records("ERROR", "ssh `g` send error: the channel's web view is gone"), 2u)
        << log.text();
}

TEST(OutputPump, RecordingFileThatFailsDoesNotStopTheOutput) {
    struct Case {
        std::size_t output;
        std::string warning;
    };
    // /dev/full takes the header into the buffer and refuses every write to the file: a run
    // with more than the buffer's worth of lines fails while writing, a short one at the end.
    const std::vector<Case> cases = {
        {50'000,
         "pty `p` record file write error: No space left on device (os error 28), "
         "recording stopped"},
        {10, "pty `p` record file flush error: No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        ASSERT_TRUE(log.ok());
        auto recorder = testing::open_recorder("/dev/full", 80, 24);
        ASSERT_TRUE(recorder) << recorder.error().to_string();
        const std::string out = pattern(c.output);
        PumpHarness pump({data(out), end()});
        auto run = pump.run(Throttler(kTerminalWindow, "pty `p`"), std::move(*recorder));
        ASSERT_TRUE(finished_within(run, kRunLimit));
        EXPECT_EQ(pump.received(), out);
        EXPECT_EQ(log.records("WARN", c.warning), 1u) << log.text();
        EXPECT_EQ(log.count("record file"), 1u) << log.text();
    }
}

}  // namespace
}  // namespace tolvarin::term
