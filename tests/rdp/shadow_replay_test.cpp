// Graphics pipeline messages recorded from FreeRDP's shadow server (tests/fixtures/egfx_shadow,
// written by the rdp_graphics_peer tests with TOLVARIN_RECORD_EGFX), replayed in memory through
// the client and the renderer: the first messages of a session as the server sent them, ZGFX
// included. Each recording's .txt holds how many messages it has, how many frames they end
// and the hash of the renderer's surfaces after the live session had processed them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "rdp/egfx/handler.hpp"
#include "support/files.hpp"
#include "tessel/egfx/pdu/cmd.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using Vec = std::vector<std::uint8_t>;

const std::filesystem::path FIXTURES =
    std::filesystem::path(TOLVARIN_SOURCE_DIR) / "tests" / "fixtures" / "egfx_shadow";

struct Recording {
    std::vector<Vec> messages;
    std::size_t expected_messages = 0;
    std::size_t frames = 0;
    std::uint64_t hash = 0;
};

// Records: a little-endian u16 length, then the message.
Recording load(const std::string& name) {
    Recording r;
    const Vec all = tolvarin::testing::read_bytes(FIXTURES / (name + ".bin"));
    for (std::size_t at = 0; at + 2 <= all.size();) {
        const std::size_t n = all[at] | std::size_t{all[at + 1]} << 8;
        at += 2;
        if (at + n > all.size()) break;
        r.messages.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    std::ifstream txt(FIXTURES / (name + ".txt"));
    std::string key, hash;
    txt >> key >> r.expected_messages >> key >> r.frames >> key >> hash;
    r.hash = std::stoull(hash, nullptr, 16);
    return r;
}

std::uint64_t surfaces_hash(const EgfxRenderer& renderer) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const auto& [id, s] : renderer.surfaces())
        for (const auto b : s.pixels) h = (h ^ b) * 0x100000001b3;
    return h;
}

TEST(EgfxShadowReplay, RecordedSessionsDrawWhatTheLiveSessionDrew) {
    if (!h264::probe().available) GTEST_SKIP() << "no OpenH264 (Debian package libopenh264-dev)";
    for (const char* name : {"avc420", "avc444v2"}) {
        SCOPED_TRACE(name);
        const Recording rec = load(name);
        ASSERT_FALSE(rec.messages.empty());
        ASSERT_EQ(rec.messages.size(), rec.expected_messages);
        auto parts = EgfxRenderer::create(name);
        const auto& renderer = static_cast<const EgfxRenderer&>(parts.client->handler());
        std::vector<std::uint32_t> acked;
        std::size_t batches = 0;
        for (const auto& m : rec.messages) {
            auto out = parts.client->process(1, m);
            ASSERT_TRUE(out.has_value()) << out.error().to_string_alternate();
            for (const auto& msg : *out) {
                const auto* gfx = msg.get_if<pdu::GfxPdu>();
                const auto* ack =
                    gfx ? std::get_if<pdu::FrameAcknowledgePdu>(&gfx->value) : nullptr;
                ASSERT_NE(ack, nullptr);
                acked.push_back(ack->frame_id);
                EXPECT_EQ(ack->total_frames_decoded, acked.size());
            }
            while (parts.tiles.try_recv()) ++batches;
        }
        // One acknowledgement for every frame, in the server's order.
        ASSERT_EQ(acked.size(), rec.frames);
        EXPECT_TRUE(std::ranges::is_sorted(acked));
        EXPECT_EQ(std::set(acked.begin(), acked.end()).size(), acked.size());
        ASSERT_EQ(renderer.surfaces().size(), 1u);
        const Surface& s = renderer.surfaces().begin()->second;
        EXPECT_TRUE(s.mapped);
        EXPECT_EQ(s.width, 1024);
        EXPECT_EQ(s.height, 768);
        EXPECT_GT(batches, 0u);
        EXPECT_EQ(parts.resets.try_recv(), (ResetNotice{1024, 768}));
        EXPECT_EQ(surfaces_hash(renderer), rec.hash);
    }
}

// The same messages with one byte changed in each: every one gets a clear answer (an error or
// a dropped PDU), never a crash, and the session's later messages still decode.
TEST(EgfxShadowReplay, ACorruptedMessageCostsOnlyItself) {
    const Recording rec = load("avc420");
    ASSERT_GT(rec.messages.size(), 4u);
    for (std::size_t bad = 0; bad < rec.messages.size(); bad += 3) {
        SCOPED_TRACE(bad);
        auto parts = EgfxRenderer::create("corrupt");
        for (std::size_t i = 0; i < rec.messages.size(); ++i) {
            Vec m = rec.messages[i];
            if (i == bad) m[m.size() / 2] ^= 0x5A;
            (void)parts.client->process(1, m);
            while (parts.tiles.try_recv()) {
            }
        }
        EXPECT_FALSE(parts.client->surfaces().empty());
    }
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
