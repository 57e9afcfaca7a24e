// Cutting a stream into frames: split at every byte position, oversize frames refused.
#include "corvash/sftp/frame.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "corvash/sftp/packet.hpp"
#include "support/hex.hpp"

namespace corvash::sftp {
namespace {

// Feeds `stream` in chunks of the given sizes (cycled), returning the frames cut or the
// first error's text.
std::pair<std::vector<Bytes>, std::string> cut(const Bytes& stream,
                                               const std::vector<std::size_t>& chunks,
                                               std::size_t max_body = 1 << 20) {
    FrameAssembler fa(max_body);
    std::vector<Bytes> frames;
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
        auto space = fa.prepare();
        std::size_t n = std::min({space.size(), stream.size() - at, chunks[k++ % chunks.size()]});
        std::memcpy(space.data(), stream.data() + at, n);
        fa.commit(n);
        at += n;
        for (;;) {
            auto next = fa.next();
            if (!next) return {frames, to_string(next.error())};
            if (!*next) break;
            frames.push_back(std::move(**next));
        }
    }
    return {frames, ""};
}

Bytes sample_stream() {
    Bytes s;
    for (const Packet& p :
         {Packet(packet::Version{3, {{"a", "1"}}}), Packet(packet::Data{2, Bytes(70000, 0x42)}),
          Packet(packet::Status{3, SftpStatusCode::Ok, "", ""})}) {
        auto f = encode_packet(p);
        s.insert(s.end(), f->begin(), f->end());
    }
    // A zero-length frame: cut as an empty body (the decoder refuses it later).
    put_u32(s, 0);
    return s;
}

TEST(FrameAssembler, SameFramesWhereverTheStreamIsSplit) {
    Bytes stream = sample_stream();
    auto [whole, err] = cut(stream, {stream.size()});
    ASSERT_EQ(err, "");
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[1].size(), 1 + 4 + 4 + 70000u);
    EXPECT_TRUE(whole[3].empty());
    // Two chunks split at every position of the small frames and around the big one.
    for (std::size_t split = 1; split < stream.size();
         split += (split < 64 || split > stream.size() - 64) ? 1 : 997) {
        auto [frames, e] = cut(stream, {split, stream.size()});
        ASSERT_EQ(e, "") << split;
        EXPECT_EQ(frames, whole) << "split at " << split;
    }
    for (std::size_t chunk : {1, 2, 3, 5, 4096, 16385}) {
        auto [frames, e] = cut(stream, {chunk});
        EXPECT_EQ(frames, whole) << "chunk " << chunk;
    }
}

TEST(FrameAssembler, RefusesFramesAboveTheLimitBeforeAllocating) {
    Bytes stream;
    put_u32(stream, 0xFFFFFFF0);
    stream.push_back(0x67);
    auto [frames, err] = cut(stream, {1}, 262'144 + 1024);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(err, "Bad message: packet length limit exceeded");

    Bytes at_limit;
    put_u32(at_limit, 16);
    at_limit.resize(4 + 16);
    auto [ok, none] = cut(at_limit, {7}, 16);
    EXPECT_EQ(none, "");
    EXPECT_EQ(ok.size(), 1u);
}

}  // namespace
}  // namespace corvash::sftp
