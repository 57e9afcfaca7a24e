// Clipboard file transfer speed: a file fetched from a scripted clipboard server (remote to
// local) and served to it (local to remote) over a loopback TCP connection through the delay
// relay, by the real processor, download, upload and transfer manager, beside the channel's own
// bound (one range of 131,072 bytes per measured round trip, since one range is outstanding at a
// time) and OpenSSH's sftp get/put of the same file to a local sshd through the same relay.
//
// Wire: the client writes its channel frames as the session does (TPKT/X.224/MCS with channel
// headers); the server writes each clipboard message with a 4-byte little-endian length, and the
// client cuts it into channel chunks and feeds them through the static channel set.
//
// With "xrdp" as third argument, the same copies also go through a real desktop session behind
// xrdp (xrdp_peer.hpp), in the same run; that needs the xrdp test account and runs the client's
// GTK clipboard on an X display of its own.
//
// Run: rdp_clipboard_bench [MiB] [round trips in ms, e.g. 0,40] [xrdp]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "core/runtime.hpp"
#include "rdp/clipboard/download.hpp"
#include "rdp/clipboard/upload.hpp"
#include "support/delay_relay.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessel/cliprdr/cliprdr.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/svc/channel_pdu_header.hpp"
#include "tessel/svc/static_channel_set.hpp"
#include "xrdp_peer.hpp"

namespace {

namespace cl = tessel::cliprdr;
namespace fs = std::filesystem;
namespace rc = tolvarin::rdp::clipboard;
namespace tr = tolvarin::rdp::transfer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Vec = std::vector<std::uint8_t>;

// Both places that name the channel use this id: the client attaches it to its channel set and
// deliver feeds chunks in under it. If the two differed, the set would not find the clipboard
// channel.
constexpr std::uint16_t CHANNEL_ID = 1004;
// Appears twice in a download: as the format the server announces and as the one the client asks
// to paste, so both have to use the same constant.
constexpr cl::ClipboardFormatId SERVER_FILE_FORMAT = 49350;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into a false result instead of a SIGPIPE that would end the whole benchmark.
bool write_all(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
        const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
// Returns true only when all n bytes have arrived. End of stream (recv gives 0) counts as failure,
// and the reader threads and receive loops below rely on that to stop once a link is shut down.
// With n = 0 it succeeds without touching the socket.
bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<std::uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
// Without TCP_NODELAY the kernel may hold back a small write until earlier data is acknowledged.
// The short range requests and the 16-byte round-trip probe would then measure that wait as well
// as the relay's delay.
void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
// Returns a connected descriptor the caller must close, or -1, in which case the socket is already
// closed here.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so the kernel picks a free port at bind. getsockname then reads it
        // back into the same address, which is the only way the port number becomes known.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept_one() const {
        // Blocks until a peer connects. The accepted descriptor belongs to the caller, while the
        // listening one is closed by the destructor.
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) no_delay(c);
        return c;
    }
};

// Server side: one clipboard message, length-prefixed.
bool server_send(int fd, const cl::ClipboardPdu& pdu) {
    auto bytes = tessel::core::encode_vec(pdu);
    if (!bytes) return false;
    const std::uint32_t n = static_cast<std::uint32_t>(bytes->size());
    // Lowest byte first: a message of 300 bytes (0x012C) is prefixed with 2C 01 00 00.
    std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return write_all(fd, len, 4) && write_all(fd, bytes->data(), bytes->size());
}
// Runs at the client's end of the link, despite its name: it reads what server_send wrote. A
// length of 0 gives an empty message, and nullopt means the stream ended or failed.
std::optional<Vec> server_recv_raw(int fd) {
    std::uint8_t len[4];
    if (!read_all(fd, len, 4)) return std::nullopt;
    // The first three bytes are promoted to int and still fit after their shifts. The top byte is
    // widened to unsigned first, because a value of 0x80 or more shifted by 24 would not fit a
    // signed int.
    const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (std::uint32_t{len[3]} << 24);
    Vec v(n);
    if (!read_all(fd, v.data(), n)) return std::nullopt;
    return v;
}
// Server side: the next client clipboard message, reassembled from its channel chunks (each in
// a TPKT frame of its own).
std::optional<std::vector<cl::ClipboardPdu>> server_read_frame(int fd) {
    Vec message;
    Vec frame;
    for (;;) {
        frame.resize(4);
        if (!read_all(fd, frame.data(), 4)) return std::nullopt;
        // The TPKT length is big-endian in bytes 2 and 3 and counts its own 4-byte header: 01 10
        // means 272 bytes in total, so 268 remain to be read. A value below 4 would make n - 4
        // wrap around, hence the check that follows.
        const std::size_t n = (std::size_t{frame[2]} << 8) | frame[3];
        if (n < 4) return std::nullopt;
        frame.resize(n);
        if (!read_all(fd, frame.data() + 4, n - 4)) return std::nullopt;
        tessel::core::ReadCursor cur{frame};
        auto f = tessel::pdu::x224::X224<tessel::pdu::mcs::SendDataRequest>::decode(cur);
        if (!f) return std::nullopt;
        tessel::core::ReadCursor data{f->pdu.user_data};
        auto header = tessel::svc::ChannelPduHeader::decode(data);
        if (!header) return std::nullopt;
        const auto rest = data.remaining();
        // Only the data after the channel header is kept, so the chunks join up into the bare
        // clipboard message.
        message.insert(message.end(), rest.begin(), rest.end());
        if (header->flags & tessel::svc::CHANNEL_FLAG_LAST) break;
    }
    tessel::core::ReadCursor whole{message};
    std::vector<cl::ClipboardPdu> out;
    // The result holds one message, or none if the reassembled bytes do not decode. nullopt is
    // kept for a broken stream or frame, so callers can tell the two apart.
    if (auto pdu = cl::ClipboardPdu::decode(whole)) out.push_back(std::move(*pdu));
    return out;
}

// One queued piece of work for the session side. Only the member that matches the kind is filled
// in: request for Request, response for Submit, id for Unlock. The others keep their defaults.
struct Event {
    enum class Kind { Request, Submit, Unlock } kind;
    cl::FileContentsRequest request{};
    cl::FileContentsResponse response{};
    std::uint32_t id = 0;
};

// Declared ahead because Backend and Client refer to each other: Client's constructor creates a
// Backend, and the Backend methods that reach into Client's context are defined after Client is
// complete.
class Client;
class Backend final : public cl::ClipboardBackend {
  public:
    explicit Backend(Client& c) : c_(c) {}
    std::string temp_dir_text() const override { return "/tmp"; }
    void on_channel_ready() override {}
    void on_request_format_list() override {}
    void on_capabilities_agreed(cl::ClipboardGeneralCapabilityFlags) override {}
    void on_remote_copy(std::span<const cl::ClipboardFormat>) override {}
    void on_data_request(cl::ClipboardFormatId) override {}
    void on_data_response(const cl::FormatDataResponse&) override {}
    void on_contents_request(const cl::FileContentsRequest& r) override;
    void on_contents_response(const cl::FileContentsResponse& r) override;
    void on_lock_data(std::uint32_t id) override;
    void on_unlock_data(std::uint32_t) override {}
    void on_remote_file_list(std::span<const cl::FileDescriptor> files,
                             std::optional<std::uint32_t> lock) override;
    // The processor sees a clock that stands still, so time never advances for anything it
    // measures with this value.
    std::uint64_t clock_millis() override { return 0; }

  private:
    // Stays valid because the Client owns the channel set, which holds the processor and, through
    // it, this backend.
    Client& c_;
};

// The session's side: the processor behind the channel set, the socket, and the transfers'
// events taken one at a time, as the session loop takes them.
class Client {
  public:
    Client(const fs::path& base, int fd) : fd_(fd) {
        // The context is filled in here and published as a pointer to const, so the wiring does
        // not change once transfers run. Its callbacks capture this Client by pointer, so the
        // Client has to outlive any call made through them.
        auto ctx = std::make_shared<rc::FileTransferContext>();
        ctx->manager = std::make_shared<tr::TransferManager>(base, "bench");
        ctx->rdp_session_id = "bench";
        ctx->uploads = rc::UploadGate::make();
        ctx->events.request_file_contents =
            [this](cl::FileContentsRequest r,
                   tr::TransferSessionId) -> std::expected<void, std::string> {
            // Only queues the request and reports success at once. The send happens later in
            // handle, on the thread that drives the session, so transfer workers never touch the
            // socket or the processor themselves. A failed send therefore shows up in handle's ok,
            // not here.
            push({Event::Kind::Request, r, {}, 0});
            return {};
        };
        ctx->events.submit_file_contents =
            [this](cl::FileContentsResponse r) -> std::expected<void, std::string> {
            push({Event::Kind::Submit, {}, std::move(r), 0});
            return {};
        };
        ctx->events.unlock_clipboard_data =
            [this](std::uint32_t id) -> std::expected<void, std::string> {
            push({Event::Kind::Unlock, {}, {}, id});
            return {};
        };
        // Stands where a write to the desktop clipboard would be: the paths are only remembered.
        // remote_to_local later reads them through listed() to find the downloaded file and
        // compare its content.
        ctx->write_file_list = [this](const std::vector<fs::path>& paths) {
            std::lock_guard lock(mutex_);
            listed_ = paths;
            return rc::FileListWriteResult{};
        };
        context = ctx;
        // The processor goes in before the ids are attached, so the single id in the array has a
        // channel to pair with.
        set.insert(std::make_unique<cl::Cliprdr>(std::make_unique<Backend>(*this)));
        const std::uint16_t ids[] = {CHANNEL_ID};
        set.attach_channel_ids(ids);
        set.set_user_channel_id(1007);
    }

    void push(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_one();
    }
    // Waits without limit, so it fits only where an event is sure to come, as after an upload
    // request was delivered. pop_for is the variant for loops that must be able to give up.
    Event pop() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !events_.empty(); });
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    std::optional<Event> pop_for(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    cl::Cliprdr& cliprdr() { return *set.get<cl::Cliprdr>(); }

    // Reassembles one server message through the channel set, as the session does.
    bool deliver(const Vec& bytes) {
        namespace svc = tessel::svc;
        // Has no end condition because the last chunk returns from inside. With a chunk length of
        // 1600, a 4000-byte message goes in as 1600, 1600 and 800 bytes; 3200 bytes make exactly
        // two chunks, with no empty third. An empty message still makes one chunk, flagged both
        // first and last.
        for (std::size_t off = 0;; off += svc::CHANNEL_CHUNK_LENGTH) {
            const std::size_t n = std::min(svc::CHANNEL_CHUNK_LENGTH, bytes.size() - off);
            std::uint32_t flags = svc::CHANNEL_FLAG_SHOW_PROTOCOL;
            if (off == 0) flags |= svc::CHANNEL_FLAG_FIRST;
            if (off + n == bytes.size()) flags |= svc::CHANNEL_FLAG_LAST;
            chunk_.resize(svc::ChannelPduHeader::SIZE + n);
            tessel::core::WriteCursor dst{chunk_};
            // The length field carries the size of the whole message, not of this chunk; the flags
            // alone mark where the message starts and ends.
            if (!svc::ChannelPduHeader{static_cast<std::uint32_t>(bytes.size()), flags}.encode(
                    dst)) {
                return false;
            }
            dst.write_slice(tessel::core::Bytes{bytes}.subspan(off, n));
            auto r = set.process_chunk(CHANNEL_ID, chunk_);
            // Whatever the processor answers to a chunk is written out before the next chunk goes
            // in, so answers leave in the order of their causes.
            if (!r || !send(std::move(*r))) return false;
            if (off + n == bytes.size()) return true;
        }
    }
    // Blocks for one whole server message and handles it on the calling thread. False covers both
    // a closed link and a message the channel refused.
    bool receive() {
        auto m = server_recv_raw(fd_);
        return m && deliver(*m);
    }
    bool send(tessel::svc::SvcMessages messages) {
        // Many messages need no answer, so having nothing to send counts as success.
        if (messages.empty()) return true;
        auto frames = set.encode_for<cl::Cliprdr>(std::move(messages));
        return frames && write_all(fd_, frames->data(), frames->size());
    }
    // Handles one event; true when it sent the server a request (whose answer is due).
    bool handle(Event e, bool& ok) {
        switch (e.kind) {
            case Event::Kind::Request: {
                auto r = cliprdr().request_file_contents(e.request);
                ok = r && send(std::move(*r));
                // True even if the send failed: the return value tells only the kind of event, and
                // failure is reported through ok.
                return true;
            }
            case Event::Kind::Submit: {
                auto r = cliprdr().submit_file_contents(std::move(e.response));
                ok = r && send(std::move(*r));
                return false;
            }
            case Event::Kind::Unlock:
                ok = send(cliprdr().release_outgoing_lock(e.id));
                // Marks the end of a download: the wait loop in remote_to_local runs until this is
                // set.
                unlocked_ = true;
                return false;
        }
        return false;
    }
    bool unlocked() const { return unlocked_; }
    std::vector<fs::path> listed() {
        std::lock_guard lock(mutex_);
        return listed_;
    }

    tessel::svc::StaticChannelSet set;
    std::shared_ptr<const rc::FileTransferContext> context;

  private:
    // Borrowed: the Link that opened it closes it, so the Link must be declared before the Client
    // and outlive it.
    int fd_;
    // Reused by each deliver call to save allocations, so two deliver calls must not run at the
    // same time.
    Vec chunk_;
    // Guards events_ and listed_ only. The channel set and the socket are not covered; when two
    // threads use them, the caller has to serialise them, as remote_to_local does with its session
    // lock.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::vector<fs::path> listed_;
    // Needs no lock as used here: the thread that calls handle is also the one that reads it.
    bool unlocked_ = false;
};

void Backend::on_contents_request(const cl::FileContentsRequest& r) {
    // The answer does not come back from this call. It arrives later as a Submit event, which
    // handle passes to the processor and the socket.
    rc::start_upload(c_.context, r);
}
void Backend::on_contents_response(const cl::FileContentsResponse& r) {
    rc::file_contents_response(c_.context, r);
}
void Backend::on_lock_data(std::uint32_t id) {
    rc::bind_upload_lock(*c_.context, id);
}
void Backend::on_remote_file_list(std::span<const cl::FileDescriptor> files,
                                  std::optional<std::uint32_t> lock) {
    c_.context->manager->cleanup_download_sessions();
    auto id = c_.context->manager->create_download_session(files, lock);
    // If no session could be created, no download starts and no event follows; remote_to_local
    // then gives up when its 60-second wait for an event runs out.
    if (id) rc::start_file_downloads(c_.context, *id);
}

// Capabilities and the first format list, as a session starts the channel.
bool handshake(Client& c, int server) {
    // Both ends are played in turn by one thread, so each step must have its message already
    // written before the matching read, or the read would block for good.
    const cl::ClipboardPdu caps{
        cl::Capabilities{{cl::GeneralCapabilitySet{cl::GeneralCapabilityVersion::V2, {0x1E}}}}};
    if (!server_send(server, caps) || !c.receive()) return false;
    if (!server_send(server, cl::ClipboardPdu{cl::MonitorReady{}}) || !c.receive()) return false;
    auto first = c.cliprdr().initiate_copy(std::vector<cl::ClipboardFormat>{{13, std::nullopt}});
    if (!first || !c.send(std::move(*first))) return false;
    // The client has to have written exactly three messages by now. With fewer, this read would
    // block; one left over would later be taken for the answer to something else.
    for (int i = 0; i < 3; ++i) {
        if (!server_read_frame(server)) return false;
    }
    if (!server_send(server, cl::ClipboardPdu{cl::FormatListResponse::Ok}) || !c.receive()) {
        return false;
    }
    return c.cliprdr().state() == cl::ClipboardChannelState::Ready;
}

Vec make_data(std::size_t n) {
    // The fixed seed gives the same bytes in each run, and random content cannot be shrunk by
    // compression along the way. Filling goes by whole 8-byte words, so a tail of n % 8 bytes
    // would stay zero; main asks for whole MiB, which leaves none.
    std::mt19937_64 gen(42);
    Vec v(n);
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const auto x = gen();
        std::memcpy(&v[i], &x, 8);
    }
    return v;
}

}  // namespace

namespace bench {

// One TCP connection from client to server with the relay in between. The listener is declared
// before the relay because the relay needs its port, and the destructor closes both ends before
// the relay and the listener are destroyed.
struct Link {
    Listener server;
    std::unique_ptr<tolvarin::testing::DelayRelay> relay;
    int client_fd = -1;
    int server_fd = -1;
    explicit Link(std::chrono::microseconds rtt) {
        relay = std::make_unique<tolvarin::testing::DelayRelay>(server.port, rtt);
        // Accepting on a second thread lets the connect below proceed meanwhile. The join then
        // makes server_fd visible to this thread before ok() looks at it.
        std::thread accept([&] { server_fd = server.accept_one(); });
        client_fd = connect_to(relay->port());
        accept.join();
    }
    ~Link() {
        if (client_fd >= 0) ::close(client_fd);
        if (server_fd >= 0) ::close(server_fd);
    }
    bool ok() const { return client_fd >= 0 && server_fd >= 0; }
};

// The median round trip of a 16-byte exchange on a fresh link like the transfer's.
double measure_rtt(std::chrono::microseconds rtt) {
    Link link(rtt);
    if (!link.ok()) return 0;
    std::vector<double> samples;
    std::uint8_t b[16] = {};
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        if (!write_all(link.client_fd, b, sizeof b) || !read_all(link.server_fd, b, sizeof b) ||
            !write_all(link.server_fd, b, sizeof b) || !read_all(link.client_fd, b, sizeof b)) {
            return 0;
        }
        samples.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 20 samples this is index 10, the upper of the two middle values, so a few slow outliers
    // do not move the result.
    return samples[samples.size() / 2];
}

// Remote to local: the server offers one file and answers each range; seconds from its format
// list until the file is on the local clipboard and the lock released.
std::optional<double> remote_to_local(const fs::path& base, std::chrono::microseconds rtt,
                                      const Vec& data) {
    Link link(rtt);
    if (!link.ok()) return std::nullopt;
    Client c(base, link.client_fd);
    if (!handshake(c, link.server_fd)) return std::nullopt;
    std::atomic<bool> server_ok{true};
    // The server: list, then answer every range request until the unlock.
    std::thread server([&] {
        const int fd = link.server_fd;
        for (;;) {
            auto frame = server_read_frame(fd);
            if (!frame) return;
            for (const auto& pdu : *frame) {
                if (const auto* r = std::get_if<cl::FileContentsRequest>(&pdu.body)) {
                    // Clamping keeps the copy inside the data: for a 300,000-byte file, a request
                    // for 131,072 bytes at 262,144 gets the last 37,856, and one past the end gets
                    // an empty answer. The request's flags are not looked at, so each request is
                    // answered as a range.
                    const std::size_t from = std::min<std::size_t>(r->position, data.size());
                    const std::size_t n =
                        std::min<std::size_t>(r->requested_size, data.size() - from);
                    cl::FileContentsResponse resp{
                        r->stream_id,
                        Vec(data.begin() + static_cast<std::ptrdiff_t>(from),
                            data.begin() + static_cast<std::ptrdiff_t>(from + n)),
                        false};
                    if (!server_send(fd, cl::ClipboardPdu{std::move(resp)})) server_ok = false;
                } else if (std::holds_alternative<cl::UnlockData>(pdu.body)) {
                    // The client releases its lock once it is done with the files, so this message
                    // ends the server thread. Types without a branch here, such as the answer to
                    // the format list and the lock itself, are read and ignored.
                    return;
                } else if (pdu.type() == cl::MessageType::FormatDataRequest) {
                    cl::PackedFileList list;
                    list.files.push_back(cl::FileDescriptor{
                        cl::ClipboardFileAttributes{cl::ClipboardFileAttributes::ARCHIVE},
                        std::nullopt, data.size(), "big.bin", std::nullopt});
                    auto packed = tessel::core::encode_vec(list);
                    if (!packed || !server_send(fd, cl::ClipboardPdu{
                                                        cl::FormatDataResponse{*packed, false}})) {
                        server_ok = false;
                    }
                }
            }
        }
    });
    // The clock starts after the handshake but before the format list, so announcing, locking and
    // fetching the file list all count as part of the copy.
    const auto start = Clock::now();
    const std::vector<cl::ClipboardFormat> formats = {{SERVER_FILE_FORMAT, "FileGroupDescriptorW"}};
    auto list = cl::FormatList::from_formats(formats, true);
    bool ok = list.has_value();
    // The format list travels from the server's side like any of its messages.
    std::thread announce([&] { ok = ok && server_send(link.server_fd, cl::ClipboardPdu{*list}); });
    announce.join();
    // These receives run on this thread, before the reader thread exists. Two threads reading the
    // same socket would tear messages apart, so the reader may start only after the packed list
    // has come in.
    ok = ok && c.receive();  // format list: answer + lock
    auto paste = c.cliprdr().initiate_paste(SERVER_FILE_FORMAT);
    ok = ok && paste && c.send(std::move(*paste)) && c.receive();  // the packed list
    // As the session does: the socket's input and the transfers' events are taken as they
    // come, one at a time (the lock stands for the session task), so requests do not wait
    // for answers.
    std::mutex session;
    std::atomic<bool> reader_ok{true};
    std::thread reader([&] {
        for (;;) {
            auto m = server_recv_raw(link.client_fd);
            if (!m) return;
            std::lock_guard lock(session);
            if (!c.deliver(*m)) {
                reader_ok = false;
                return;
            }
        }
    });
    while (ok && reader_ok && !c.unlocked()) {
        // The wait happens before the session lock is taken. Waiting with the lock held would keep
        // the reader from delivering the answers that produce the next event. The limit turns a
        // stalled transfer into a failure instead of a hang.
        auto e = c.pop_for(60s);
        if (!e) {
            ok = false;
            break;
        }
        std::lock_guard lock(session);
        c.handle(std::move(*e), ok);
    }
    // Taken before the shutdown, the joins and the comparison below, so none of them counts as
    // transfer time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::shutdown(link.client_fd, SHUT_RDWR);
    // The shutdown above makes the reader's recv end, so this join returns. The server thread
    // returns at the unlock message or when its own read fails.
    reader.join();
    server.join();
    ok = ok && reader_ok;
    // A fast result counts only if exactly one file was listed and its bytes equal what was
    // served.
    if (!ok || !server_ok || c.listed().size() != 1) return std::nullopt;
    std::ifstream in(c.listed()[0], std::ios::binary);
    const Vec got((std::istreambuf_iterator<char>(in)), {});
    if (got != data) return std::nullopt;
    return seconds;
}

// Local to remote: the server locks the offered list and reads the file range by range.
std::optional<double> local_to_remote(const fs::path& base, std::chrono::microseconds rtt,
                                      const fs::path& file, const Vec& data) {
    Link link(rtt);
    if (!link.ok()) return std::nullopt;
    Client c(base, link.client_fd);
    if (!handshake(c, link.server_fd)) return std::nullopt;
    tr::TransferFile f;
    f.name = "big.bin";
    f.size = data.size();
    f.path = file;
    std::vector<tr::TransferFile> files{f};
    std::vector<cl::FileDescriptor> descriptors{rc::upload_descriptor(f)};
    // The upload session exists before the list is offered, so the server's lock and range
    // requests find files to refer to.
    if (!c.context->manager->create_upload_session(std::move(files))) return std::nullopt;
    auto offer = c.cliprdr().initiate_file_copy(descriptors);
    if (!offer || !c.send(std::move(*offer))) return std::nullopt;
    // Takes the client's format list off the stream. Otherwise the server thread would read it in
    // place of the answer to its first range request.
    if (!server_read_frame(link.server_fd)) return std::nullopt;
    Vec got;
    got.reserve(data.size());
    std::atomic<bool> server_ok{true};
    // The server: lock the list, then one range per round trip, as the bound assumes.
    std::thread server([&] {
        const int fd = link.server_fd;
        if (!server_send(fd, cl::ClipboardPdu{cl::LockData{cl::LockDataId{7}}})) return;
        while (got.size() < data.size()) {
            cl::FileContentsRequest r;
            r.stream_id = 1;
            r.index = 0;
            r.flags = cl::FileContentsFlags{cl::FileContentsFlags::RANGE};
            r.position = got.size();
            r.requested_size = static_cast<std::uint32_t>(
                std::min<std::size_t>(tr::CHUNK_SIZE, data.size() - got.size()));
            // Must equal the id in the LockData message sent above, since it names the locked list
            // that the range is read from.
            r.clip_data_id = 7;
            if (!server_send(fd, cl::ClipboardPdu{r})) break;
            auto frame = server_read_frame(fd);
            if (!frame || frame->empty()) break;
            const auto* resp = std::get_if<cl::FileContentsResponse>(&(*frame)[0].body);
            if (!resp || resp->is_error || resp->data.empty()) break;
            got.insert(got.end(), resp->data.begin(), resp->data.end());
        }
        // Judged by size alone here. Shutting down the sending side afterwards is what ends the
        // client's receive loop, on success as well as after a break.
        server_ok = got.size() == data.size();
        ::shutdown(fd, SHUT_WR);
    });
    bool ok = c.receive();  // the lock
    const auto start = Clock::now();
    while (ok && c.receive()) {  // a request, then its answer
        // handle runs first and may clear ok, which is then read on the right of &&. A Submit
        // event returns false and keeps the loop going; a Request event has no place in an upload,
        // so it stops the loop.
        ok = !c.handle(c.pop(), ok) && ok;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.join();
    // The content is compared after the join, because got belongs to the server thread until then.
    if (!server_ok || got != data) return std::nullopt;
    return seconds;
}

bool make_file(const fs::path& p, const Vec& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::optional<double> openssh(tolvarin::testing::SshLogin& sshd, std::uint16_t port,
                              const fs::path& dir, const std::string& batch) {
    const fs::path file = dir / "batch.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sftp opens it.
    std::ofstream(file) << batch;
    const std::string cmd =
        "sftp -q -b '" + file.string() + "' -P " + std::to_string(port) + " -i '" +
        sshd.key_path().string() +
        "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-o LogLevel=ERROR " +
        sshd.user() + "@127.0.0.1 >/dev/null";
    const auto t = Clock::now();
    // In batch mode sftp stops at the first failed get or put with a non-zero status, so a zero
    // here means the copy went through. The time covers the whole sftp process, login included.
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace bench

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
    std::vector<int> rtts = {0, 40};
    if (argc > 2) {
        // A given list replaces the defaults instead of adding to them: "0,10,80" runs three round
        // trips. Entries must be numbers, as stoi throws otherwise.
        rtts.clear();
        std::stringstream s(argv[2]);
        for (std::string t; std::getline(s, t, ',');) rtts.push_back(std::stoi(t));
    }
    const bool with_xrdp = argc > 3 && std::string(argv[3]) == "xrdp";
    tolvarin::runtime::start();
    std::unique_ptr<bench::XrdpPeer> xrdp;
    if (with_xrdp) {
        xrdp = std::make_unique<bench::XrdpPeer>();
        if (!xrdp->error().empty()) {
            std::fprintf(stderr, "%s\n", xrdp->error().c_str());
            return 1;
        }
    }
    // Library log records are dropped during the run so that they neither cost time nor mix with
    // the table. The returned sink is handed back before the end.
    auto quiet = tessel::core::set_log_sink([](const tessel::core::LogRecord&) {});
    tolvarin::testing::TempDir tmp;
    const fs::path base = tmp.path() / "rdp-clipboard";
    fs::create_directories(base);
    const Vec data = make_data(mib << 20);
    const fs::path local = tmp.path() / "local.bin";
    if (!bench::make_file(local, data)) return 1;

    tolvarin::testing::SshLogin sshd{
        {.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}}};
    if (!sshd.started()) {
        std::fprintf(stderr, "sshd did not start (package openssh-server)\n");
        return 1;
    }
    // sftp's get needs the file on the server: put it there once, untimed.
    const fs::path remote = sshd.home() / "remote.bin";
    // Goes to sshd's own port, not through a relay, so this preparation is not slowed by a
    // simulated delay.
    if (!bench::openssh(sshd, sshd.port(), tmp.path(),
                        "put '" + local.string() + "' '" + remote.string() + "'\n")) {
        std::fprintf(stderr, "sftp put failed (package openssh-client)\n");
        return 1;
    }
    std::printf("file %zu MiB; MiB/s (ratio to the one-range-per-round-trip bound)\n", mib);
    std::printf("%-6s %-8s %10s %10s %16s %16s %10s %16s %10s\n", "rtt", "dir", "rtt_meas", "bound",
                "ours", "sftp", "ours/sftp", "xrdp", "xrdp/sftp");
    bool all_ok = true;
    const double fmib = static_cast<double>(mib);
    for (int rtt_ms : rtts) {
        const auto rtt = std::chrono::microseconds(rtt_ms * 1000);
        const double measured = bench::measure_rtt(rtt);
        // At a measured 40 ms this is 131,072 / 0.040 = 3,276,800 bytes per second, or 3.125
        // MiB/s. A failed measurement (0) gives a bound of 0, and the ratios below then print as 0
        // instead of dividing by it.
        const double bound = measured > 0 ? (131'072.0 / measured) / (1 << 20) : 0;
        tolvarin::testing::DelayRelay ssh_relay(sshd.port(), rtt);
        const fs::path back = tmp.path() / "back.bin";
        // Download first, then upload. The sftp upload writes the same bytes over remote.bin, so
        // the file is still right for the download of the next round trip.
        for (const bool up : {false, true}) {
            auto ours = up ? bench::local_to_remote(base, rtt, local, data)
                           : bench::remote_to_local(base, rtt, data);
            auto theirs =
                up ? bench::openssh(sshd, ssh_relay.port(), tmp.path(),
                                    "put '" + local.string() + "' '" + remote.string() + "'\n")
                   : bench::openssh(sshd, ssh_relay.port(), tmp.path(),
                                    "get '" + remote.string() + "' '" + back.string() + "'\n");
            // One failed copy spoils only its own row: the run goes on with the next direction,
            // but the exit status will be 1. The xrdp copy for that row is skipped too.
            if (!ours || !theirs) {
                std::printf("%-6d %-8s failed (ours %s, sftp %s)\n", rtt_ms, up ? "up" : "down",
                            ours ? "ok" : "failed", theirs ? "ok" : "failed");
                all_ok = false;
                continue;
            }
            // For 100 MiB in 40 s this is 2.5 MiB/s, which against a bound of 3.125 prints as a
            // ratio of 0.80.
            const double o = fmib / *ours, t = fmib / *theirs;
            std::printf("%-6d %-8s %8.3fms %10.1f %9.1f (%4.2f) %9.1f (%4.2f) %10.2f", rtt_ms,
                        up ? "up" : "down", measured * 1e3, bound, o, bound > 0 ? o / bound : 0, t,
                        bound > 0 ? t / bound : 0, o / t);
            if (xrdp) {
                const auto through = xrdp->copy(rtt, up, local, data.size());
                if (through) {
                    const double x = fmib / *through;
                    std::printf(" %9.1f (%4.2f) %10.2f", x, bound > 0 ? x / bound : 0, x / t);
                } else {
                    // Sixteen characters match the width of "%9.1f (%4.2f)" in the other branch,
                    // so the column stays aligned.
                    std::printf(" %16s", "failed");
                    all_ok = false;
                }
            }
            std::printf("\n");
            // Shows each row as soon as it is measured, even when the output goes to a pipe or a
            // file, where it would otherwise sit in the buffer.
            std::fflush(stdout);
        }
    }
    tessel::core::set_log_sink(quiet);
    tolvarin::runtime::stop();
    return all_ok ? 0 : 1;
}
