// Fast-path interception: fragments joined under the first fragment's code, every update of a
// frame in order, the exact re-framed bytes, updates too long for a frame, out-of-order
// fragments and undecodable frames with their warnings, and the size cap.
#include "rdp/session/interceptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace fp = tessel::pdu::fast_path;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

struct Update {
    std::uint8_t code;
    Bytes data;
    fp::Fragmentation fragmentation = fp::Fragmentation::Single;
};

// A fast-path frame with a two-byte length.
Bytes frame_of(const std::vector<Update>& updates) {
    Bytes body;
    for (const auto& u : updates) {
        body.push_back(
            static_cast<std::uint8_t>(u.code | (static_cast<unsigned>(u.fragmentation) << 4)));
        put16(body, static_cast<std::uint16_t>(u.data.size()));
        body.insert(body.end(), u.data.begin(), u.data.end());
    }
    const std::size_t total = body.size() + 3;
    Bytes frame(total);
    frame[0] = 0x00;
    frame[1] = static_cast<std::uint8_t>(0x80 | (total >> 8));
    frame[2] = static_cast<std::uint8_t>(total);
    std::copy(body.begin(), body.end(), frame.begin() + 3);
    return frame;
}

// A bitmap update of one uncompressed 2 x 2 rectangle at 32 bits.
Bytes bitmap_update() {
    Bytes b;
    put16(b, 1);  // update type: bitmap
    put16(b, 1);  // one rectangle
    for (std::uint16_t v : {10, 20, 11, 21, 2, 2, 32, 0}) put16(b, v);
    put16(b, 16);
    for (std::uint8_t i = 0; i < 16; ++i) b.push_back(i);
    return b;
}

Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// What an item is, for comparing a frame's results in order.
std::string describe(const InterceptItem& item) {
    if (const auto* job = std::get_if<DecodeJob>(&item))
        return std::holds_alternative<decoder::BitmapWork>(*job) ? "job:bitmap" : "job:surface";
    if (const auto* f = std::get_if<SynthesizedFrame>(&item))
        return "frame:" + std::string(update_code_name(f->code));
    if (const auto* u = std::get_if<CompleteUpdate>(&item))
        return "update:" + std::string(update_code_name(u->code));
    if (std::holds_alternative<InterceptDecodeError>(item)) return "decode-error";
    return "synthesize-error";
}

class Interception : public ::testing::Test {
  protected:
    std::vector<std::string> feed(const Bytes& frame) {
        last = interceptor.intercept(frame, pool);
        std::vector<std::string> out;
        for (const auto& i : last) out.push_back(describe(i));
        return out;
    }
    FastPathInterceptor interceptor{"s1", 1003, 1007, 0x103EA};
    SessionBufferPool pool;
    std::vector<InterceptItem> last;
};

using Strings = std::vector<std::string>;

TEST_F(Interception, FragmentsOfABitmapJoinUnderTheFirstFragmentsCode) {
    const Bytes update = bitmap_update();
    const Bytes a(update.begin(), update.begin() + 7), b(update.begin() + 7, update.begin() + 19),
        c(update.begin() + 19, update.begin() + 25), d(update.begin() + 25, update.end());
    EXPECT_EQ(feed(frame_of({{1, a, fp::Fragmentation::First}})), Strings{});
    EXPECT_TRUE(interceptor.fragment_pending());
    EXPECT_EQ(feed(frame_of({{1, b, fp::Fragmentation::Next}})), Strings{});
    EXPECT_EQ(feed(frame_of({{1, c, fp::Fragmentation::Next}})), Strings{});
    // The last fragment names another code: the first one's counts.
    EXPECT_EQ(feed(frame_of({{2, d, fp::Fragmentation::Last}})), Strings{"job:bitmap"});
    EXPECT_FALSE(interceptor.fragment_pending());
    const auto& work = std::get<decoder::BitmapWork>(std::get<DecodeJob>(last.at(0)));
    ASSERT_EQ(work.jobs.size(), 1u);
    EXPECT_EQ(work.jobs[0].data, filled(16, 0));
    EXPECT_EQ(work.jobs[0].x, 10);
    EXPECT_EQ(work.jobs[0].width, 2);
    EXPECT_EQ(interceptor.decoder_state().last_codec, "Bitmap");
}

TEST_F(Interception, EveryUpdateOfAFrameIsHandledInOrder) {
    EXPECT_EQ(feed(frame_of({{5, {}},
                             {1, bitmap_update()},
                             {2, filled(10, 1)},
                             {1, filled(3, 0), fp::Fragmentation::First}})),
              (Strings{"frame:HiddenPointer", "job:bitmap", "frame:Palette"}));
    EXPECT_TRUE(interceptor.fragment_pending());
    EXPECT_EQ(std::get<SynthesizedFrame>(last[0]).bytes, (Bytes{0x00, 0x05, 0x05, 0x00, 0x00}));

    // An undecodable update keeps what came before it and ends the frame.
    Bytes broken = frame_of({{2, filled(4, 0)}, {8, filled(4, 0)}});
    broken.resize(broken.size() - 2);
    broken[2] = static_cast<std::uint8_t>(broken.size());
    EXPECT_EQ(feed(broken), (Strings{"frame:Palette", "decode-error"}));
    EXPECT_EQ(std::get<InterceptDecodeError>(last[1]).error.message().rfind("PDU decode: ", 0), 0u);
}

TEST_F(Interception, PassedThroughUpdatesAreReframedExactly) {
    struct Row {
        std::size_t data;
        Bytes head;  // everything before the data
    };
    const Row rows[] = {
        {0, {0x00, 0x05, 0x02, 0x00, 0x00}},
        {100, {0x00, 0x69, 0x02, 0x64, 0x00}},
        {122, {0x00, 0x7F, 0x02, 0x7A, 0x00}},
        {123, {0x00, 0x80, 0x81, 0x02, 0x7B, 0x00}},
        {200, {0x00, 0x80, 0xCE, 0x02, 0xC8, 0x00}},
        {0x7FFF - 6, {0x00, 0xFF, 0xFF, 0x02, 0xF9, 0x7F}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        auto frame = synthesize_single_frame(fp::UpdateCode::Palette, filled(row.data, 7));
        ASSERT_TRUE(frame) << frame.error().to_string();
        Bytes want = row.head;
        const Bytes data = filled(row.data, 7);
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_EQ(*frame, want);
    }
    // From 0x8000 the length field cannot say it; past 16 bits the update size cannot either.
    auto too_long = synthesize_single_frame(fp::UpdateCode::Palette, filled(0x7FFF - 5, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message().rfind("encode header: ", 0), 0u);
    auto too_big = synthesize_single_frame(fp::UpdateCode::Palette, filled(0x10000, 0));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message().rfind("encode update pdu: ", 0), 0u);
}

TEST_F(Interception, AnUpdateTooLongForOneFrameGoesOnWhole) {
    const Bytes a = filled(30'000, 1), b = filled(30'000, 2);
    EXPECT_EQ(feed(frame_of({{12, a, fp::Fragmentation::First}})), Strings{});
    EXPECT_EQ(feed(frame_of({{12, b, fp::Fragmentation::Last}})), Strings{"update:LargePointer"});
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(std::get<CompleteUpdate>(last[0]).data, joined);

    // One byte less than the limit still fits in a frame.
    EXPECT_EQ(feed(frame_of({{12, filled(0x7FFF - 6 - 20, 0), fp::Fragmentation::First}})),
              Strings{});
    EXPECT_EQ(feed(frame_of({{12, filled(20, 0), fp::Fragmentation::Last}})),
              Strings{"frame:LargePointer"});
    EXPECT_EQ(std::get<SynthesizedFrame>(last[0]).bytes.size(), 0x7FFFu);
}

TEST_F(Interception, FragmentsOutOfOrderAreDroppedWithWarnings) {
    testing::LogCapture log;
    ASSERT_TRUE(log.installed());
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::First}})), Strings{});
    EXPECT_EQ(feed(frame_of({{2, filled(6, 0)}})), Strings{"frame:Palette"});
    EXPECT_EQ(std::get<SynthesizedFrame>(last[0]).bytes.size(), 11u);
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::Last}})), Strings{});
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::Next}})), Strings{});
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::First}})), Strings{});
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::First}})), Strings{});

    const char* warnings[] = {
        "Discarding pending fragment data on Single, id: s1",
        "Received Last fragment without First, id: s1",
        "Received Next fragment without First, id: s1",
        "Discarding pending fragment data on First, id: s1",
    };
    for (const char* w : warnings) {
        SCOPED_TRACE(w);
        const auto line = log.line_with(w);
        EXPECT_NE(line.find("tolvarin_desktop_lib::rdp::decoder"), std::string::npos) << line;
    }
}

TEST_F(Interception, UndecodableFramesAreSkippedAndTheNextIsRead) {
    struct Row {
        const char* name;
        Bytes frame;
    };
    const Row rows[] = {
        {"action bits not fast-path", {0x01, 0x05, 0x02, 0x00, 0x00}},
        {"length beyond the frame", {0x00, 0x40, 0x02, 0x00, 0x00}},
        {"length below the header", {0x00, 0x01}},
        {"invalid update code", {0x00, 0x06, 0x07, 0x01, 0x00, 0x00}},
        {"update size beyond the frame", {0x00, 0x05, 0x02, 0x09, 0x00}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(feed(row.frame), Strings{"decode-error"});
        EXPECT_EQ(feed(frame_of({{2, filled(4, 0)}})), Strings{"frame:Palette"});
    }
}

TEST_F(Interception, AReassembledUpdatePastTheCapIsDropped) {
    const Bytes piece = filled(32'000, 0);
    EXPECT_EQ(feed(frame_of({{4, piece, fp::Fragmentation::First}})), Strings{});
    std::vector<std::string> seen;
    for (int i = 0; i < 270 && seen.empty(); ++i)
        seen = feed(frame_of({{4, piece, fp::Fragmentation::Next}}));
    EXPECT_EQ(seen, Strings{"decode-error"});
    EXPECT_FALSE(interceptor.fragment_pending());
    // What follows is read afresh.
    EXPECT_EQ(feed(frame_of({{4, piece, fp::Fragmentation::Last}})), Strings{});
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0)}})), Strings{"frame:Palette"});
}

TEST_F(Interception, ResetDropsAPendingFragmentAndTheCodecNote) {
    EXPECT_EQ(feed(frame_of({{1, bitmap_update()}})), Strings{"job:bitmap"});
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::First}})), Strings{});
    interceptor.reset();
    EXPECT_FALSE(interceptor.fragment_pending());
    EXPECT_EQ(interceptor.decoder_state().last_codec, "");
    EXPECT_EQ(interceptor.decoder_state().share_id, 0x103EAu);
    EXPECT_EQ(feed(frame_of({{2, filled(4, 0), fp::Fragmentation::Last}})), Strings{});
}

}  // namespace
}  // namespace tolvarin::rdp::session
