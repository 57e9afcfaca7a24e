// The local side of the clipboard mirror against the in-memory clipboard: content hashes,
// the format-13 encoder, the watcher's order of preference, echo suppression and the local
// writer's conversions.
#include "rdp/clipboard/local_clipboard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <fstream>
#include <set>
#include <thread>

#include "core/runtime.hpp"
#include "rdp/clipboard/backend.hpp"
#include "rdp/clipboard/content_hash.hpp"
#include "support/eventually.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

using namespace std::chrono_literals;
using tolvarin::testing::eventually;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Debian's /usr/bin/python3 with PYTHONHASHSEED=0: hash(b) is SipHash-1-3 with zero keys as a
// signed 64-bit number (0 for empty input, -1 reported as -2).
TEST(ContentHash, MatchesPythonBytesHash) {
    std::vector<std::uint8_t> range64(64);
    for (int i = 0; i < 64; ++i) range64[i] = static_cast<std::uint8_t>(i);
    const struct {
        std::vector<std::uint8_t> input;
        std::int64_t python;
    } rows[] = {
        {bytes("a"), 4644417185603328019},
        {bytes("abcdefgh"), 4574395652268504554},
        {bytes("hello world, clipboard"), -4587987514925294419},
        {range64, 8493894268803903686},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.size());
        EXPECT_EQ(static_cast<std::int64_t>(siphash13(row.input)), row.python);
        // Fed in pieces, the same.
        SipHasher13 h;
        for (auto b : row.input) h.write({&b, 1});
        EXPECT_EQ(static_cast<std::int64_t>(h.finish()), row.python);
    }
}

TEST(ContentHash, FeedingRulesTellKindsApart) {
    EXPECT_NE(text_hash("ab"), file_list_hash(std::vector<std::string>{"ab"}));
    EXPECT_NE(file_list_hash(std::vector<std::string>{"ab", "c"}),
              file_list_hash(std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(content_hash(LocalContent{LocalText{"x"}}), text_hash("x"));
}

TEST(ToWideNul, EncodesUtf16AndTerminator) {
    EXPECT_EQ(to_wide_nul(""), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(to_wide_nul("\xC3\xA9"), (std::vector<std::uint8_t>{0xE9, 0, 0, 0}));
    EXPECT_EQ(to_wide_nul("\xF0\x9D\x84\x9E"),
              (std::vector<std::uint8_t>{0x34, 0xD8, 0x1E, 0xDD, 0, 0}));
}

TEST(Watcher, PrefersFilesThenTextThenImage) {
    platform::MemoryClipboard clip;
    platform::MemoryClipboard::Content c;
    c.files = std::vector<std::string>{"/tmp/a"};
    c.text = "t";
    clip.set(c);
    auto r = poll_clipboard(clip, "s");
    ASSERT_TRUE(r.changed);
    EXPECT_TRUE(std::holds_alternative<LocalFiles>(*r.content));
    c.files.reset();
    c.image = platform::ClipboardImage{1, 1, {1, 2, 3, 4}};
    clip.set(c);
    r = poll_clipboard(clip, "s");
    EXPECT_TRUE(std::holds_alternative<LocalText>(*r.content));
    EXPECT_EQ(r.hash, text_hash("t"));
    c.text.reset();
    clip.set(c);
    r = poll_clipboard(clip, "s");
    EXPECT_TRUE(std::holds_alternative<LocalImage>(*r.content));
    clip.fail_reads("broken");
    EXPECT_FALSE(poll_clipboard(clip, "s").changed);
}

// The ids of this process's threads named as the watcher (Linux keeps 15 bytes of the name).
std::set<std::string> monitor_threads() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "clipboard-monit") ids.insert(task.path().filename().string());
    }
    return ids;
}

struct Fixture : ::testing::Test {
    void SetUp() override {
        runtime::start(2);
        dir = std::filesystem::temp_directory_path() / ("clipa-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto [tx, rx] = make_clipboard_event_channel();
        receiver.emplace(std::move(rx));
        manager = std::make_shared<transfer::TransferManager>(dir, "s1");
        context =
            std::make_shared<ClipboardContext>(std::in_place, "s1", tx, manager, desktop, nullptr);
    }
    void TearDown() override {
        auto stop = shutdown_clipboard_tasks(context);
        asio_run(std::move(stop));
        std::filesystem::remove_all(dir);
    }
    template <class A>
    static void asio_run(A aw) {
        boost::asio::co_spawn(runtime::io(), std::move(aw), boost::asio::use_future).get();
    }
    std::vector<ClipboardEvent> drain() {
        std::vector<ClipboardEvent> out;
        while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    std::filesystem::path dir;
    std::shared_ptr<platform::MemoryClipboard> desktop =
        std::make_shared<platform::MemoryClipboard>();
    // The coroutines take the interface type: a converted temporary argument would be
    // destroyed twice by g++ 12.
    std::shared_ptr<platform::Clipboard> desktop_any = desktop;
    std::shared_ptr<transfer::TransferManager> manager;
    SharedClipboardContext context;
    std::optional<ClipboardEventReceiver> receiver;
};

// The watcher and the local-change task together: one notice per new content, none for the
// same content again, none for what the local writer put there.
TEST_F(Fixture, LocalCopiesAreAnnouncedOnceAndEchoesNot) {
    asio_run(clipboard_ready_task(context));
    platform::MemoryClipboard::Content c;
    c.text = "copied";
    desktop->set(c);
    ASSERT_TRUE(eventually([&] { return receiver->queued() == 1; }, 5s));
    desktop->set(c);  // the same text copied again
    // The server's text arrives and is written locally: its hash is remembered.
    auto& lc = context->clipboard;
    auto data = bytes(std::string("h\xC3\xA9llo"));  // named: g++ 12 and coroutine arguments
    asio_run(local_writer(data, 1, lc.remote_write_hash, lc.clipboard_write_lock, desktop_any,
                          nullptr, lc.session_id));
    EXPECT_EQ(desktop->content().text, "h\xC3\xA9llo");
    ASSERT_TRUE(
        eventually([&] { return lc.last_local_hash->load() == text_hash("h\xC3\xA9llo"); }, 5s));
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(Fixture, SecondReadyReplacesTheWatcher) {
    asio_run(clipboard_ready_task(context));
    const auto first = monitor_threads();
    ASSERT_EQ(first.size(), 1u);
    asio_run(clipboard_ready_task(context));
    // The first watcher's thread was joined by the second ready. The kernel wakes the joiner
    // as the thread exits, a moment before its entry leaves /proc.
    EXPECT_TRUE(eventually([&] { return !monitor_threads().contains(*first.begin()); }, 5s));
    platform::MemoryClipboard::Content c;
    c.text = "once";
    desktop->set(c);
    ASSERT_TRUE(eventually([&] { return receiver->queued() >= 1; }, 5s));
    // A later copy announced means the watcher has polled past "once"; a single watcher reads
    // each new content once (the owner count skips the rest): files, then text.
    const auto reads = desktop->reads();
    c.text = "twice";
    desktop->set(c);
    ASSERT_TRUE(eventually([&] { return receiver->queued() >= 2; }, 5s));
    EXPECT_EQ(drain().size(), 2u);
    EXPECT_EQ(desktop->reads() - reads, 2u);
}

TEST_F(Fixture, LocalWriterConversions) {
    auto& lc = context->clipboard;
    const struct {
        std::vector<std::uint8_t> data;
        std::uint32_t format;
        std::optional<std::string> written;
    } rows[] = {
        {{0x41, 0, 0x42, 0, 0, 0, 0x43, 0}, 13, "AB"},
        {{0x41, 0, 0x42, 0, 0x43}, 13, std::nullopt},  // odd byte count
        {{0x00, 0xD8, 0x41, 0}, 13, std::nullopt},     // lone surrogate
        {{0x61, 0x62, 0x63, 0x00}, 1, "abc"},          // cut at the NUL
        {{0x61, 0xFF, 0x62},
         1,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        desktop->set({});
        lc.remote_write_hash->clear();
        asio_run(local_writer(row.data, row.format, lc.remote_write_hash, lc.clipboard_write_lock,
                              desktop_any, nullptr, lc.session_id));
        EXPECT_EQ(desktop->content().text, row.written);
        EXPECT_EQ(lc.remote_write_hash->load().has_value(), row.written.has_value());
    }
    // A PNG that does not decode writes nothing.
    desktop->set({});
    auto not_png = bytes("not a png");
    asio_run(local_writer(not_png, 0xC0DE, lc.remote_write_hash, lc.clipboard_write_lock,
                          desktop_any, nullptr, lc.session_id));
    EXPECT_FALSE(desktop->content().image);
}

TEST(Backend, PreferredFormat) {
    using F = std::vector<RemoteFormat>;
    const struct {
        F list;
        std::optional<std::size_t> chosen;
    } rows[] = {
        {{}, std::nullopt},
        {{{1, {}}, {13, {}}, {0xC0FE, "FileGroupDescriptorW"}}, 2},
        {{{1, {}}, {13, {}}}, 1},
        {{{1, {}}}, 0},
        {{{0xC001, "png"}, {8, {}}}, 1},
        {{{0xC001, "PNG"}, {8, {}}}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.list.size());
        EXPECT_EQ(preferred_format(row.list), row.chosen);
    }
    EXPECT_EQ(remote_copy_payload(F{{13, {}}, {0xC0DE, "PNG"}}).dump(),
              R"([{"id":13,"name":""},{"id":49374,"name":"PNG"}])");
}

}  // namespace
}  // namespace tolvarin::rdp::clipboard
