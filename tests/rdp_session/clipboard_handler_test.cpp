// The session's clipboard handler on its own: which messages an announcement of the local
// formats puts on the channel, read back from the frames it returns.
#include "rdp/session/clipboard_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "core/runtime.hpp"
#include "rdp/clipboard/backend.hpp"
#include "support/temp_dir.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/channel_pdu_header.hpp"

namespace tolvarin::rdp {
namespace {

namespace cb = clipboard;
namespace cl = tessel::cliprdr;

constexpr std::uint16_t CHANNEL_ID = 1004;
constexpr std::uint16_t USER_ID = 1008;

// Each whole clipboard message of the frames, in order.
std::vector<cl::ClipboardPdu> messages_of(const std::vector<std::uint8_t>& frames) {
    std::vector<cl::ClipboardPdu> out;
    std::vector<std::uint8_t> message;
    tessel::core::ReadCursor cur{frames};
    while (!cur.is_empty()) {
        auto f = tessel::pdu::x224::X224<tessel::pdu::mcs::SendDataRequest>::decode(cur);
        EXPECT_TRUE(f);
        if (!f) break;
        EXPECT_EQ(f->pdu.channel_id, CHANNEL_ID);
        tessel::core::ReadCursor data{f->pdu.user_data};
        auto header = tessel::svc::ChannelPduHeader::decode(data);
        EXPECT_TRUE(header);
        if (!header) break;
        const auto rest = data.remaining();
        message.insert(message.end(), rest.begin(), rest.end());
        if (!(header->flags & tessel::svc::CHANNEL_FLAG_LAST)) continue;
        tessel::core::ReadCursor whole{message};
        auto pdu = cl::ClipboardPdu::decode(whole);
        EXPECT_TRUE(pdu);
        if (pdu) out.push_back(*pdu);
        message.clear();
    }
    return out;
}

// One session's clipboard: the processor in a channel set, its context over an in-memory
// clipboard. Opened per table row, so each row starts in the channel's initialization.
struct ClipboardHandler : ::testing::Test {
    void SetUp() override { runtime::start(2); }
    void open() {
        channels = tessel::svc::StaticChannelSet{};
        auto [tx, rx] = cb::make_clipboard_event_channel();
        receiver.emplace(std::move(rx));
        auto manager = std::make_shared<transfer::TransferManager>(dir.path(), "h1");
        context = std::make_shared<cb::ClipboardContext>(std::in_place, "h1", tx, manager, desktop,
                                                         nullptr);
        channels.insert(std::make_unique<cl::Cliprdr>(
            std::make_unique<cb::BackendWrapper>(dir.path().string(), context)));
        const std::uint16_t ids[] = {CHANNEL_ID};
        channels.attach_channel_ids(ids);
        channels.set_user_channel_id(USER_ID);
    }
    void close() {
        auto stop = cb::shutdown_clipboard_tasks(context);
        boost::asio::co_spawn(runtime::io(), std::move(stop), boost::asio::use_future).get();
    }
    std::vector<cl::ClipboardPdu> handle(cb::ClipboardEvent event) {
        auto call = clipboard_handler(std::move(event), channels, context);
        auto frames =
            boost::asio::co_spawn(runtime::io(), std::move(call), boost::asio::use_future).get();
        EXPECT_TRUE(frames) << (frames ? "" : frames.error().to_string());
        return frames ? messages_of(*frames) : std::vector<cl::ClipboardPdu>{};
    }

    tolvarin::testing::TempDir dir;
    std::shared_ptr<platform::MemoryClipboard> desktop =
        std::make_shared<platform::MemoryClipboard>();
    std::optional<cb::ClipboardEventReceiver> receiver;
    cb::SharedClipboardContext context;
    tessel::svc::StaticChannelSet channels;
};

// The server's Monitor Ready asks for the first format list: it goes out, after the
// capabilities and the temporary folder, even when the local clipboard is empty, or the
// server would never offer its own clipboard. A later local change to nothing sends nothing.
TEST_F(ClipboardHandler, FirstFormatListGoesOutEvenWhenNothingIsCopied) {
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::vector<cl::ClipboardFormatId> formats;
    };
    const Row rows[] = {
        {"empty local clipboard", std::nullopt, {}},
        {"local text", std::string("x"), {13, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        platform::MemoryClipboard::Content content;
        content.text = row.text;
        desktop->set(content);
        const auto sent = handle(cb::FormatListRequested{});
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].type(), cl::MessageType::Capabilities);
        EXPECT_EQ(sent[1].type(), cl::MessageType::TemporaryDirectory);
        const auto* list = sent[2].get_if<cl::FormatList>();
        ASSERT_NE(list, nullptr);
        auto formats = list->get_formats(true);
        ASSERT_TRUE(formats);
        std::vector<cl::ClipboardFormatId> ids;
        for (const auto& f : *formats) ids.push_back(f.id);
        EXPECT_EQ(ids, row.formats);
        close();
    }
    open();
    desktop->set(platform::MemoryClipboard::Content{});
    EXPECT_TRUE(handle(cb::LocalClipboardChanged{}).empty());
    close();
}

}  // namespace
}  // namespace tolvarin::rdp
