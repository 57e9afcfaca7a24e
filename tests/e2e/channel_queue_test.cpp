// The batches in which a page fetches its channel messages (read by assets/bridge.js).
#include "shell/gtk/channel_queue.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace tolvarin::shell::gtk {
namespace {

struct Record {
    std::uint32_t channel;
    int kind;
    std::string payload;
};

std::uint32_t u32(const std::byte* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

// Decodes a batch the way the page does.
std::vector<Record> decode(const ChannelQueue::Batch& batch, bool& more) {
    std::vector<Record> out;
    const auto& b = batch.bytes;
    EXPECT_FALSE(b.empty());
    more = !b.empty() && b[0] == std::byte{1};
    std::size_t at = 1;
    while (at + 9 <= b.size()) {
        Record r{u32(&b[at]), static_cast<int>(b[at + 4]), {}};
        const std::uint32_t length = u32(&b[at + 5]);
        at += 9;
        EXPECT_LE(at + length, b.size());
        r.payload.assign(reinterpret_cast<const char*>(b.data() + at), length);
        at += length;
        out.push_back(std::move(r));
    }
    EXPECT_EQ(at, b.size()) << "trailing bytes in the batch";
    return out;
}

std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> v(s.size());
    std::memcpy(v.data(), s.data(), s.size());
    return v;
}

TEST(ChannelQueue, BatchesKeepOrderKindAndBytes) {
    ChannelQueue queue;
    const auto gen = queue.generation();
    bool notify = false;
    ASSERT_TRUE(queue.push(gen, 3, JsonText{R"({"a":1})"}, notify));
    EXPECT_TRUE(notify) << "the first message must wake the page";
    ASSERT_TRUE(queue.push(gen, 70000, bytes_of(std::string("\0\xff\x01", 3)), notify));
    EXPECT_FALSE(notify) << "one wake-up per batch";
    ASSERT_TRUE(queue.push(gen, 3, std::vector<std::byte>{}, notify));
    ASSERT_TRUE(queue.push(gen, 3, JsonText{"null"}, notify));

    bool more = true;
    const auto records = decode(queue.take(1 << 20), more);
    EXPECT_FALSE(more);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].channel, 3u);
    EXPECT_EQ(records[0].kind, 0);
    EXPECT_EQ(records[0].payload, R"({"a":1})");
    EXPECT_EQ(records[1].channel, 70000u);
    EXPECT_EQ(records[1].kind, 1);
    EXPECT_EQ(records[1].payload, std::string("\0\xff\x01", 3));
    EXPECT_EQ(records[2].payload, "");
    EXPECT_EQ(records[3].payload, "null");

    // Drained: the next message wakes the page again; an empty fetch is a lone flag byte.
    ASSERT_TRUE(queue.push(gen, 1, JsonText{"1"}, notify));
    EXPECT_TRUE(notify);
    EXPECT_EQ(decode(queue.take(1 << 20), more).size(), 1u);
    EXPECT_EQ(queue.take(1 << 20).bytes, std::vector<std::byte>{std::byte{0}});
}

TEST(ChannelQueue, LargeBacklogsComeInSeveralBatchesWithoutAnotherWakeUp) {
    ChannelQueue queue;
    const auto gen = queue.generation();
    bool notify = false;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(
            queue.push(gen, 1, bytes_of(std::string(1000, static_cast<char>('a' + i))), notify));
    }
    std::string joined;
    int batches = 0;
    for (bool more = true; more; ++batches) {
        for (const auto& r : decode(queue.take(2500), more)) joined += r.payload.substr(0, 1);
        if (more) {
            ASSERT_TRUE(queue.push(gen, 1, JsonText{"0"}, notify));
            EXPECT_FALSE(notify) << "the page is still fetching";
        }
    }
    EXPECT_GT(batches, 3);
    EXPECT_EQ(joined.substr(0, 10), "abcdefghij");
    // A single message larger than the limit still goes out whole.
    ASSERT_TRUE(queue.push(gen, 1, bytes_of(std::string(5000, 'z')), notify));
    bool more = false;
    const auto big = decode(queue.take(100), more);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].payload.size(), 5000u);
}

TEST(ChannelQueue, MessagesForAnOldOrClosedPageAreRefused) {
    ChannelQueue queue;
    const auto old_gen = queue.generation();
    bool notify = false;
    ASSERT_TRUE(queue.push(old_gen, 1, JsonText{"1"}, notify));
    const auto new_gen = queue.next_generation();
    EXPECT_NE(new_gen, old_gen);
    EXPECT_FALSE(queue.push(old_gen, 1, JsonText{"2"}, notify));
    bool more = false;
    EXPECT_TRUE(decode(queue.take(1 << 20), more).empty()) << "the old page's backlog is dropped";
    EXPECT_EQ(queue.queued_count(), 0u) << "the new page counts its own messages only";
    EXPECT_TRUE(queue.push(new_gen, 1, JsonText{"3"}, notify));
    EXPECT_TRUE(notify);
    EXPECT_TRUE(queue.push(new_gen, 2, bytes_of("four"), notify));
    (void)queue.take(1 << 20);
    EXPECT_EQ(queue.queued_count(), 2u) << "taken messages still count: the page waits for them";
    queue.close();
    EXPECT_FALSE(queue.push(new_gen, 1, JsonText{"4"}, notify));
    EXPECT_EQ(queue.queued_count(), 2u) << "a refused message is not counted";
}

// Page watches: each is called once, when its page is replaced or closed (at once when it is
// gone already), never after its owner dropped it.
TEST(ChannelQueue, PageWatchesAreCalledOnceWhenTheirPageGoes) {
    ChannelQueue queue;
    int calls_a = 0, calls_b = 0, calls_c = 0, calls_d = 0, calls_e = 0;
    const auto watch = [](int& count) {
        return std::make_shared<std::function<void()>>([&count] { ++count; });
    };
    const auto first = queue.generation();
    auto a = watch(calls_a);
    auto b = watch(calls_b);
    queue.watch(first, a);
    queue.watch(first, b);
    b.reset();  // its owner ended before the page went
    EXPECT_EQ(calls_a, 0);
    const auto second = queue.next_generation();
    EXPECT_EQ(calls_a, 1);
    EXPECT_EQ(calls_b, 0);
    // A watch of the old page after it went is called at once; the new page's waits.
    auto c = watch(calls_c);
    queue.watch(first, c);
    EXPECT_EQ(calls_c, 1);
    auto d = watch(calls_d);
    queue.watch(second, d);
    (void)queue.next_generation();
    (void)queue.next_generation();
    EXPECT_EQ(calls_d, 1);
    EXPECT_EQ(calls_a, 1);
    auto e = watch(calls_e);
    queue.watch(queue.generation(), e);
    queue.close();
    EXPECT_EQ(calls_e, 1);
    auto late = watch(calls_e);
    queue.watch(queue.generation(), late);
    EXPECT_EQ(calls_e, 2) << "a closed page calls at once";
}

}  // namespace
}  // namespace tolvarin::shell::gtk
