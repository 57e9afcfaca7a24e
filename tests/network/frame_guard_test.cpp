// The frame scanner under the WebSocket client, fed a server's byte stream split at every
// position: it finds the 64-bit length with its top bit set wherever the reads cut the stream,
// rewrites only that length's high bytes, and is not fooled by payload bytes that look like a
// header.
#include "conn/ws/frame_guard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_ws_peer.hpp"

namespace tolvarin::conn::ws {
namespace {

using tolvarin::testing::server_frame;

constexpr std::string_view kUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: x\r\n\r\n";

// Where two streams first differ ("same" when they do not): the streams are too long to print.
std::string first_difference(const std::string& got, const std::string& want) {
    if (got == want) return "same";
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return "differ at byte " + std::to_string(at) + " of " + std::to_string(want.size());
}

// Scans `stream` in the given pieces; what the scanner left of it and whether it refused.
std::pair<std::string, bool> scanned(std::string stream, const std::vector<std::size_t>& cuts) {
    FrameLengthScanner scanner;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        scanner.scan(std::as_writable_bytes(std::span(stream.data() + at, end - at)));
        at = end;
    }
    return {stream, scanner.refused()};
}

TEST(FrameLengthScanner, FindsTheRefusedLengthWhereverTheReadsCut) {
    // A payload that holds what looks like a refused header: only a frame start counts.
    const std::string decoy = server_frame(0x2, 0x8000000000000001ULL, "") + "tail";
    const std::string bulk(70'000, 'b');
    const std::string before = std::string(kUpgrade) + server_frame(0x2, decoy.size(), decoy) +
                               server_frame(0x1, 300, std::string(300, 't')) +
                               server_frame(0x2, bulk.size(), bulk);
    const std::string bad = server_frame(0x2, 0x80000000000A0B0CULL, "");
    const std::string stream = before + bad + "after";
    // Beast reads the same header as a length of 0x0B0C: below 65536, so not canonical.
    std::string expected = before + bad + "after";
    for (std::size_t i = 2; i < 8; ++i) expected[before.size() + i] = '\0';
    ASSERT_EQ(expected.substr(before.size() + 8, 2), "\x0b\x0c");

    const auto whole = scanned(stream, {});
    EXPECT_TRUE(whole.second);
    EXPECT_EQ(first_difference(whole.first, expected), "same");
    for (std::size_t cut = 1; cut < stream.size(); cut += cut < before.size() - 20 ? 997 : 1) {
        SCOPED_TRACE(cut);
        const auto two = scanned(stream, {cut});
        ASSERT_TRUE(two.second);
        ASSERT_EQ(first_difference(two.first, expected), "same");
    }
    // One byte at a time around the bad header.
    std::vector<std::size_t> bytewise;
    for (std::size_t at = before.size() - 4; at < before.size() + 12; ++at) bytewise.push_back(at);
    const auto single = scanned(stream, bytewise);
    EXPECT_TRUE(single.second);
    EXPECT_EQ(first_difference(single.first, expected), "same");
}

TEST(FrameLengthScanner, LeavesEveryOtherStreamAsItIs) {
    const std::vector<std::string> streams = {
        // Lengths of every form, the largest 64-bit one without the top bit.
        std::string(kUpgrade) + server_frame(0x1, 5, "hello") +
            server_frame(0x2, 70'000, std::string(70'000, 'x')) +
            server_frame(0x2, 0x7fffffffffffffffULL, "partial"),
        // The bytes of a refused header inside the upgrade response are not a frame.
        "HTTP/1.1 101 Switching Protocols\r\nX-Bytes: \x82\x7f\x80\x01\r\n\r\n" +
            server_frame(0x9, 0, ""),
        // No end of the response's headers yet.
        "HTTP/1.1 101 Switching Protocols\r\n" + server_frame(0x2, 0x8000000000000000ULL, ""),
    };
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.substr(0, 60));
        const auto out = scanned(stream, {stream.size() / 2});
        EXPECT_FALSE(out.second);
        EXPECT_EQ(first_difference(out.first, stream), "same");
    }
}

}  // namespace
}  // namespace tolvarin::conn::ws
