// The clipboard processor behind the static channel framework, as a session runs it: server
// messages cut into channel chunks and reassembled, answers framed for the clipboard channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/channel_pdu_header.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tessel::cliprdr {
namespace {

using Vec = std::vector<std::uint8_t>;
constexpr std::uint16_t CHANNEL_ID = 1004;
constexpr std::uint16_t USER_ID = 1007;

struct Seen {
    int ready = 0;
    std::vector<std::size_t> file_lists;
    std::size_t data_responses = 0;
};

class CountingBackend final : public ClipboardBackend {
  public:
    explicit CountingBackend(Seen& seen) : seen_(seen) {}
    std::string temp_dir_text() const override { return "/tmp/tolvarin-0/rdp-clipboard"; }
    void on_channel_ready() override { ++seen_.ready; }
    void on_request_format_list() override {}
    void on_capabilities_agreed(ClipboardGeneralCapabilityFlags) override {}
    void on_remote_copy(std::span<const ClipboardFormat>) override {}
    void on_data_request(ClipboardFormatId) override {}
    void on_data_response(const FormatDataResponse&) override { ++seen_.data_responses; }
    void on_contents_request(const FileContentsRequest&) override {}
    void on_contents_response(const FileContentsResponse&) override {}
    void on_lock_data(std::uint32_t) override {}
    void on_unlock_data(std::uint32_t) override {}
    void on_remote_file_list(std::span<const FileDescriptor> files,
                             std::optional<std::uint32_t>) override {
        seen_.file_lists.push_back(files.size());
    }
    std::uint64_t clock_millis() override { return 0; }

  private:
    Seen& seen_;
};

// The server's message as the chunks a Send Data Indication carries.
std::vector<Vec> server_chunks(const ClipboardPdu& pdu) {
    auto bytes = core::encode_vec(pdu);
    EXPECT_TRUE(bytes);
    std::vector<Vec> out;
    for (std::size_t off = 0; off < bytes->size() || off == 0; off += svc::CHANNEL_CHUNK_LENGTH) {
        const std::size_t n = std::min(svc::CHANNEL_CHUNK_LENGTH, bytes->size() - off);
        std::uint32_t flags = svc::CHANNEL_FLAG_SHOW_PROTOCOL;
        if (off == 0) flags |= svc::CHANNEL_FLAG_FIRST;
        if (off + n == bytes->size()) flags |= svc::CHANNEL_FLAG_LAST;
        Vec chunk(svc::ChannelPduHeader::SIZE + n);
        core::WriteCursor dst{chunk};
        EXPECT_TRUE(
            (svc::ChannelPduHeader{static_cast<std::uint32_t>(bytes->size()), flags}.encode(dst)));
        dst.write_slice(core::Bytes{*bytes}.subspan(off, n));
        out.push_back(std::move(chunk));
        if (n == 0) break;
    }
    return out;
}

ClipboardPdu long_list_of_files() {
    const std::vector<ClipboardFormat> formats = {{49350, "FileGroupDescriptorW"}};
    auto list = FormatList::from_formats(formats, true);
    EXPECT_TRUE(list);
    return ClipboardPdu{*list};
}

PackedFileList files(std::size_t n) {
    PackedFileList list;
    list.files.resize(n, FileDescriptor{std::nullopt, std::nullopt, 1, "f.txt", std::nullopt});
    return list;
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quiet_ = core::set_log_sink([](const core::LogRecord&) {});
        set.insert(std::make_unique<Cliprdr>(std::make_unique<CountingBackend>(seen)));
        const std::uint16_t ids[] = {CHANNEL_ID};
        set.attach_channel_ids(ids);
        set.set_user_channel_id(USER_ID);
    }
    void TearDown() override { core::set_log_sink(quiet_); }

    // Feeds every chunk; returns what the processor answered, as the frames the session sends.
    std::vector<ClipboardPdu> deliver(const ClipboardPdu& pdu) {
        svc::SvcMessages answers;
        for (const auto& c : server_chunks(pdu)) {
            auto r = set.process_chunk(CHANNEL_ID, c);
            EXPECT_TRUE(r) << r.error().to_string_alternate();
            if (!r) return {};
            for (auto& m : *r) answers.push_back(std::move(m));
        }
        return on_the_wire(std::move(answers));
    }
    // Frames messages as the session would and reads the clipboard PDUs back out of them.
    std::vector<ClipboardPdu> on_the_wire(svc::SvcMessages messages) {
        auto frames = set.encode_for<Cliprdr>(std::move(messages));
        EXPECT_TRUE(frames);
        std::vector<ClipboardPdu> out;
        core::ReadCursor cur{*frames};
        while (!cur.is_empty()) {
            auto f = pdu::x224::X224<pdu::mcs::SendDataRequest>::decode(cur);
            EXPECT_TRUE(f);
            if (!f) break;
            EXPECT_EQ(f->pdu.channel_id, CHANNEL_ID);
            core::ReadCursor data{f->pdu.user_data};
            auto header = svc::ChannelPduHeader::decode(data);
            EXPECT_TRUE(header);
            EXPECT_TRUE(header->flags & svc::CHANNEL_FLAG_SHOW_PROTOCOL);
            auto pdu = ClipboardPdu::decode(data);
            EXPECT_TRUE(pdu);
            if (pdu) out.push_back(*pdu);
        }
        return out;
    }
    Cliprdr& cliprdr() { return *set.get<Cliprdr>(); }

    core::LogSink quiet_;
    Seen seen;
    svc::StaticChannelSet set;
};

TEST_F(ChannelTest, StartUpAndLargeFileListsThroughChunks) {
    EXPECT_TRUE(deliver(Capabilities{{GeneralCapabilitySet{GeneralCapabilityVersion::V2, {0x1E}}}})
                    .empty());
    EXPECT_TRUE(deliver(MonitorReady{}).empty());
    auto first = cliprdr().initiate_copy(std::vector<ClipboardFormat>{{13, std::nullopt}});
    ASSERT_TRUE(first);
    auto sent = on_the_wire(std::move(*first));
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].type(), MessageType::Capabilities);
    EXPECT_EQ(sent[1].type(), MessageType::TemporaryDirectory);
    EXPECT_EQ(sent[2].type(), MessageType::FormatList);
    deliver(FormatListResponse::Ok);
    EXPECT_EQ(seen.ready, 1);

    // A list of 100,000 descriptors (59 MB, tens of thousands of chunks) arrives whole.
    auto announce = deliver(long_list_of_files());
    ASSERT_EQ(announce.size(), 2U);
    EXPECT_EQ(announce[1].type(), MessageType::LockData);
    ASSERT_TRUE(cliprdr().initiate_paste(49350));
    auto list = core::encode_vec(files(100'000));
    ASSERT_TRUE(list);
    deliver(FormatDataResponse{std::move(*list), false});
    EXPECT_EQ(seen.file_lists, std::vector<std::size_t>{100'000});

    // One more is refused on its count and goes to the plain data path.
    deliver(long_list_of_files());
    ASSERT_TRUE(cliprdr().initiate_paste(49350));
    auto over = core::encode_vec(files(1));
    ASSERT_TRUE(over);
    (*over)[0] = 0xA1;  // cItems 100,001
    (*over)[1] = 0x86;
    (*over)[2] = 0x01;
    deliver(FormatDataResponse{std::move(*over), false});
    EXPECT_EQ(seen.file_lists.size(), 1U);
    EXPECT_EQ(seen.data_responses, 1U);
}

}  // namespace
}  // namespace tessel::cliprdr
