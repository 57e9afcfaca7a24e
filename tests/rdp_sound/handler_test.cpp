/*
 * Checks which wave formats the sound handler offers a server and how it treats blocks it cannot
 * play. The second test takes a handler through negotiation, waves and closing with playback made
 * to fail at every block, and reads the outcome from the captured log and from the active format
 * staying empty.
 */
#include "rdp/rdpsnd/handler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::rdp::rdpsnd {
namespace {

using tessel::rdpsnd::AudioFormat;

TEST(RdpsndHandler, AdvertisesTheTwentyEightPcmFormats) {
    const auto formats = advertised_formats();
    ASSERT_EQ(formats.size(), 28u);
    // The checked entries fit groups of four per sample rate: stereo then mono at 16 bits, then
    // the same at 8. Index 12 therefore opens the fourth group, and its byte rate is 22050 * 4 =
    // 88200.
    EXPECT_EQ(formats[0], (AudioFormat{{1}, 2, 8000, 32000, 4, 16, std::nullopt}));
    EXPECT_EQ(formats[1], (AudioFormat{{1}, 1, 8000, 16000, 2, 16, std::nullopt}));
    EXPECT_EQ(formats[2], (AudioFormat{{1}, 2, 8000, 16000, 2, 8, std::nullopt}));
    EXPECT_EQ(formats[3], (AudioFormat{{1}, 1, 8000, 8000, 1, 8, std::nullopt}));
    EXPECT_EQ(formats[12], (AudioFormat{{1}, 2, 22050, 88200, 4, 16, std::nullopt}));
    EXPECT_EQ(formats[27], (AudioFormat{{1}, 1, 48000, 48000, 1, 8, std::nullopt}));
    auto handler = client_audio_formats("s1");
    EXPECT_EQ(handler->get_formats().size(), 28u);
    EXPECT_EQ(handler->get_flags(), 0u);
}

// Blocks that cannot play are logged and dropped, leave the handler idle, and are retried
// with the next block.
TEST(RdpsndHandler, BlocksThatCannotPlay) {
    testing::LogCapture log;
    ASSERT_TRUE(log.installed());
    // No sound server behind this address.
    testing::TempDir dir;
    const std::string server = "unix:" + (dir.path() / "absent").string();
    ASSERT_EQ(::setenv("PULSE_SERVER", server.c_str(), 1), 0);

    RdpsndHandler handler{"sess-7"};
    // A wave's format_no indexes this list, so its order must match the cases below. The first
    // three entries each fail a different format check; the last is playable PCM and gets as far
    // as opening the device.
    const std::vector<AudioFormat> negotiated = {
        AudioFormat{{2}, 2, 22050, 22311, 2048, 4, std::nullopt},
        AudioFormat{{1}, 2, 44100, 264600, 6, 24, std::nullopt},
        AudioFormat{{1}, 6, 48000, 576000, 12, 16, std::nullopt},
        AudioFormat{{1}, 2, 22050, 88200, 4, 16, std::nullopt},
    };
    handler.set_negotiated_formats(negotiated);
    const std::vector<std::uint8_t> block(400, 0);
    struct Case {
        std::size_t format_no;
        const char* text;
    };
    const std::vector<Case> cases = {
        {4,
         "rdpsnd[sess-7]: server requested format_no=4 but only 4 format(s) were negotiated; "
         "dropping wave"},
        {0, "unsupported wave format 2 ADPCM (only raw PCM is supported)"},
        {1, "unsupported bits_per_sample 24 (only 8 / 16 supported)"},
        {2, "unsupported channel count 6 (only mono / stereo supported)"},
        {3, "no default output device: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format_no);
        // The log accumulates over the cases, so each text must belong to one case. A count of 2
        // shows that the second block was tried afresh.
        for (int attempt = 0; attempt < 2; ++attempt) handler.wave(c.format_no, 0, block);
        EXPECT_FALSE(handler.active_format_no());
        EXPECT_EQ(log.count(c.text), 2u);
    }
    EXPECT_NE(log.line_with("rdpsnd[sess-7]: server-negotiated 4 format(s)"), "");
    EXPECT_NE(log.line_with("rdpsnd[sess-7]: opening the output stream for format_no=3 failed"),
              "");
    // No block opened a stream, so both calls must cope with an idle handler.
    handler.close();
    handler.stop_stream();
    EXPECT_FALSE(handler.active_format_no());
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tolvarin::rdp::rdpsnd
