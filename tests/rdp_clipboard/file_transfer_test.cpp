// Clipboard file transfers against a scripted channel peer: the server's messages are cut into
// channel chunks and reassembled by the static channel set, as the session does, and fed to the
// real processor, the download, completion and upload code and the transfer manager on a
// temporary folder. The test thread plays the session loop: it takes the transfers' events in
// order, drives the processor with them and answers the processor's requests as the server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/runtime.hpp"
#include "rdp/clipboard/completion.hpp"
#include "rdp/clipboard/download.hpp"
#include "rdp/clipboard/upload.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/channel_pdu_header.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tolvarin::rdp::clipboard {
namespace {

namespace cl = tessel::cliprdr;
namespace fs = std::filesystem;
using Vec = std::vector<std::uint8_t>;
using tolvarin::testing::read_bytes;
using namespace std::chrono_literals;

constexpr std::uint16_t CHANNEL_ID = 1004;
constexpr std::uint16_t USER_ID = 1007;
constexpr cl::ClipboardFormatId SERVER_FILE_FORMAT = 49350;

struct Event {
    enum class Kind { Request, Submit, Unlock } kind;
    cl::FileContentsRequest request{};
    cl::FileContentsResponse response{};
    std::uint32_t clip_data_id = 0;
};

class EventQueue {
  public:
    void push(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_one();
    }
    std::optional<Event> pop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
};

class Peer;

// The backend as the session's clipboard backend uses the transfer entry points.
class PeerBackend final : public cl::ClipboardBackend {
  public:
    explicit PeerBackend(Peer& peer) : peer_(peer) {}
    std::string temp_dir_text() const override { return "/tmp/rdp-clipboard"; }
    void on_channel_ready() override {}
    void on_request_format_list() override {}
    void on_capabilities_agreed(cl::ClipboardGeneralCapabilityFlags) override {}
    void on_remote_copy(std::span<const cl::ClipboardFormat>) override {}
    void on_data_request(cl::ClipboardFormatId) override {}
    void on_data_response(const cl::FormatDataResponse&) override {}
    void on_contents_request(const cl::FileContentsRequest& request) override;
    void on_contents_response(const cl::FileContentsResponse& response) override;
    void on_lock_data(std::uint32_t id) override;
    void on_unlock_data(std::uint32_t id) override;
    void on_remote_file_list(std::span<const cl::FileDescriptor> files,
                             std::optional<std::uint32_t> clip_data_id) override;
    std::uint64_t clock_millis() override { return 0; }

  private:
    Peer& peer_;
};

// What the scripted server does with one request: the response, or none (it stays silent).
using ServerScript =
    std::function<std::optional<cl::FileContentsResponse>(const cl::FileContentsRequest&)>;

class Peer {
  public:
    explicit Peer(const fs::path& base) {
        auto m = std::make_shared<transfer::TransferManager>(
            base, "rdp/one",
            [](int) -> std::expected<std::uint64_t, platform::fs::FsError> { return 1ULL << 40; });
        auto ctx = std::make_shared<FileTransferContext>();
        ctx->manager = m;
        ctx->rdp_session_id = "rdp/one";
        ctx->uploads = UploadGate::make();
        ctx->settings.completion_idle_limit = 2s;
        ctx->settings.presence_retry_delay = 10ms;
        ctx->events.request_file_contents =
            [this](cl::FileContentsRequest r,
                   transfer::TransferSessionId) -> std::expected<void, std::string> {
            events.push({Event::Kind::Request, r, {}, 0});
            return {};
        };
        ctx->events.submit_file_contents =
            [this](cl::FileContentsResponse r) -> std::expected<void, std::string> {
            events.push({Event::Kind::Submit, {}, std::move(r), 0});
            return {};
        };
        ctx->events.unlock_clipboard_data =
            [this](std::uint32_t id) -> std::expected<void, std::string> {
            events.push({Event::Kind::Unlock, {}, {}, id});
            return {};
        };
        ctx->write_file_list = [this](const std::vector<fs::path>& paths) {
            std::lock_guard lock(mutex);
            clipboard_lists.push_back(paths);
            return FileListWriteResult{};
        };
        context = ctx;
        set.insert(std::make_unique<cl::Cliprdr>(std::make_unique<PeerBackend>(*this)));
        const std::uint16_t ids[] = {CHANNEL_ID};
        set.attach_channel_ids(ids);
        set.set_user_channel_id(USER_ID);
        // Capabilities 0x1E (long names, file streams, no file paths, locks), then Ready.
        deliver(
            cl::Capabilities{{cl::GeneralCapabilitySet{cl::GeneralCapabilityVersion::V2, {0x1E}}}});
        deliver(cl::MonitorReady{});
        auto first = cliprdr().initiate_copy(std::vector<cl::ClipboardFormat>{{13, std::nullopt}});
        EXPECT_TRUE(first);
        on_the_wire(std::move(*first));
        deliver(cl::FormatListResponse::Ok);
        EXPECT_EQ(cliprdr().state(), cl::ClipboardChannelState::Ready);
    }

    cl::Cliprdr& cliprdr() { return *set.get<cl::Cliprdr>(); }
    transfer::TransferManager& manager() { return *context->manager; }

    // The server's message as Send Data Indication chunks, reassembled by the channel set.
    void deliver(const cl::ClipboardPdu& pdu) {
        auto bytes = tessel::core::encode_vec(pdu);
        ASSERT_TRUE(bytes);
        namespace svc = tessel::svc;
        for (std::size_t off = 0;; off += svc::CHANNEL_CHUNK_LENGTH) {
            const std::size_t n = std::min(svc::CHANNEL_CHUNK_LENGTH, bytes->size() - off);
            std::uint32_t flags = svc::CHANNEL_FLAG_SHOW_PROTOCOL;
            if (off == 0) flags |= svc::CHANNEL_FLAG_FIRST;
            if (off + n == bytes->size()) flags |= svc::CHANNEL_FLAG_LAST;
            Vec chunk(svc::ChannelPduHeader::SIZE + n);
            tessel::core::WriteCursor dst{chunk};
            ASSERT_TRUE(
                (svc::ChannelPduHeader{static_cast<std::uint32_t>(bytes->size()), flags}.encode(
                    dst)));
            dst.write_slice(tessel::core::Bytes{*bytes}.subspan(off, n));
            auto r = set.process_chunk(CHANNEL_ID, chunk);
            ASSERT_TRUE(r) << r.error().to_string_alternate();
            on_the_wire(std::move(*r));
            if (off + n == bytes->size()) break;
        }
    }

    // Frames the client's messages as the session writes them; records and returns them.
    std::vector<cl::ClipboardPdu> on_the_wire(tessel::svc::SvcMessages messages) {
        std::vector<cl::ClipboardPdu> out;
        if (messages.empty()) return out;
        auto frames = set.encode_for<cl::Cliprdr>(std::move(messages));
        EXPECT_TRUE(frames);
        if (!frames) return out;
        tessel::core::ReadCursor cur{*frames};
        while (!cur.is_empty()) {
            auto f = tessel::pdu::x224::X224<tessel::pdu::mcs::SendDataRequest>::decode(cur);
            EXPECT_TRUE(f);
            if (!f) break;
            tessel::core::ReadCursor data{f->pdu.user_data};
            auto header = tessel::svc::ChannelPduHeader::decode(data);
            EXPECT_TRUE(header);
            if (!header) break;
            // A long message leaves in several chunks; the server reassembles them.
            const auto rest = data.remaining();
            message_.insert(message_.end(), rest.begin(), rest.end());
            if (!(header->flags & tessel::svc::CHANNEL_FLAG_LAST)) continue;
            tessel::core::ReadCursor whole{message_};
            auto pdu = cl::ClipboardPdu::decode(whole);
            EXPECT_TRUE(pdu);
            if (pdu) out.push_back(*pdu);
            message_.clear();
        }
        for (const auto& p : out) sent.push_back(p);
        return out;
    }

    // The server announces a file list and the client fetches it (the backend's paste).
    void offer_server_files(const std::vector<cl::FileDescriptor>& files) {
        const std::vector<cl::ClipboardFormat> formats = {
            {SERVER_FILE_FORMAT, "FileGroupDescriptorW"}};
        auto list = cl::FormatList::from_formats(formats, true);
        ASSERT_TRUE(list);
        deliver(cl::ClipboardPdu{*list});
        auto paste = cliprdr().initiate_paste(SERVER_FILE_FORMAT);
        ASSERT_TRUE(paste);
        on_the_wire(std::move(*paste));
        auto packed = tessel::core::encode_vec(cl::PackedFileList{files});
        ASSERT_TRUE(packed);
        deliver(cl::FormatDataResponse{std::move(*packed), false});
    }

    // One step of the session loop: the next transfer event, if one comes within `wait`.
    bool step(std::chrono::milliseconds wait = 20ms) {
        auto e = events.pop(wait);
        if (!e) return false;
        switch (e->kind) {
            case Event::Kind::Request: {
                auto r = cliprdr().request_file_contents(e->request);
                EXPECT_TRUE(r) << (r ? "" : r.error().to_string_alternate());
                if (!r) break;
                for (const auto& pdu : on_the_wire(std::move(*r))) {
                    const auto* req = std::get_if<cl::FileContentsRequest>(&pdu.body);
                    if (!req) continue;
                    ++server_requests;
                    if (auto answer = server(*req)) deliver(cl::ClipboardPdu{std::move(*answer)});
                }
                break;
            }
            case Event::Kind::Submit: {
                auto r = cliprdr().submit_file_contents(e->response);
                EXPECT_TRUE(r);
                if (r) {
                    for (auto& pdu : on_the_wire(std::move(*r))) {
                        if (auto* resp = std::get_if<cl::FileContentsResponse>(&pdu.body)) {
                            answers[resp->stream_id] = *resp;
                        }
                    }
                }
                break;
            }
            case Event::Kind::Unlock:
                ++unlock_events;
                on_the_wire(cliprdr().release_outgoing_lock(e->clip_data_id));
                break;
        }
        return true;
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            step();
        }
        return true;
    }

    // The client's LockData and UnlockData ids in the order sent (unlocks negative).
    std::vector<std::int64_t> lock_trace() const {
        std::vector<std::int64_t> out;
        for (const auto& p : sent) {
            if (auto* l = std::get_if<cl::LockData>(&p.body)) out.push_back(l->id.clip_data_id);
            if (auto* u = std::get_if<cl::UnlockData>(&p.body)) {
                out.push_back(-static_cast<std::int64_t>(u->id.clip_data_id));
            }
        }
        return out;
    }
    std::size_t clipboard_list_count() {
        std::lock_guard lock(mutex);
        return clipboard_lists.size();
    }

    tessel::svc::StaticChannelSet set;
    std::shared_ptr<const FileTransferContext> context;
    EventQueue events;
    ServerScript server;
    std::vector<cl::ClipboardPdu> sent;
    std::map<std::uint32_t, cl::FileContentsResponse> answers;
    std::size_t server_requests = 0;
    std::size_t unlock_events = 0;
    std::vector<std::optional<transfer::TransferSessionId>> download_sessions;
    std::mutex mutex;
    std::vector<std::vector<fs::path>> clipboard_lists;
    Vec message_;  // the chunks of a client message so far
};

void PeerBackend::on_contents_request(const cl::FileContentsRequest& request) {
    start_upload(peer_.context, request);
}
void PeerBackend::on_contents_response(const cl::FileContentsResponse& response) {
    file_contents_response(peer_.context, response);
}
void PeerBackend::on_lock_data(std::uint32_t id) {
    bind_upload_lock(*peer_.context, id);
}
void PeerBackend::on_unlock_data(std::uint32_t id) {
    release_upload_lock(*peer_.context, id);
}
void PeerBackend::on_remote_file_list(std::span<const cl::FileDescriptor> files,
                                      std::optional<std::uint32_t> clip_data_id) {
    // A new server list replaces the previous download.
    peer_.manager().cleanup_download_sessions();
    auto id = peer_.manager().create_download_session(files, clip_data_id);
    peer_.download_sessions.push_back(id ? std::optional(*id) : std::nullopt);
    if (id) start_file_downloads(peer_.context, *id);
}

Vec random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Vec v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

cl::FileDescriptor file_entry(std::string name, std::optional<std::uint64_t> size) {
    return cl::FileDescriptor{cl::ClipboardFileAttributes{cl::ClipboardFileAttributes::ARCHIVE},
                              std::nullopt, size, std::move(name), std::nullopt};
}
cl::FileDescriptor dir_entry(std::string name) {
    return cl::FileDescriptor{cl::ClipboardFileAttributes{cl::ClipboardFileAttributes::DIRECTORY},
                              std::nullopt, 0, std::move(name), std::nullopt};
}

// Serves the listed contents by index; `extra` bytes are added to every range answer.
ServerScript serve(std::map<std::int32_t, Vec> contents, std::size_t extra = 0) {
    return [contents = std::move(contents),
            extra](const cl::FileContentsRequest& r) -> std::optional<cl::FileContentsResponse> {
        const auto it = contents.find(r.index);
        if (it == contents.end()) return cl::FileContentsResponse::new_error(r.stream_id);
        const Vec& data = it->second;
        if (r.flags.contains(cl::FileContentsFlags::SIZE)) {
            return cl::FileContentsResponse::new_size_response(r.stream_id, data.size());
        }
        const std::size_t from = std::min<std::size_t>(r.position, data.size());
        const std::size_t n = std::min<std::size_t>(r.requested_size, data.size() - from);
        Vec out(data.begin() + static_cast<std::ptrdiff_t>(from),
                data.begin() + static_cast<std::ptrdiff_t>(from + n));
        out.resize(out.size() + extra, 0xEE);
        return cl::FileContentsResponse{r.stream_id, std::move(out), false};
    };
}

class FileTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime::start(4);
        quiet_ = tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
        fs::create_directories(base());
        peer = std::make_unique<Peer>(base());
    }
    void TearDown() override {
        peer.reset();
        tessel::core::set_log_sink(quiet_);
    }
    fs::path base() const { return tmp.path() / "rdp-clipboard"; }
    fs::path download_dir() const { return peer->manager().session_root() / "session_download"; }

    testing::TempDir tmp;
    tessel::core::LogSink quiet_;
    std::unique_ptr<Peer> peer;
};

TEST_F(FileTransferTest, ServerTreeArrivesWithSafeNamesAndGoesOnTheClipboardOnce) {
    const Vec big = random_bytes(2 * transfer::CHUNK_SIZE + 1, 1);
    const Vec exact = random_bytes(transfer::CHUNK_SIZE, 2);
    const Vec unsized = random_bytes(1000, 3);
    const Vec evil = random_bytes(10, 4);
    const Vec drive = random_bytes(11, 5);
    const Vec longp = random_bytes(12, 6);
    const std::vector<cl::FileDescriptor> list = {
        dir_entry("tree"),                                   // 0
        dir_entry("tree\\sub"),                              // 1
        file_entry("tree\\sub\\big.bin", big.size()),        // 2
        file_entry("tree\\empty.txt", 0),                    // 3
        file_entry("exact.bin", exact.size()),               // 4
        file_entry("tree\\unsized.bin", std::nullopt),       // 5: sized with a SIZE request
        file_entry("..\\..\\evil.txt", evil.size()),         // 6
        file_entry("C:\\x\\drive.txt", drive.size()),        // 7
        file_entry("\\\\?\\C:\\q\\long.txt", longp.size()),  // 8
        file_entry("what?.txt", 1),                          // 9
    };
    peer->server = serve(
        {{2, big}, {4, exact}, {5, unsized}, {6, evil}, {7, drive}, {8, longp}, {9, Vec{'!'}}});
    peer->offer_server_files(list);
    ASSERT_EQ(peer->download_sessions.size(), 1U);
    ASSERT_TRUE(peer->download_sessions[0]);
    ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == 1; }));

    const fs::path d = download_dir();
    struct Case {
        fs::path path;
        Vec content;
    };
    const Case cases[] = {{d / "tree/sub/big.bin", big}, {d / "tree/empty.txt", {}},
                          {d / "exact.bin", exact},      {d / "tree/unsized.bin", unsized},
                          {d / "evil.txt", evil},        {d / "x/drive.txt", drive},
                          {d / "q/long.txt", longp},     {d / "what_.txt", Vec{'!'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(read_bytes(c.path), c.content);
    }
    // Nothing outside the session folder.
    EXPECT_FALSE(fs::exists(base() / "evil.txt"));
    EXPECT_FALSE(fs::exists(peer->manager().session_root() / "evil.txt"));
    // Ranges: 3 + 1 + 1 (+1 SIZE) + 1 + 1 + 1 + 1.
    EXPECT_EQ(peer->server_requests, 10U);

    ASSERT_EQ(peer->clipboard_list_count(), 1U);
    std::vector<fs::path> listed = peer->clipboard_lists[0];
    std::sort(listed.begin(), listed.end());
    const fs::path cd = fs::canonical(d);
    std::vector<fs::path> expected = {cd / "evil.txt", cd / "exact.bin", cd / "q",
                                      cd / "tree",     cd / "what_.txt", cd / "x"};
    EXPECT_EQ(listed, expected);
    // The automatic lock, then its one unlock, sent through the processor.
    const auto trace = peer->lock_trace();
    ASSERT_EQ(trace.size(), 2U);
    EXPECT_EQ(trace[1], -trace[0]);
    EXPECT_TRUE(peer->cliprdr().outgoing_locks().empty());
}

TEST_F(FileTransferTest, OverlongRangeIsRefusedAndNothingLandsPastTheSize) {
    const Vec data = random_bytes(transfer::CHUNK_SIZE + 100, 7);
    struct Case {
        std::string name;
        std::size_t extra;
    };
    // One byte more than asked for, and a whole range beyond the announced size.
    for (const Case& c : {Case{"one_more.bin", 1}, Case{"far_more.bin", 200'000}}) {
        SCOPED_TRACE(c.name);
        const std::size_t unlocks = peer->unlock_events;
        const std::size_t lists = peer->clipboard_list_count();
        peer->server = serve({{0, data}}, c.extra);
        peer->offer_server_files({file_entry(c.name, data.size())});
        ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == unlocks + 1; }));
        const auto id = peer->download_sessions.back();
        ASSERT_TRUE(id);
        auto s = peer->manager().session(*id);
        ASSERT_TRUE(s);
        EXPECT_TRUE(std::holds_alternative<transfer::FileFailed>(s->files.at(0).status));
        // The refused range was not written at all.
        const fs::path target = download_dir() / c.name;
        EXPECT_EQ(fs::exists(target) ? fs::file_size(target) : 0, 0U);
        EXPECT_EQ(peer->clipboard_list_count(), lists);  // a failed file keeps the clipboard
    }
}

TEST_F(FileTransferTest, SuccessiveListsHoldOneLockAndUnlockEachOnce) {
    // Even lists are answered and complete; odd ones stay unanswered and are replaced by the
    // next list, whose arrival releases their lock.
    const Vec data = random_bytes(100, 8);
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        const bool answered = i % 2 == 0;
        if (answered) {
            peer->server = serve({{0, data}});
        } else {
            peer->server = [](const cl::FileContentsRequest&) { return std::nullopt; };
        }
        const std::size_t lists = peer->clipboard_list_count();
        const std::size_t requests = peer->server_requests;
        peer->offer_server_files({file_entry("f" + std::to_string(i) + ".txt", data.size())});
        EXPECT_LE(peer->cliprdr().outgoing_locks().size(), 1U);
        if (answered) {
            ASSERT_TRUE(peer->run_until([&] { return peer->clipboard_list_count() == lists + 1; }));
        } else {
            ASSERT_TRUE(peer->run_until([&] { return peer->server_requests > requests; }));
        }
    }
    // Let every completion waiter end (the unanswered ones at their idle limit).
    ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == 150; }, 30s));
    const auto trace = peer->lock_trace();
    ASSERT_EQ(trace.size(), 150U * 2 - 1 + 1);
    for (std::size_t i = 0; i < trace.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_GT(trace[i], 0);
        EXPECT_EQ(trace[i + 1], -trace[i]);
    }
    EXPECT_TRUE(peer->cliprdr().outgoing_locks().empty());
}

TEST_F(FileTransferTest, ListOfMoreThanTheLimitStartsNoDownload) {
    std::vector<cl::FileDescriptor> files(100'001, file_entry("f.txt", 1));
    const std::vector<cl::ClipboardFormat> formats = {{SERVER_FILE_FORMAT, "FileGroupDescriptorW"}};
    auto list = cl::FormatList::from_formats(formats, true);
    ASSERT_TRUE(list);
    peer->deliver(cl::ClipboardPdu{*list});
    auto paste = peer->cliprdr().initiate_paste(SERVER_FILE_FORMAT);
    ASSERT_TRUE(paste);
    peer->on_the_wire(std::move(*paste));
    auto packed = tessel::core::encode_vec(cl::PackedFileList{files});
    ASSERT_TRUE(packed);
    peer->deliver(cl::FormatDataResponse{std::move(*packed), false});
    EXPECT_TRUE(peer->download_sessions.empty());
    EXPECT_EQ(peer->manager().session_count(), 0U);
}

TEST_F(FileTransferTest, UploadsAreServedFromTheSessionTheirLockNames) {
    const fs::path local = tmp.path() / "local";
    fs::create_directories(local / "one");
    fs::create_directories(local / "two");
    const Vec a = random_bytes(120, 9);
    const Vec b = random_bytes(300'000, 10);
    std::ofstream(local / "one/a.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    std::ofstream(local / "two/b.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

    auto make = [&](const fs::path& dir, const std::string& name, std::uint64_t size) {
        std::vector<transfer::TransferFile> files(2);
        files[0].name = dir.filename().string();
        files[0].is_directory = true;
        files[0].size = 0;
        files[0].path = dir;
        files[1].name = dir.filename().string() + "\\" + name;
        files[1].size = size;
        files[1].path = dir / name;
        files.push_back(transfer::TransferFile{});  // an empty name: the processor skips it
        files = offerable_upload_files(std::move(files), true);
        EXPECT_EQ(files.size(), 2U);
        std::vector<cl::FileDescriptor> descriptors;
        for (const auto& f : files) descriptors.push_back(upload_descriptor(f));
        auto id = peer->manager().create_upload_session(std::move(files));
        EXPECT_TRUE(id);
        auto offer = peer->cliprdr().initiate_file_copy(descriptors);
        EXPECT_TRUE(offer);
        peer->on_the_wire(std::move(*offer));
        peer->deliver(cl::FormatListResponse::Ok);
    };
    make(local / "one", "a.bin", a.size());
    peer->deliver(cl::LockData{cl::LockDataId{5}});
    make(local / "two", "b.bin", b.size());
    peer->deliver(cl::LockData{cl::LockDataId{6}});

    auto request = [](std::uint32_t stream, std::int32_t index, std::uint32_t flags,
                      std::uint64_t pos, std::uint32_t len, std::optional<std::uint32_t> lock) {
        cl::FileContentsRequest r;
        r.stream_id = stream;
        r.index = index;
        r.flags = cl::FileContentsFlags{flags};
        r.position = pos;
        r.requested_size = len;
        r.clip_data_id = lock;
        return cl::ClipboardPdu{r};
    };
    struct Case {
        std::uint32_t stream;
        std::int32_t index;
        std::uint32_t flags;
        std::uint64_t pos;
        std::uint32_t len;
        std::optional<std::uint32_t> lock;
        bool error;
        Vec expected;
    };
    auto le8 = [](std::uint64_t v) {
        Vec out(8);
        for (int i = 0; i < 8; ++i)
            out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        return out;
    };
    const Case cases[] = {
        {1, 1, 0x1, 0, 8, 5, false, le8(a.size())},             // the older session by its lock
        {2, 1, 0x1, 0, 8, 6, false, le8(b.size())},             // the newer one by its lock
        {3, 1, 0x1, 0, 8, std::nullopt, false, le8(b.size())},  // no lock: the newest
        {4, 0, 0x1, 0, 8, 5, false, le8(0)},                    // a directory's size
        {5, 1, 0x2, 100, 50, 5, false, Vec(a.begin() + 100, a.end())},
        {6, 1, 0x2, 120, 50, 5, false, {}},  // at the end: nothing, no error
        {7, 1, 0x2, 131'072, 131'072, 6, false, Vec(b.begin() + 131'072, b.begin() + 262'144)},
        {8, 0, 0x2, 0, 10, 6, true, {}},                    // a range of a directory
        {9, 1, 0x2, 0, 64 * 1024 * 1024 + 1, 6, true, {}},  // above 64 MiB
    };
    for (const auto& c : cases) {
        peer->deliver(request(c.stream, c.index, c.flags, c.pos, c.len, c.lock));
    }
    ASSERT_TRUE(peer->run_until([&] { return peer->answers.size() == std::size(cases); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const auto& r = peer->answers.at(c.stream);
        EXPECT_EQ(r.is_error, c.error);
        EXPECT_EQ(r.data, c.expected);
    }
    // Each upload's count ends just after its answer is sent.
    EXPECT_TRUE(peer->run_until([&] { return peer->context->uploads.tracker->active() == 0U; }));
    // The reader that reached the end of a.bin closed; b.bin's stream 7 stays open.
    EXPECT_EQ(peer->manager().upload_reader_count(), 1U);

    // While paused, requests only queue (and wake the upload notification's waiters).
    peer->context->uploads.paused->store(true);
    peer->deliver(request(10, 1, 0x1, 0, 8, 6));
    peer->deliver(request(11, 1, 0x1, 0, 8, 5));
    EXPECT_EQ(peer->context->uploads.paused_requests->size(), 2U);
    EXPECT_FALSE(peer->step(50ms));
    peer->context->uploads.paused->store(false);
    for (auto& r : peer->context->uploads.paused_requests->take_all()) {
        start_upload(peer->context, r);
    }
    ASSERT_TRUE(peer->run_until([&] { return peer->answers.size() == std::size(cases) + 2; }));
    EXPECT_EQ(peer->answers.at(10).data, le8(b.size()));
    EXPECT_EQ(peer->answers.at(11).data, le8(a.size()));
}

TEST_F(FileTransferTest, IdleLimitCountsFromTheLastChunk) {
    // A server that answers each range only after a pause longer than half the idle limit: the
    // whole download takes longer than the limit but never idles that long.
    const Vec data = random_bytes(5 * transfer::CHUNK_SIZE, 11);
    auto inner = serve({{0, data}});
    peer->server = [inner](const cl::FileContentsRequest& r) {
        std::this_thread::sleep_for(700ms);
        return inner(r);
    };
    peer->offer_server_files({file_entry("slow.bin", data.size())});
    ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == 1; }, 30s));
    EXPECT_EQ(peer->clipboard_list_count(), 1U);
    EXPECT_EQ(read_bytes(download_dir() / "slow.bin"), data);
}

TEST_F(FileTransferTest, LateAnswerForAReplacedListIsDropped) {
    // The server leaves the first list's request unanswered, then copies again; its late
    // answer must not reach the new download or the disk.
    std::vector<cl::FileContentsRequest> held;
    peer->server =
        [&held](const cl::FileContentsRequest& r) -> std::optional<cl::FileContentsResponse> {
        held.push_back(r);
        return std::nullopt;
    };
    peer->offer_server_files({file_entry("first.bin", 10)});
    ASSERT_TRUE(peer->run_until([&] { return held.size() == 1; }));
    peer->offer_server_files({file_entry("second.bin", 10)});
    ASSERT_TRUE(peer->run_until([&] { return held.size() == 2; }));
    EXPECT_EQ(peer->manager().ghost_stream_count(), 1U);
    peer->deliver(cl::ClipboardPdu{cl::FileContentsResponse{held[0].stream_id, Vec(10, 1), false}});
    ASSERT_TRUE(
        testing::eventually([&] { return peer->manager().ghost_stream_count() == 0; }, 10s));
    EXPECT_FALSE(fs::exists(download_dir() / "first.bin"));
    EXPECT_FALSE(fs::exists(download_dir() / "second.bin"));
    // The second download still completes with its own answer.
    const Vec data(10, 2);
    peer->deliver(cl::ClipboardPdu{cl::FileContentsResponse{held[1].stream_id, data, false}});
    ASSERT_TRUE(peer->run_until([&] { return peer->clipboard_list_count() == 1; }));
    EXPECT_EQ(read_bytes(download_dir() / "second.bin"), data);
}

TEST_F(FileTransferTest, FileGoneAfterTheCopyKeepsItsSizeAndFailsItsRange) {
    const fs::path gone = tmp.path() / "gone.bin";
    std::ofstream(gone) << "0123456789";
    std::vector<transfer::TransferFile> files(1);
    files[0].name = "gone.bin";
    files[0].size = 10;
    files[0].path = gone;
    std::vector<cl::FileDescriptor> descriptors{upload_descriptor(files[0])};
    ASSERT_TRUE(peer->manager().create_upload_session(std::move(files)));
    auto offer = peer->cliprdr().initiate_file_copy(descriptors);
    ASSERT_TRUE(offer);
    peer->on_the_wire(std::move(*offer));
    fs::remove(gone);
    cl::FileContentsRequest size;
    size.stream_id = 21;
    size.flags = cl::FileContentsFlags{cl::FileContentsFlags::SIZE};
    size.requested_size = 8;
    cl::FileContentsRequest range;
    range.stream_id = 22;
    range.flags = cl::FileContentsFlags{cl::FileContentsFlags::RANGE};
    range.requested_size = 10;
    peer->deliver(cl::ClipboardPdu{size});
    peer->deliver(cl::ClipboardPdu{range});
    ASSERT_TRUE(peer->run_until([&] { return peer->answers.size() == 2; }));
    EXPECT_FALSE(peer->answers.at(21).is_error);
    EXPECT_EQ(peer->answers.at(21).data, (Vec{10, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(peer->answers.at(22).is_error);
    EXPECT_TRUE(peer->answers.at(22).data.empty());
}

// The answer a server gives to a range of `data`: its bytes, or the first `keep` of them.
cl::FileContentsResponse range_answer(const Vec& data, const cl::FileContentsRequest& r,
                                      std::size_t keep = SIZE_MAX) {
    const std::size_t from = std::min<std::size_t>(r.position, data.size());
    std::size_t n = std::min<std::size_t>(r.requested_size, data.size() - from);
    n = std::min(n, keep);
    return cl::FileContentsResponse{r.stream_id,
                                    Vec(data.begin() + static_cast<std::ptrdiff_t>(from),
                                        data.begin() + static_cast<std::ptrdiff_t>(from + n)),
                                    false};
}

TEST_F(FileTransferTest, RangesInFlightLandInPlaceWhateverOrderTheyAreAnswered) {
    // More than one window of ranges: the first window is held and answered backwards (each
    // range on a stream of its own), the rest as asked; a second file takes answers of half
    // the asked length, so every range needs its rest asked for again.
    const Vec data = random_bytes((RANGES_IN_FLIGHT + 3) * transfer::CHUNK_SIZE + 7, 12);
    const Vec halves = random_bytes(3 * transfer::CHUNK_SIZE + 1, 13);
    std::vector<cl::FileContentsRequest> held;
    peer->server =
        [&held](const cl::FileContentsRequest& r) -> std::optional<cl::FileContentsResponse> {
        held.push_back(r);
        return std::nullopt;
    };
    peer->offer_server_files(
        {file_entry("window.bin", data.size()), file_entry("halves.bin", halves.size())});
    ASSERT_TRUE(peer->run_until([&] { return held.size() == RANGES_IN_FLIGHT; }));
    EXPECT_FALSE(peer->step(100ms));  // the window is full: nothing more is asked
    std::set<std::uint32_t> streams;
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].position, i * transfer::CHUNK_SIZE);
        streams.insert(held[i].stream_id);
    }
    EXPECT_EQ(streams.size(), held.size());
    auto answer_rest = serve({{0, data}});
    peer->server =
        [&](const cl::FileContentsRequest& r) -> std::optional<cl::FileContentsResponse> {
        if (r.index == 0) return answer_rest(r);
        return range_answer(halves, r, std::max<std::size_t>(r.requested_size / 2, 1));
    };
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        peer->deliver(cl::ClipboardPdu{range_answer(data, *it)});
    }
    ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == 1; }));
    EXPECT_EQ(read_bytes(download_dir() / "window.bin"), data);
    EXPECT_EQ(read_bytes(download_dir() / "halves.bin"), halves);
    EXPECT_EQ(peer->clipboard_list_count(), 1U);
    EXPECT_EQ(peer->manager().download_range_count(), 0U);
}

TEST_F(FileTransferTest, RefusedRangeFailsItsFileAndDropsTheOthersInFlight) {
    const Vec data = random_bytes(RANGES_IN_FLIGHT * transfer::CHUNK_SIZE, 14);
    std::vector<cl::FileContentsRequest> held;
    peer->server =
        [&held](const cl::FileContentsRequest& r) -> std::optional<cl::FileContentsResponse> {
        held.push_back(r);
        return std::nullopt;
    };
    peer->offer_server_files({file_entry("refused.bin", data.size())});
    ASSERT_TRUE(peer->run_until([&] { return held.size() == RANGES_IN_FLIGHT; }));
    peer->deliver(cl::ClipboardPdu{cl::FileContentsResponse::new_error(held[1].stream_id)});
    ASSERT_TRUE(peer->run_until([&] { return peer->unlock_events == 1; }));
    // The other answers arrive late; they are dropped without a write.
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i != 1) peer->deliver(cl::ClipboardPdu{range_answer(data, held[i])});
    }
    ASSERT_TRUE(
        testing::eventually([&] { return peer->manager().ghost_stream_count() == 0; }, 10s));
    const auto id = peer->download_sessions.back();
    ASSERT_TRUE(id);
    auto session = peer->manager().session(*id);
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::holds_alternative<transfer::FileFailed>(session->files.at(0).status));
    EXPECT_LE(session->files.at(0).bytes_received, transfer::CHUNK_SIZE);
    EXPECT_EQ(peer->clipboard_list_count(), 0U);
    EXPECT_FALSE(peer->step(100ms));  // nothing more is asked
}

TEST(StreamIds, WrapToOneNeverZero) {
    set_next_stream_id_for_tests(0xFFFFFFFF);
    EXPECT_EQ(next_stream_id(), 0xFFFFFFFFU);
    EXPECT_EQ(next_stream_id(), 1U);
    EXPECT_EQ(next_stream_id(), 2U);
}

}  // namespace
}  // namespace tolvarin::rdp::clipboard
