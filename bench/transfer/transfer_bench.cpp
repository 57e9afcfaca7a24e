// sftp_download and sftp_upload driven through the dispatcher with the in-process shell, as a
// page calls them, on a session from sftp_start (direct login), beside OpenSSH's sftp with its
// defaults doing get and put against the same sshd, in the same run, through a delay relay at
// each round trip asked for. One large random file, and a tree of small files (ours: one
// command per file, at most 1 and at most 8 in flight; OpenSSH: get -r, put -r). Runs
// interleave ours and OpenSSH's; every result is compared with cmp. Data lives on tmpfs
// (/dev/shm) on both sides.
//
// CPU seconds are this process (our client and the relay's threads) for our rows, and the
// sftp and ssh processes plus this process (the relay) for OpenSSH's rows, so both count
// the relay once.
//
// Usage: transfer_bench [--smoke] [MiB, default 1024] [round trips in ms, default 0,20,50,100;
//                       -1: direct] [runs at 0 ms, default 5] [runs above, default 3]
//                       [files, default 500]
// --smoke changes the defaults to 8 MiB, 0 ms, one run and 20 files: it measures nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "conn/ssh/route/ssh_manager.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;

// In KiB this makes a default tree of 500 files only about 7.8 MiB, so the tree rows weigh the
// cost per file far more than the byte rate.
constexpr std::size_t kTreeFileSize = 16 * 1024;

// Wall time and CPU time of one timed run, both in seconds; timed() fills it from differences of
// two readings.
struct Sample {
    double seconds = 0;
    double cpu = 0;
};

// User plus system time. Whole seconds and microseconds are summed apart and then joined: 1 s
// 500000 us user and 0 s 700000 us system give 1 + 1.2 = 2.2.
double cpu_of(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_CHILDREN counts a child only once it has ended and been waited for. std::system waits, so
// the sftp run it started is in the total when it returns, while a child still running adds
// nothing.
double cpu_now() {
    return cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN);
}

// The seed fixes the bytes, so a rerun builds the same data, and different seeds keep files apart.
// A failed write leaves the stream in its error state, which the return value reads after the
// loop.
bool make_random(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bytes;) {
        for (auto& v : block) v = gen();
        // The block holds 131072 words of 8 bytes, or 1 MiB, and the last write is cut to what is
        // left: a 16384-byte file fills the block once and writes only its first 16384 bytes.
        const auto n = std::min(bytes - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

// cmp exits with 0 only for equal contents, so a missing file counts as a difference too.
bool same(const fs::path& a, const fs::path& b) {
    const std::string cmd = "cmp -s '" + a.string() + "' '" + b.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// diff looks at the names on both sides, so an extra file or folder in either tree fails the
// comparison just as a changed byte does.
bool same_tree(const fs::path& a, const fs::path& b) {
    const std::string cmd = "diff -rq '" + a.string() + "' '" + b.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Takes a copy, so sorting leaves the caller's samples in run order. With an even count it picks
// the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Members are destroyed in reverse order, so sshd, declared first, outlives the app and the
// manager that hold connections to it.
struct Bench {
    tolvarin::testing::SshLogin sshd{
        {.sshd = {.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"}}}};
    CommandApp app;
    std::shared_ptr<tolvarin::conn::SshManager> manager =
        std::make_shared<tolvarin::conn::SshManager>();
    fs::path root;
    // Counts up over the whole program run, so no two copies share a transferId, even with eight
    // of them in flight.
    int next_id = 0;

    bool start_session(const std::string& id, std::uint16_t port) {
        // Our client checks the host key against HOME's known_hosts, under the port it dials.
        auto line = sshd.known_hosts_line();
        const auto colon = line.find("]:");
        const auto blank = line.find(' ');
        line = line.substr(0, colon + 2) + std::to_string(port) + line.substr(blank);
        // Appending keeps the entries for earlier ports. The temporary stream closes at the end of
        // this statement, so the entry is on file before sftp_start runs.
        std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << line << "\n";
        auto a = app.call("sftp_start",
                          {{"id", id},
                           {"addr", "127.0.0.1:" + std::to_string(port)},
                           {"user", sshd.user()},
                           {"keypath", sshd.key_path().string()}},
                          "main", 60s);
        if (!a.ok) std::fprintf(stderr, "sftp_start: %s\n", a.text.c_str());
        return a.ok;
    }

    // Each call takes a new channel and a new transferId, so its result must be used for one
    // command only.
    Json copy_args(const std::string& session, const fs::path& local, const fs::path& remote) {
        return {{"ch", CommandApp::channel_ref(app.new_channel_id())},
                {"id", session},
                {"transferId", "b" + std::to_string(next_id++)},
                {"local", local.string()},
                {"remote", remote.string()}};
    }

    // Copies every (local, remote) pair with at most `in_flight` commands running.
    bool ours(const std::string& session, bool up,
              const std::vector<std::pair<fs::path, fs::path>>& files, std::size_t in_flight) {
        // Calls in flight, oldest first. in_flight must be at least 1, because finish_one reads
        // the front and needs a call to be there.
        std::deque<tolvarin::shell::testing::PendingCall> running;
        bool ok = true;
        // Waits for the oldest call, not for whichever ends first, so a slow one at the front
        // holds back the next start. A failure is noted and the remaining files still run, which
        // leaves no call pending on return.
        auto finish_one = [&] {
            auto a = running.front().wait(600s);
            running.pop_front();
            if (!a.ok) {
                std::fprintf(stderr, "transfer failed: %s\n", a.text.c_str());
                ok = false;
            }
        };
        for (const auto& [local, remote] : files) {
            while (running.size() >= in_flight) finish_one();
            running.push_back(
                app.start(up ? "sftp_upload" : "sftp_download", copy_args(session, local, remote)));
        }
        while (!running.empty()) finish_one();
        return ok;
    }

    // Starts a new sftp process per call, so its time includes connecting and logging in, while
    // ours() works on a session that is already open. In batch mode sftp stops at a failing
    // command and exits non-zero, which becomes false here.
    bool openssh(std::uint16_t port, const std::string& batch) {
        const fs::path file = root / "batch.txt";
        // Opening truncates the previous batch, and the temporary closes here, so the commands are
        // flushed before sftp reads them.
        std::ofstream(file) << batch;
        const std::string cmd =
            "sftp -q -b '" + file.string() + "' -P " + std::to_string(port) + " -i '" +
            sshd.key_path().string() +
            "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
            "-o LogLevel=ERROR " +
            sshd.user() + "@127.0.0.1 >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
};

template <class F>
Sample timed(F&& f, bool& ok) {
    const double c = cpu_now();
    const auto t = Clock::now();
    // f() stands on the left so that it runs even after an earlier failure; the other way round,
    // && would skip it and the sample would time nothing.
    ok = f() && ok;
    // Braced initialisers are evaluated left to right, so the clock is read before the final CPU
    // query and that query is not part of the wall time.
    return {std::chrono::duration<double>(Clock::now() - t).count(), cpu_now() - c};
}

// Samples for one output line. Times are stored in seconds and turned into rates only in print(),
// as unit divided by seconds.
struct Row {
    Row(std::string n, double u, const char* p = "MiB/s") : name(std::move(n)), unit(u), per(p) {}
    std::string name;
    double unit = 0;  // MiB or files per run
    const char* per = "MiB/s";
    std::vector<double> ours_s, theirs_s, ours_cpu, theirs_cpu;
    bool has_theirs = true;
};

// Needs at least one sample of ours, since front() and back() are read unchecked. Runs of 1024 MiB
// in 2, 4 and 8 s become 128, 256 and 512 MiB/s, printed as median 256 with the range 128-512.
void print(const Row& r, int rtt) {
    auto rate = [&](const std::vector<double>& s) {
        std::vector<double> v;
        for (double x : s) v.push_back(r.unit / x);
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto o = rate(r.ours_s);
    const auto t = rate(r.theirs_s);
    const double om = median(o);
    const double tm = median(t);
    std::printf("%4d ms %-16s ours %8.1f %s [%6.1f-%6.1f] cpu %6.2f s", rtt, r.name.c_str(), om,
                r.per, o.front(), o.back(), median(r.ours_cpu));
    if (r.has_theirs && !t.empty()) {
        // The ratio divides our median rate by OpenSSH's, so a value above 1 means ours was
        // faster.
        std::printf(" | openssh %8.1f [%6.1f-%6.1f] cpu %6.2f s | ratio %5.2f", tm, t.front(),
                    t.back(), median(r.theirs_cpu), om / tm);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// "0,20,50" gives 0, 20, 50. An item that is not a number becomes 0 through atoi, and an empty
// text gives an empty list.
std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // --smoke: one short run of every row at 0 ms, to keep the benchmark working in CI.
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const int first = smoke ? 2 : 1;
    // Positions count from after --smoke when it is present, so "--smoke 16" sets 16 MiB and
    // leaves the other smoke defaults in place.
    const auto arg = [&](int i) -> const char* {
        return argc > first + i ? argv[first + i] : nullptr;
    };
    const std::size_t mib = arg(0) ? std::strtoull(arg(0), nullptr, 10) : (smoke ? 8 : 1024);
    const auto rtts = parse_list(arg(1) ? arg(1) : (smoke ? "0" : "0,20,50,100"));
    const int runs0 = arg(2) ? std::atoi(arg(2)) : (smoke ? 1 : 5);
    const int runs = arg(3) ? std::atoi(arg(3)) : (smoke ? 1 : 3);
    const int files = arg(4) ? std::atoi(arg(4)) : (smoke ? 20 : 500);

    Bench b;
    if (!b.sshd.started()) {
        std::fprintf(stderr, "sshd did not start: %s\n", b.sshd.log().c_str());
        return 1;
    }
    (void)b.app.state().manage(b.manager);
    (void)b.app.state().manage(std::make_shared<tolvarin::file::sftp::SftpManager>());
    // mkdtemp overwrites the X characters with the name it made, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/dev/shm/transfer-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    b.root = pattern;
    const fs::path remote = b.root / "remote";
    const fs::path local = b.root / "local";
    fs::create_directories(remote / "tree");
    fs::create_directories(local / "tree");
    const fs::path big = remote / "big.bin";
    const fs::path big_local = local / "big.bin";
    // Different seeds for the two sides mean that get and put carry different bytes, so a copy of
    // the wrong source fails the comparison.
    if (!make_random(big, mib << 20, 1) || !make_random(big_local, mib << 20, 2)) return 1;
    for (int i = 0; i < files; ++i) {
        const auto name = "f" + std::to_string(i);
        (void)make_random(remote / "tree" / name, kTreeFileSize, 100 + static_cast<unsigned>(i));
        (void)make_random(local / "tree" / name, kTreeFileSize, 9000 + static_cast<unsigned>(i));
    }
    std::printf("file %zu MiB, tree %d x %zu KiB, data on /dev/shm\n", mib, files,
                kTreeFileSize / 1024);

    bool ok = true;
    for (int rtt : rtts) {
        // A round trip below zero dials sshd directly, to show the relay's own cost.
        tolvarin::testing::DelayRelay relay(b.sshd.port(),
                                            std::chrono::milliseconds(std::max(rtt, 0)));
        // At -1 the relay is still built, with a delay of 0, and has to start, but no client dials
        // it.
        const std::uint16_t port = rtt < 0 ? b.sshd.port() : relay.port();
        const std::string session = "bench" + std::to_string(rtt);
        if (!relay.started() || !b.start_session(session, port)) return 1;
        const double fmib = static_cast<double>(mib);
        Row get{"file get", fmib}, put{"file put", fmib};
        Row tg1{"tree get 1", static_cast<double>(files), "files/s"};
        Row tg8{"tree get 8", static_cast<double>(files), "files/s"};
        Row tp1{"tree put 1", static_cast<double>(files), "files/s"};
        Row tp8{"tree put 8", static_cast<double>(files), "files/s"};
        tg1.has_theirs = tp1.has_theirs = false;  // OpenSSH's -r figure is on the 8 rows
        // Only a round trip of exactly 0 takes the first run count; the direct case, -1, takes the
        // second.
        const int n = rtt == 0 ? runs0 : runs;
        // From 100 ms up the trees are copied once: 500 files one at a time, at even one round
        // trip each, already take 50 s. Median and range then come from a single sample.
        const int tree_runs = rtt >= 100 ? 1 : n;
        for (int i = 0; i < n; ++i) {
            const fs::path out_l = local / "got.bin";
            const fs::path out_r = remote / "put.bin";
            auto s = timed([&] { return b.ours(session, false, {{out_l, big}}, 1); }, ok);
            // Compared outside the timed call, so cmp's CPU time stays out of the sample. The
            // comparison stands before && so that it also runs after a failure.
            ok = same(big, out_l) && ok;
            get.ours_s.push_back(s.seconds), get.ours_cpu.push_back(s.cpu);
            // Removed before OpenSSH's turn, so both clients create the file anew and a leftover
            // copy cannot pass for a good one.
            fs::remove(out_l);
            s = timed(
                [&] {
                    return b.openssh(port, "get " + big.string() + " " + out_l.string() + "\n");
                },
                ok);
            ok = same(big, out_l) && ok;
            get.theirs_s.push_back(s.seconds), get.theirs_cpu.push_back(s.cpu);
            fs::remove(out_l);
            s = timed([&] { return b.ours(session, true, {{big_local, out_r}}, 1); }, ok);
            ok = same(big_local, out_r) && ok;
            put.ours_s.push_back(s.seconds), put.ours_cpu.push_back(s.cpu);
            fs::remove(out_r);
            s = timed(
                [&] {
                    return b.openssh(port,
                                     "put " + big_local.string() + " " + out_r.string() + "\n");
                },
                ok);
            ok = same(big_local, out_r) && ok;
            put.theirs_s.push_back(s.seconds), put.theirs_cpu.push_back(s.cpu);
            fs::remove(out_r);
            // Ends only the tree part of this run; the big file rows above still get all n
            // samples.
            if (i >= tree_runs || files == 0) continue;

            for (std::size_t flight : {std::size_t{1}, std::size_t{8}}) {
                const fs::path got = local / "tree_got";
                const fs::path sent = remote / "tree_put";
                // ours() is given a full path for each file and makes no folders itself, so both
                // target folders are created first.
                fs::create_directories(got);
                fs::create_directories(sent);
                std::vector<std::pair<fs::path, fs::path>> down, up;
                for (int k = 0; k < files; ++k) {
                    const auto name = "f" + std::to_string(k);
                    down.push_back({got / name, remote / "tree" / name});
                    up.push_back({local / "tree" / name, sent / name});
                }
                Row& g = flight == 1 ? tg1 : tg8;
                Row& p = flight == 1 ? tp1 : tp8;
                s = timed([&] { return b.ours(session, false, down, flight); }, ok);
                ok = same_tree(remote / "tree", got) && ok;
                g.ours_s.push_back(s.seconds), g.ours_cpu.push_back(s.cpu);
                s = timed([&] { return b.ours(session, true, up, flight); }, ok);
                ok = same_tree(local / "tree", sent) && ok;
                p.ours_s.push_back(s.seconds), p.ours_cpu.push_back(s.cpu);
                // Clears both targets, so OpenSSH's recursive copies below start with neither
                // folder present.
                fs::remove_all(got);
                fs::remove_all(sent);
                if (flight == 1) continue;
                s = timed(
                    [&] {
                        return b.openssh(port, "get -r " + (remote / "tree").string() + " " +
                                                   got.string() + "\n");
                    },
                    ok);
                // Accepts the copy either in got itself or one level down in got/tree. In the
                // second layout the first diff fails on the names and the second one decides.
                ok =
                    (same_tree(remote / "tree", got) || same_tree(remote / "tree", got / "tree")) &&
                    ok;
                g.theirs_s.push_back(s.seconds), g.theirs_cpu.push_back(s.cpu);
                s = timed(
                    [&] {
                        return b.openssh(port, "put -r " + (local / "tree").string() + " " +
                                                   sent.string() + "\n");
                    },
                    ok);
                // -r into an existing folder makes the copy below it.
                ok =
                    (same_tree(local / "tree", sent / "tree") || same_tree(local / "tree", sent)) &&
                    ok;
                p.theirs_s.push_back(s.seconds), p.theirs_cpu.push_back(s.cpu);
                fs::remove_all(got);
                fs::remove_all(sent);
            }
        }
        print(get, rtt);
        print(put, rtt);
        // With no files the tree rows hold no samples, and print() needs at least one.
        if (files > 0) {
            print(tg1, rtt);
            print(tg8, rtt);
            print(tp1, rtt);
            print(tp8, rtt);
        }
        (void)b.app.call("sftp_stop", {{"id", session}});
    }
    fs::remove_all(b.root);
    // Failures do not stop the runs or hide the rows; they are gathered in ok and decide the exit
    // code here, so figures count only when the program returns 0.
    if (!ok) {
        std::fprintf(stderr, "a transfer failed or a copy differs\n");
        return 1;
    }
    return 0;
}
