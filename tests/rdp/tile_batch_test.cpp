#include "rdp/tile_batch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tile_batch.pb.h"

namespace tolvarin::rdp {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec sized(std::size_t capacity, std::size_t len) {
    Vec v;
    v.reserve(capacity);
    v.resize(len, 0x5A);
    return v;
}

class TileBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pixel_pool::clear_for_testing();
        thread_frame_buffers::clear_for_testing();
    }
    BufferList small{SESSION_SMALL_MAX};
    Vec scratch;
};

TEST_F(TileBatchTest, TheDocumentedTileBytesAndPrefix) {
    Vec pixels(64 * 64 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    std::vector<DecodedTile> tiles;
    tiles.push_back({pixels, 64, 128, 64, 64});
    auto frame = encode_tile_batch(std::move(tiles), small, scratch, 1);
    ASSERT_TRUE(frame);
    const Vec head = {1,    0,    0,    0,    0,    0,    0,    0,    0x0A, 0x8D, 0x80, 0x01, 0x08,
                      0x40, 0x10, 0x80, 0x01, 0x18, 0x40, 0x20, 0x40, 0x2A, 0x80, 0x80, 0x01};
    ASSERT_EQ(frame->size(), head.size() + pixels.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), frame->begin()));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), frame->begin() + head.size()));

    auto empty = encode_tile_batch({}, small, scratch, 7);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (Vec{7, 0, 0, 0, 0, 0, 0, 0}));

    Vec zero_tile;
    ASSERT_TRUE(TileBatch::encode_tiles(std::vector<Tile>(1), zero_tile));
    EXPECT_EQ(zero_tile, (Vec{0x0A, 0x00}));
}

TEST_F(TileBatchTest, LibprotobufReadsWhatWeWrite) {
    std::vector<DecodedTile> tiles;
    tiles.push_back({Vec(4, 1), 0, 0, 1, 1});
    tiles.push_back({Vec(16 * 3 * 4, 2), 65'535, 300, 16, 3});
    tiles.push_back({Vec{}, 5, 0, 0, 9});
    auto frame = encode_tile_batch(std::move(tiles), small, scratch, 0x0102030405060708ull);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], 0x08);
    EXPECT_EQ((*frame)[7], 0x01);
    tolvarin::test::TileBatch batch;
    ASSERT_TRUE(batch.ParseFromArray(frame->data() + 8, static_cast<int>(frame->size() - 8)));
    ASSERT_EQ(batch.tiles_size(), 3);
    struct Want {
        std::uint32_t x, y, w, h;
        std::size_t pixels;
    };
    const Want want[] = {{0, 0, 1, 1, 4}, {65'535, 300, 16, 3, 192}, {5, 0, 0, 9, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& t = batch.tiles(i);
        EXPECT_EQ(t.x(), want[i].x);
        EXPECT_EQ(t.y(), want[i].y);
        EXPECT_EQ(t.width(), want[i].w);
        EXPECT_EQ(t.height(), want[i].h);
        EXPECT_EQ(t.pixels().size(), want[i].pixels);
    }
    // And the generated serializer writes the same bytes for the same message.
    std::string theirs;
    ASSERT_TRUE(batch.SerializeToString(&theirs));
    EXPECT_EQ(theirs, std::string(frame->begin() + 8, frame->end()));
}

TEST_F(TileBatchTest, PixelBuffersReturnToThePoolOfTheirCapacity) {
    struct Case {
        std::size_t capacity;
        std::size_t pixel_pool, small_list, thread_list;
    };
    const std::vector<Case> cases = {
        {16'384, 1, 0, 0}, {16'385, 0, 1, 0},     {32'768, 0, 1, 0},
        {32'769, 0, 0, 1}, {41'943'040, 0, 0, 1}, {41'943'041, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        SetUp();
        small.buffers.clear();
        std::vector<DecodedTile> tiles;
        tiles.push_back({sized(c.capacity, 4), 0, 0, 1, 1});
        ASSERT_TRUE(encode_tile_batch(std::move(tiles), small, scratch, 0));
        EXPECT_EQ(pixel_pool::held(), c.pixel_pool);
        EXPECT_EQ(small.buffers.size(), c.small_list);
        EXPECT_EQ(thread_frame_buffers::held(), c.thread_list);
    }
    // Full pools free what comes next.
    SetUp();
    for (std::size_t i = 0; i < PIXEL_POOL_MAX + 1; ++i) pixel_pool::release_small(sized(64, 0));
    EXPECT_EQ(pixel_pool::held(), PIXEL_POOL_MAX);
    for (std::size_t i = 0; i < LARGE_POOL_MAX + 1; ++i)
        thread_frame_buffers::release(sized(40'000, 0));
    EXPECT_EQ(thread_frame_buffers::held(), LARGE_POOL_MAX);
    SessionBufferPool session;
    std::vector<Vec> returned;
    for (std::size_t i = 0; i < SESSION_SMALL_MAX + 1; ++i) returned.push_back(Vec{});
    for (std::size_t i = 0; i < LARGE_POOL_MAX + 1; ++i) returned.push_back(sized(40'000, 0));
    returned.push_back(sized(LARGE_BUFFER_BYTES + 1, 0));
    recycle_pixel_buffers(session, std::move(returned));
    EXPECT_EQ(session.small.buffers.size(), SESSION_SMALL_MAX);
    EXPECT_EQ(session.large.buffers.size(), LARGE_POOL_MAX);
    // Another thread has a pool of its own.
    std::size_t other = 99;
    std::thread([&] { other = thread_frame_buffers::held(); }).join();
    EXPECT_EQ(other, 0u);
}

TEST_F(TileBatchTest, TakeScansFromTheNewestBufferAndAllocatesWhenNoneFits) {
    BufferList pool{8};
    pool.push(sized(100, 0));
    pool.push(sized(50, 0));
    pool.push(sized(200, 0));
    pool.push(sized(10, 0));
    auto taken = take_buffer(pool, 60);
    EXPECT_GE(taken.capacity(), 200u);  // the newest that fits, not the smallest
    EXPECT_EQ(taken.size(), 60u);
    ASSERT_EQ(pool.buffers.size(), 3u);
    EXPECT_EQ(pool.buffers[2].capacity(), 10u);  // the last buffer moved into its place
    auto fresh = take_buffer(pool, 1'000);
    EXPECT_EQ(fresh.size(), 1'000u);
    EXPECT_EQ(pool.buffers.size(), 3u);
}

TEST_F(TileBatchTest, ScratchIsSizedFromTheLastFrameAndFailuresKeepThePrefix) {
    EXPECT_EQ(next_scratch_capacity(100'000), 125'000u);
    EXPECT_EQ(next_scratch_capacity(1'000), 65'536u);
    EXPECT_EQ(next_scratch_capacity(40'000'000), 41'943'040u);
    std::vector<DecodedTile> one;
    one.push_back({Vec(99'992 - 6, 1), 0, 0, 1, 1});
    ASSERT_TRUE(encode_tile_batch(std::move(one), small, scratch, 0));
    EXPECT_GE(scratch.capacity(), 65'536u);
    EXPECT_TRUE(scratch.empty());

    std::vector<DecodedTile> big;
    big.push_back({Vec(1'000, 1), 0, 0, 1, 1});
    auto failed = encode_tile_batch(std::move(big), small, scratch, 3, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "protobuf encode: failed to encode Protobuf message; insufficient buffer capacity "
              "(required: 1010, remaining: 92)");
    EXPECT_EQ(scratch, (Vec{3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pixel_pool::held(), 0u);

    Vec varint;
    for (std::uint64_t v : {0ull, 127ull, 128ull, 16'397ull, ~0ull})
        protobuf::write_varint(varint, v);
    EXPECT_EQ(varint, (Vec{0x00, 0x7F, 0x80, 0x01, 0x8D, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST_F(TileBatchTest, SentFramesAndTileListsComeBackForTheNextFrame) {
    auto one_tile = [] {
        std::vector<DecodedTile> tiles = tile_lists::take();
        tiles.push_back({Vec(64 * 64 * 4, 9), 64, 128, 64, 64});
        return tiles;
    };
    // The first frame only sizes the scratch; the second is written into that room.
    ASSERT_TRUE(encode_tile_batch(one_tile(), small, scratch, 1));
    auto first = encode_tile_batch(one_tile(), small, scratch, 1);
    ASSERT_TRUE(first);
    // The consumed list is kept with its allocation and handed out again.
    ASSERT_GE(tile_lists::held(), 1u);
    EXPECT_GE(tile_lists::take().capacity(), 1u);

    // A sent frame with room for the rule's capacity becomes the scratch after the next frame;
    // the bytes do not change.
    const Vec expected = *first;
    const std::uint8_t* recycled = first->data();
    recycle_frame(std::move(*first));
    auto second = encode_tile_batch(one_tile(), small, scratch, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, expected);
    EXPECT_EQ(scratch.data(), recycled);
    EXPECT_TRUE(scratch.empty());
    EXPECT_GE(scratch.capacity(), next_scratch_capacity(second->size()));

    // One without that room is freed; the scratch gets the rule's capacity.
    recycle_frame(Vec(16, 0));
    std::vector<DecodedTile> big;
    big.push_back({Vec(200'000, 1), 0, 0, 1, 1});
    auto third = encode_tile_batch(std::move(big), small, scratch, 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(scratch.capacity(), next_scratch_capacity(third->size()));
}

}  // namespace
}  // namespace tolvarin::rdp
