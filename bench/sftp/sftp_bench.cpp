// Reads and writes one large file through the client's remote file handle and through
// OpenSSH's sftp client (get and put), each against OpenSSH's sftp-server run as a child, in
// the same run, and prints MiB/s and the ratios. OpenSSH's client talks to its server over a
// socket pair it makes itself; ours runs over a pipe pair (1 MiB pipes) and over a socket
// pair, on a runtime of one thread (as OpenSSH's client has) and of two (the application runs
// its runtime on several), so the socket pair rows compare like with like.
//
// For a put the caller reads the local file one request's worth at a time, as OpenSSH's client
// does; the sock-put-1m row reads 1 MiB at a time on the runtime's only thread instead.
//
// Runs interleave the transfers, so that a busy moment of the machine hits all of them; the
// figures are the median run, with the slowest and fastest beside it. The machine's state
// moves OpenSSH's figures as much as ours (±20% between minutes here): compare within a run.
// Usage: sftp_bench [size in MiB, default 1024] [runs, default 7] [transfer names...: only
// those, e.g. for profiling: ossh-get ossh-put pipe-get pipe-put sock-get sock-put
// sock2-get sock2-put sock-put-1m]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "corvash/sftp/session.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"

namespace asio = boost::asio;
using namespace corvash::sftp;
using Clock = std::chrono::steady_clock;

namespace {

// Buffer the caller reads into and hands to the file handle for a get, and the large one of
// the write rows below.
constexpr std::size_t kChunk = 1 << 20;

bool make_source(const std::string& path, std::size_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    Bytes block(std::size_t{1} << 20);
    std::uint32_t x = 1;
    for (auto& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        block[0] = static_cast<std::uint8_t>(done >> 20);  // no two blocks alike
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

std::uintmax_t file_size(const std::string& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Remote file -> local file through SftpFile::read_some.
asio::awaitable<std::string> client_get(std::shared_ptr<SftpSession> s, std::string remote,
                                        std::string local) {
    auto f = co_await s->open_file(remote, kOpenRead);
    if (!f) co_return "open: " + to_string(f.error());
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) co_return "local open failed";
    Bytes buf(kChunk);
    for (;;) {
        auto n = co_await f->read_some(buf);
        if (!n) {
            ::close(fd);
            co_return "read: " + n.error().text;
        }
        if (*n == 0) break;
        if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) {
            ::close(fd);
            co_return "local write failed";
        }
    }
    ::close(fd);
    auto c = co_await f->shutdown();
    if (!c) co_return "close: " + c.error().text;
    co_return "";
}

// Local file -> remote file through SftpFile::write_all (pipelined). The caller reads the
// local file one request's worth at a time, as OpenSSH's client does, or `chunk` bytes.
asio::awaitable<std::string> client_put(std::shared_ptr<SftpSession> s, std::string local,
                                        std::string remote, std::size_t chunk) {
    auto f = co_await s->open_file(remote, kOpenWrite | kOpenCreate | kOpenTruncate);
    if (!f) co_return "open: " + to_string(f.error());
    int fd = ::open(local.c_str(), O_RDONLY);
    if (fd < 0) co_return "local open failed";
    Bytes buf(chunk != 0 ? chunk : f->write_request_len(kChunk));
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            co_return "local read failed";
        }
        if (n == 0) break;
        auto w = co_await f->write_all(std::span(buf).first(static_cast<std::size_t>(n)));
        if (!w) {
            ::close(fd);
            co_return "write: " + w.error().text;
        }
    }
    ::close(fd);
    auto c = co_await f->shutdown();
    if (!c) co_return "close: " + c.error().text;
    co_return "";
}

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, client::Error>> start_on(
    std::unique_ptr<ByteStream> stream) {
    co_return co_await SftpSession::start(std::move(stream));
}

// One transfer by our client on a fresh server; seconds, or a negative value on failure.
double time_client(bool put, testing::Transport transport, int threads, std::size_t chunk,
                   const std::string& from, const std::string& to) {
    asio::thread_pool pool(static_cast<std::size_t>(threads));
    auto proc = testing::ServerProcess::start(pool.get_executor(), testing::openssh_sftp_server(),
                                              transport);
    if (!proc) {
        std::fprintf(stderr, "%s\n", proc.error().c_str());
        return -1;
    }
    auto session = asio::co_spawn(pool, start_on(proc->take_stream()), asio::use_future).get();
    if (!session) {
        std::fprintf(stderr, "start: %s\n", to_string(session.error()).c_str());
        return -1;
    }
    auto t0 = Clock::now();
    auto err =
        put ? asio::co_spawn(pool, client_put(*session, from, to, chunk), asio::use_future).get()
            : asio::co_spawn(pool, client_get(*session, from, to), asio::use_future).get();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    session->reset();
    pool.join();
    if (!err.empty()) {
        std::fprintf(stderr, "client %s: %s\n", put ? "put" : "get", err.c_str());
        return -1;
    }
    return secs;
}

// One transfer by OpenSSH's sftp client, whose "ssh" is a wrapper that runs sftp-server.
double time_openssh(const std::string& wrapper, const std::string& batch) {
    auto t0 = Clock::now();
    const std::string log = batch + ".log";
    const auto code = tolvarin::testing::run_program(
        {"sftp", "-q", "-S", wrapper, "-b", batch, "bench-host"}, log, std::chrono::minutes(10));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (code != 0) {
        std::fprintf(stderr, "sftp failed (exit %d): %s\n", code.value_or(-1),
                     tolvarin::testing::read_file(log).c_str());
        return -1;
    }
    return secs;
}

bool write_text(const std::string& path, const std::string& text, bool exec) {
    std::ofstream out(path);
    out << text;
    out.close();
    return !exec || ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace

struct Transfer {
    const char* name;
    const char* label;
    bool put;
    bool openssh;
    testing::Transport transport;
    int threads;
    std::size_t chunk;  // writes: the caller's buffer, 0 for one request's worth
    std::vector<double> secs;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    if (mib == 0) mib = 1024;
    int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (runs <= 0) runs = 7;
    std::size_t bytes = mib << 20;
    // Files live in memory where possible: disk write-back of one run's gigabyte would
    // otherwise slow down whichever transfer happens to run next.
    std::error_code ec;
    auto base = std::filesystem::is_directory("/dev/shm", ec)
                    ? std::filesystem::path("/dev/shm")
                    : std::filesystem::temp_directory_path();
    testing::ScratchDir dir(base);
    std::string src = dir / "source.bin";
    std::string wrapper = dir / "ssh-wrapper.sh";
    if (!make_source(src, bytes) ||
        !write_text(wrapper, "#!/bin/sh\nexec " + testing::openssh_sftp_server().path + "\n",
                    true) ||
        !write_text(dir / "get.batch", "get " + src + " " + (dir / "ossh-get.bin") + "\n", false) ||
        !write_text(dir / "put.batch", "put " + src + " " + (dir / "ossh-put.bin") + "\n", false)) {
        std::fprintf(stderr, "cannot prepare %s\n", dir.path().c_str());
        return 1;
    }

    using testing::Transport;
    std::vector<Transfer> all = {
        {"ossh-get", "OpenSSH sftp (socket pair)", false, true, Transport::SocketPair, 1, 0, {}},
        {"ossh-put", "OpenSSH sftp (socket pair)", true, true, Transport::SocketPair, 1, 0, {}},
        {"pipe-get", "corvash, pipes, 1 thread", false, false, Transport::Pipes, 1, 0, {}},
        {"pipe-put", "corvash, pipes, 1 thread", true, false, Transport::Pipes, 1, 0, {}},
        {"sock-get",
         "corvash, socket pair, 1 thread",
         false,
         false,
         Transport::SocketPair,
         1,
         0,
         {}},
        {"sock-put",
         "corvash, socket pair, 1 thread",
         true,
         false,
         Transport::SocketPair,
         1,
         0,
         {}},
        {"sock2-get",
         "corvash, socket pair, 2 threads",
         false,
         false,
         Transport::SocketPair,
         2,
         0,
         {}},
        {"sock2-put",
         "corvash, socket pair, 2 threads",
         true,
         false,
         Transport::SocketPair,
         2,
         0,
         {}},
        // The caller reads 1 MiB at a time on the runtime's only thread: the writer waits
        // for that read while the socket's buffer drains.
        {"sock-put-1m",
         "corvash, socket pair, 1 MiB reads",
         true,
         false,
         Transport::SocketPair,
         1,
         kChunk,
         {}},
    };
    std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
    auto chosen = [&](const Transfer& t) {
        return only.empty() || std::find(only.begin(), only.end(), t.name) != only.end();
    };
    for (int run = 0; run < runs; ++run) {
        for (auto& t : all) {
            if (!chosen(t)) continue;
            std::string out = dir / (std::string(t.name) + ".bin");
            double secs = t.openssh
                              ? time_openssh(wrapper, dir / (t.put ? "put.batch" : "get.batch"))
                              : time_client(t.put, t.transport, t.threads, t.chunk, src, out);
            if (secs < 0) return 1;
            std::string landed =
                t.openssh ? (dir / (t.put ? "ossh-put.bin" : "ossh-get.bin")) : out;
            if (file_size(landed) != bytes) {
                std::fprintf(stderr, "%s: the copy has the wrong size\n", t.name);
                return 1;
            }
            std::filesystem::remove(landed, ec);  // keeps memory use to one copy at a time
            t.secs.push_back(secs);
        }
    }
    std::printf("file: %zu MiB, server %s, %d interleaved runs\n", mib,
                testing::openssh_sftp_server().path.c_str(), runs);
    std::printf("MiB/s as median [slowest, fastest]; ratio = median / OpenSSH's median\n");
    auto rate = [&](double secs) { return static_cast<double>(mib) / secs; };
    const double ossh_get = all[0].secs.empty() ? 0 : rate(median(all[0].secs));
    const double ossh_put = all[1].secs.empty() ? 0 : rate(median(all[1].secs));
    for (const auto& t : all) {
        if (t.secs.empty()) continue;
        double m = rate(median(t.secs));
        double slow = rate(*std::max_element(t.secs.begin(), t.secs.end()));
        double fast = rate(*std::min_element(t.secs.begin(), t.secs.end()));
        double ref = t.put ? ossh_put : ossh_get;
        std::printf("%-11s %-35s %7.1f [%7.1f, %7.1f]", t.name, t.label, m, slow, fast);
        if (ref > 0) std::printf("  ratio %.2f", m / ref);
        std::printf("\n");
    }
    return 0;
}
