// End to end against real SFTP servers, each run as a child process on a pipe pair: OpenSSH's
// sftp-server and gesftpserver run the same scenarios.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "corvash/sftp/session.hpp"
#include "support/scripted_peer.hpp"
#include "support/server_process.hpp"

namespace corvash::sftp {
namespace {

using namespace std::chrono_literals;
using testing::get;

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, client::Error>> start_on(
    std::unique_ptr<ByteStream> stream) {
    co_return co_await SftpSession::start(std::move(stream));
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

Bytes read_local(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `data` to a new remote file and closes it; returns "" or what failed.
asio::awaitable<std::string> put_file(std::shared_ptr<SftpSession> s, std::string path,
                                      Bytes data) {
    auto f = co_await s->open_file(path, kOpenWrite | kOpenCreate | kOpenTruncate);
    if (!f) co_return "open: " + to_string(f.error());
    auto w = co_await f->write_all(data);
    if (!w) co_return "write: " + w.error().text;
    auto fl = co_await f->flush();
    if (!fl) co_return "flush: " + fl.error().text;
    auto c = co_await f->shutdown();
    if (!c) co_return "close: " + c.error().text;
    co_return "";
}

// Reads a whole remote file through the handle.
asio::awaitable<std::expected<Bytes, std::string>> get_file(std::shared_ptr<SftpSession> s,
                                                            std::string path) {
    auto f = co_await s->open_file(path, kOpenRead);
    if (!f) co_return std::unexpected("open: " + to_string(f.error()));
    Bytes out;
    Bytes buf(1 << 20);
    for (;;) {
        auto n = co_await f->read_some(buf);
        if (!n) co_return std::unexpected("read: " + n.error().text);
        if (*n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    auto c = co_await f->shutdown();
    if (!c) co_return std::unexpected("close: " + c.error().text);
    co_return out;
}

class Server : public ::testing::TestWithParam<testing::ServerProgram> {
  protected:
    void SetUp() override {
        testing::ignore_sigpipe();
        auto proc = testing::ServerProcess::start(pool_.get_executor(), GetParam());
        ASSERT_TRUE(proc) << proc.error();
        server_.emplace(std::move(*proc));
        auto fut = asio::co_spawn(pool_, start_on(server_->take_stream()), asio::use_future);
        auto s = get(fut);
        ASSERT_TRUE(s) << to_string(s.error());
        session_ = *s;
    }
    void TearDown() override {
        session_.reset();
        server_.reset();
        pool_.join();
    }

    asio::thread_pool pool_{4};
    std::optional<testing::ServerProcess> server_;
    std::shared_ptr<SftpSession> session_;
    testing::ScratchDir dir_;
};

TEST_P(Server, StartNegotiatesVersionAndLimits) {
    EXPECT_EQ(session_->raw()->version(), 3u);
    const auto& ext = session_->extensions();
    EXPECT_LE(ext.max_packet, 262'144u);
    if (GetParam().name == "openssh") {
        ASSERT_TRUE(ext.limits) << "OpenSSH's server offers its limits";
        EXPECT_EQ(ext.limits->max_packet_len, 262'144u);
        ASSERT_TRUE(ext.limits->max_read_len && ext.limits->max_write_len);
        EXPECT_LE(*ext.limits->max_read_len, 262'144u);
        EXPECT_LE(*ext.limits->max_write_len, 262'144u);
        EXPECT_TRUE(ext.fsync);
        EXPECT_EQ(session_->raw()->limits(), *ext.limits);
    }
    if (ext.limits) {
        std::printf("%s limits: packet %llu read %llu write %llu handles %llu\n",
                    GetParam().name.c_str(),
                    (unsigned long long)ext.limits->max_packet_len.value_or(0),
                    (unsigned long long)ext.limits->max_read_len.value_or(0),
                    (unsigned long long)ext.limits->max_write_len.value_or(0),
                    (unsigned long long)ext.limits->max_open_handles.value_or(0));
    }
}

asio::awaitable<void> round_trip(std::shared_ptr<SftpSession> s, std::string path) {
    Bytes data = pattern(3 * 1024 * 1024 + 123, 7);
    EXPECT_EQ(co_await put_file(s, path, data), "");
    auto st = co_await s->stat(path);
    EXPECT_TRUE(st && st->size == data.size());
    EXPECT_EQ(read_local(path), data) << "the server's file holds what was written";
    auto back = co_await get_file(s, path);
    EXPECT_TRUE(back && *back == data) << (back ? "content differs" : back.error());

    // Positioning: the size from the end, then a read from the middle.
    auto f = co_await s->open_file(path, kOpenRead);
    if (!f) co_return;
    auto end = co_await f->seek(SeekFrom::end(0));
    EXPECT_EQ(end.value_or(0), data.size());
    EXPECT_EQ((co_await f->seek(SeekFrom::start(1000))).value_or(0), 1000u);
    Bytes part(10);
    EXPECT_EQ((co_await f->read_some(part)).value_or(0), 10u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 1000));
    EXPECT_TRUE(co_await f->shutdown());
    EXPECT_EQ(s->raw()->open_handles(), 0u);
}

TEST_P(Server, WriteThenReadBackThroughTheHandle) {
    auto fut = asio::co_spawn(pool_, round_trip(session_, dir_ / "data.bin"), asio::use_future);
    get(fut, 60s);
}

asio::awaitable<void> path_operations(std::shared_ptr<SftpSession> s, std::string root) {
    std::string d = root + "/sub";
    EXPECT_TRUE(co_await s->mkdir(d));
    EXPECT_EQ(co_await put_file(s, d + "/a", Bytes(5, 1)), "");
    EXPECT_EQ(co_await put_file(s, d + "/b", {}), "");
    EXPECT_TRUE(co_await s->mkdir(d + "/inner"));

    auto listing = co_await s->list_directory(d);
    EXPECT_TRUE(listing) << (listing ? "" : to_string(listing.error()));
    if (!listing) co_return;
    std::set<std::string> names;
    while (auto e = listing->next_entry()) {
        names.insert(e->name);
        EXPECT_TRUE(e->attrs.user && !e->attrs.user->empty()) << e->name;
        EXPECT_TRUE(e->attrs.group && !e->attrs.group->empty()) << e->name;
        std::uint32_t type = e->attrs.permissions.value_or(0) & kFileTypeMask;
        EXPECT_EQ(type, e->name == "inner" ? kTypeDirectory : kTypeRegular) << e->name;
        if (e->name == "a") {
            EXPECT_EQ(e->attrs.size, 5u);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "inner"}));

    EXPECT_TRUE(co_await s->rename(d + "/a", d + "/c"));
    auto gone = co_await s->stat(d + "/a");
    EXPECT_TRUE(!gone && gone.error().is_status(SftpStatusCode::NoSuchFile));
    auto moved = co_await s->lstat(d + "/c");
    EXPECT_TRUE(moved && moved->size == 5u);
    auto real = co_await s->realpath(d + "/inner/..");
    EXPECT_EQ(real.value_or(""), d);

    FileAttributes mode;
    mode.permissions = 0600;
    EXPECT_TRUE(co_await s->setstat(d + "/c", mode));
    EXPECT_EQ(
        (co_await s->stat(d + "/c")).value_or(FileAttributes{}).permissions.value_or(0) & 0777,
        0600u);

    auto not_empty = co_await s->rmdir(d);
    EXPECT_FALSE(not_empty) << "a directory with entries is not removed";
    EXPECT_TRUE(co_await s->remove(d + "/c"));
    EXPECT_TRUE(co_await s->remove(d + "/b"));
    EXPECT_TRUE(co_await s->rmdir(d + "/inner"));
    EXPECT_TRUE(co_await s->rmdir(d));
    auto missing = co_await s->list_directory(d);
    EXPECT_TRUE(!missing && missing.error().kind == client::Error::Kind::Status);
    EXPECT_EQ(s->raw()->open_handles(), 0u);
}

TEST_P(Server, RenameListStatRemove) {
    auto fut =
        asio::co_spawn(pool_, path_operations(session_, dir_.path().string()), asio::use_future);
    get(fut, 60s);
}

// Both servers announce posix-rename, which replaces an existing target in one step where a
// plain RENAME refuses.
asio::awaitable<void> posix_rename_replaces(std::shared_ptr<SftpSession> s, std::string d) {
    EXPECT_TRUE(s->extensions().posix_rename);
    EXPECT_EQ(co_await put_file(s, d + "/from", Bytes(3, 7)), "");
    EXPECT_EQ(co_await put_file(s, d + "/to", Bytes(9, 1)), "");
    auto replaced = co_await s->posix_rename(d + "/from", d + "/to");
    EXPECT_TRUE(replaced) << (replaced ? "" : to_string(replaced.error()));
    auto to = co_await s->stat(d + "/to");
    EXPECT_TRUE(to && to->size == 3u);
    auto from = co_await s->stat(d + "/from");
    EXPECT_TRUE(!from && from.error().is_status(SftpStatusCode::NoSuchFile));
    auto missing = co_await s->posix_rename(d + "/from", d + "/else");
    EXPECT_TRUE(!missing && missing.error().is_status(SftpStatusCode::NoSuchFile));
}

TEST_P(Server, PosixRenameReplacesTheTarget) {
    auto fut = asio::co_spawn(pool_, posix_rename_replaces(session_, dir_.path().string()),
                              asio::use_future);
    get(fut, 60s);
}

// Opens `count` files at once, writes each its own text, then closes them all.
asio::awaitable<void> many_open(std::shared_ptr<SftpSession> s, std::string root, int count) {
    std::vector<SftpFile> files;
    for (int i = 0; i < count; ++i) {
        auto f = co_await s->open_file(root + "/f" + std::to_string(i),
                                       kOpenWrite | kOpenCreate | kOpenTruncate);
        EXPECT_TRUE(f) << i << ": " << (f ? "" : to_string(f.error()));
        if (!f) co_return;
        files.push_back(std::move(*f));
    }
    EXPECT_EQ(s->raw()->open_handles(), static_cast<std::uint64_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string text = "file " + std::to_string(i);
        auto w = co_await files[i].write_all(Bytes(text.begin(), text.end()));
        EXPECT_TRUE(w) << i;
    }
    for (int i = 0; i < count; ++i) {
        auto c = co_await files[i].shutdown();
        EXPECT_TRUE(c) << i << ": " << (c ? "" : c.error().text);
    }
    EXPECT_EQ(s->raw()->open_handles(), 0u);
}

TEST_P(Server, TwoHundredFilesOpenAtOnce) {
    // Past 128 open handles OpenSSH's server hands out handle bytes that are not UTF-8;
    // every one of them must still work. gesftpserver keeps a table of 128 handles and
    // hands out broken ones beyond it, so it is held to its own capacity.
    int count = GetParam().max_open_at_once;
    auto fut =
        asio::co_spawn(pool_, many_open(session_, dir_.path().string(), count), asio::use_future);
    get(fut, 120s);
    for (int i : {0, 126, 127, count - 1}) {
        // Appended rather than "literal" + string: g++ 12 at -O3 warns falsely on that form.
        std::string number = std::to_string(i);
        std::string text = "file ";
        text += number;
        std::string name = "f";
        name += number;
        EXPECT_EQ(read_local(dir_ / name), Bytes(text.begin(), text.end())) << i;
    }
}

asio::awaitable<void> sequential_opens(std::shared_ptr<SftpSession> s, std::string root,
                                       int count) {
    std::string path = root + "/seq";
    EXPECT_EQ(co_await put_file(s, path, Bytes(3, 9)), "");
    for (int i = 0; i < count; ++i) {
        auto f = co_await s->open_file(path, kOpenRead);
        EXPECT_TRUE(f) << i;
        if (!f) co_return;
        Bytes buf(8);
        auto n = co_await f->read_some(buf);
        EXPECT_EQ(n.value_or(0), 3u) << "open number " << i << ": " << (n ? "" : n.error().text);
        auto c = co_await f->shutdown();
        EXPECT_TRUE(c) << i;
        if (!n || !c) co_return;
    }
    for (int i = 0; i < count / 10; ++i) {
        auto d = co_await s->list_directory(root);
        EXPECT_TRUE(d) << "listing " << i;
    }
    EXPECT_EQ(s->raw()->open_handles(), 0u);
}

TEST_P(Server, ThreeHundredOpensOneAfterAnother) {
    auto fut = asio::co_spawn(pool_, sequential_opens(session_, dir_.path().string(), 300),
                              asio::use_future);
    get(fut, 120s);
}

asio::awaitable<std::expected<ReadDir, client::Error>> list_of(std::shared_ptr<SftpSession> s,
                                                               std::string path) {
    co_return co_await s->list_directory(std::move(path));
}

TEST_P(Server, LargeListingFitsTheInboundFrameLimit) {
    // Long names make the servers' NAME replies as large as they get; none may be refused.
    const int count = 400;
    for (int i = 0; i < count; ++i) {
        std::ofstream(dir_ / (std::string(200, 'n') + std::to_string(i))) << i;
    }
    auto fut = asio::co_spawn(pool_, list_of(session_, dir_.path().string()), asio::use_future);
    auto listing = get(fut, 60s);
    ASSERT_TRUE(listing) << to_string(listing.error());
    int seen = 0;
    while (listing->next_entry()) ++seen;
    EXPECT_EQ(seen, count);
}

asio::awaitable<std::expected<FileAttributes, client::Error>> stat_of(
    std::shared_ptr<SftpSession> s, std::string path) {
    co_return co_await s->stat(std::move(path));
}

TEST_P(Server, ServerKilledMidRequestFailsTheWaiterAtOnce) {
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    auto fut = asio::co_spawn(pool_, stat_of(session_, dir_.path().string()), asio::use_future);
    EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout)
        << "a stopped server answers nothing";
    auto killed_at = std::chrono::steady_clock::now();
    server_->kill();
    auto r = get(fut, 5s);
    auto waited = std::chrono::steady_clock::now() - killed_at;
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "session closed");
    EXPECT_LT(waited, 2s) << "the waiter must not sit out the 10-second timeout";
    auto after = asio::co_spawn(pool_, stat_of(session_, "/"), asio::use_future);
    EXPECT_EQ(to_string(get(after, 2s).error()), "session closed");
}

INSTANTIATE_TEST_SUITE_P(Peers, Server,
                         ::testing::Values(testing::openssh_sftp_server(), testing::gesftpserver()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace corvash::sftp
